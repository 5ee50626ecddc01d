// Re-authentication across processes: a client logged in to the emulated
// token (daemon with the initialised card image) keeps its log-in when a
// second process power-cycles the card (bringing the reader up anew) between
// two of its writes, with and without a secure channel that would tell it.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/card/personalised_card.h"
#include "tests/support/emu_harness.h"

namespace {

// The daemon with the initialised card image under strict enforcement, in `dir`.
std::vector<std::string> StrictCardArgs(const std::string& dir, zemu::SmKind sm)
{
    zemu::CardProfile profile;
    profile.enforcement = zemu::Enforcement::Strict;
    profile.sm = sm;
    profile.smRequired = sm != zemu::SmKind::None;
    const zemu::Bytes state = zemu::PersonalisedCardState(profile);
    std::ofstream(dir + "/state", std::ios::binary)
        .write(reinterpret_cast<const char*>(state.data()), std::streamsize(state.size()));
    return {"--state", dir + "/state"};
}

TEST(ReAuthenticationOnEmulator, SecondProcessPowerCyclesTheCardBetweenTwoWrites)
{
    struct Row {
        const char* name;
        zemu::SmKind sm;
        bool powerLoss;  // the card loses power before the second process brings it up
    } rows[] = {
        {"secure channel", zemu::SmKind::Aes, false},
        {"secure channel, power lost", zemu::SmKind::Aes, true},
        // Nothing in the exchange tells this client: only the reader's
        // shared power-up count does.
        {"no channel", zemu::SmKind::None, false},
        {"no channel, power lost", zemu::SmKind::None, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        harness::TempDir work("qx_auth_emu");
        harness::Emulator emu(StrictCardArgs(work.Path(), row.sm), work.Path());
        ASSERT_TRUE(emu.Ok());
        const std::string client = harness::BuildPath("tests/token/auth/auth_emu_client");
        const std::string out = work / "client", go = work / "go";
        const pid_t first = emu.Start({client, "001", go, "12345678"}, out);
        bool ready = false;
        for (int i = 0; i < 1500 && !ready; ++i) {
            ready = harness::ReadFile(out).find("ready") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(ready) << harness::ReadFile(out);
        emu.ClearTranscript();
        if (row.powerLoss) {
            EXPECT_EQ(emu.ControlOutput("reset").exit, 0);
        }
        // The second process brings the reader up again, which powers the card anew.
        const int second = harness::Wait(emu.Start({client, "001", "idle"}));
        std::ofstream(go).put('1');
        EXPECT_EQ(second, 0);
        ASSERT_EQ(harness::Wait(first), 0) << harness::ReadFile(out);

        auto v = harness::LineValues(harness::ReadFile(out));
        EXPECT_EQ(v["login"], "0");
        EXPECT_EQ(v["write1"], "0");
        EXPECT_EQ(v["write2"], "0");
        EXPECT_EQ(v["loggedin"], "1");
        EXPECT_EQ(v["same"], "1");
        // After the power cycle: the UPDATE refused once with 69 82, one VERIFY, the UPDATE again.
        int verifies = 0, updates = 0, refused = 0;
        for (const std::string& line : emu.Transcript()) {
            if (line.rfind("card ", 0) != 0) continue;
            const bool update = line.find("note=UPDATE BINARY") != std::string::npos;
            verifies += line.find("note=VERIFY") != std::string::npos && line.find("note=VERIFY ") == std::string::npos;
            updates += update;
            refused += update && line.find("sw=6982") != std::string::npos;
        }
        EXPECT_EQ(verifies, 1);
        EXPECT_EQ(updates, 2);
        EXPECT_EQ(refused, 1);
    }
}

}  // namespace
