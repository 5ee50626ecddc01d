// The module as shipped opens each secure channel with a fresh host
// challenge, whatever the environment of its host process says.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/emu_harness.h"

namespace {

// Eight bytes as 16 hex digits, the same form as the challenge field cut from the wire below.
constexpr char kGivenChallenge[] = "0102030405060708";

TEST(ChannelOpening, EveryOpeningSendsAFreshHostChallengeEvenWhenTheEnvironmentAsksForAFixedOne)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    // Both variables ask for a fixed challenge, added on top of the emulator's client environment.
    const harness::Env env = harness::Merge(
        emu.ClientEnv(), {{"QX_FIXED_HOST_CHALLENGE", "1"}, {"QX_HOST_CHALLENGE", std::string(kGivenChallenge)}});
    // Two processes, each opening its own channel.
    for (int i = 0; i < 2; ++i) {
        harness::LineClient app(
            {harness::BuildPath("tests/common/p11/p11_lifecycle_client"), harness::BuildPath("quarnix.so")}, env);
        // Each step must answer rv=0, or the count of openings below would mean nothing.
        ASSERT_EQ(harness::WordValues(app.Ask("load", 60000))["rv"], "0");
        ASSERT_EQ(harness::WordValues(app.Ask("tokeninfo 1", 60000))["rv"], "0");
        ASSERT_EQ(harness::WordValues(app.Ask("fin", 60000))["rv"], "0");
    }
    std::set<std::string> pids;
    std::multiset<std::string> challenges;
    for (const harness::CardCommand& c : emu.Commands()) {
        // INITIALIZE UPDATE is the command that carries the host challenge; its pid tells which
        // process sent it.
        if (c.note != "INITIALIZE UPDATE") continue;
        pids.insert(c.pid);
        // The wire is hex text: 10 digits skip the five-byte command header, and the next 16 are
        // the challenge.
        challenges.insert(c.wire.substr(10, 16));
    }
    ASSERT_EQ(pids.size(), 2u) << "each process opened a channel";
    for (const std::string& challenge : challenges) {
        // A count above 1 in the multiset means two openings sent the same challenge.
        EXPECT_EQ(challenges.count(challenge), 1u) << challenge << " sent twice";
        EXPECT_NE(challenge, kGivenChallenge);
    }
}

}  // namespace
