// Log-ins that race across processes on one emulated token: one process logs
// in and out with the right PIN while another draws random bytes, logs in
// and reads the tries left. Every log-in succeeds and the card never counts a
// wrong try, so no challenge of one process falls between the other's
// challenge and VERIFY.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

constexpr int kRounds = 500;
using harness::kUserPin;

TEST(PinLoginAcrossProcesses, ChallengeAndVerifyStayTogetherWhileAnotherProcessUsesTheCard)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    const std::string client = harness::BuildPath("tests/token/auth/pin_race_client");
    const std::string go = emu.Dir() + "/go", loginOut = emu.Dir() + "/login", drawOut = emu.Dir() + "/draw";
    const std::string rounds = std::to_string(kRounds);
    const pid_t login = emu.Start({client, "001", go, rounds, kUserPin, "login"}, loginOut);
    const pid_t draw = emu.Start({client, "001", go, rounds, kUserPin, "draw"}, drawOut);
    // Both start their rounds together, once both found the token.
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = harness::ReadFile(loginOut).find("ready") != std::string::npos &&
                harness::ReadFile(drawOut).find("ready") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(go).put('1');
    ASSERT_EQ(harness::Wait(login), 0) << harness::ReadFile(loginOut);
    ASSERT_EQ(harness::Wait(draw), 0) << harness::ReadFile(drawOut);
    ASSERT_TRUE(ready);

    auto l = harness::WordValues(harness::ReadFile(loginOut));
    auto d = harness::WordValues(harness::ReadFile(drawOut));
    EXPECT_EQ(l["logins_failed"], "0") << harness::ReadFile(loginOut);
    EXPECT_EQ(d["logins_failed"], "0") << harness::ReadFile(drawOut);
    EXPECT_EQ(d["random_failed"], "0");
    ASSERT_EQ(d["max"], "6");
    EXPECT_EQ(d["fewest_tries"], d["max"]) << "a right PIN was counted as a wrong try";

    const harness::Output after = emu.Run({client, "001", "tries"});
    ASSERT_EQ(after.exit, 0);
    auto a = harness::WordValues(after.text);
    EXPECT_EQ(a["left"], "6");
    EXPECT_EQ(a["max"], "6");
}

}  // namespace
