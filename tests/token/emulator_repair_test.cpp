// The token's repairs against the emulated token: status words the card
// injects under its own secure channel, and a second process resetting the
// card in the middle of a first process's session.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/token/emulator_fixture.h"

namespace qxtest {
namespace {

// Status words injected by the card under secure messaging: the exchange's
// repairs against the card's own channel. A lost application is reported on
// the SELECT of the file (the third SELECT of the run, after the connection's
// and the client's own selection of the application).
TEST(TokenOnEmulator, RepairsOfInjectedStatusWords)
{
    struct Row {
        std::vector<std::string> injections;  // INS SW N TIMES: answer SW from the Nth matching command on
        const char* read;
        int openings;  // channel openings of the whole run
        int reads;
    } rows[] = {
        {{"B0 6988 1 1"}, "0", 2, 2},
        {{"B0 6988 1 3"}, "0", 4, 4},
        {{"B0 6988 1 4"}, "30", 4, 4},
        {{"A4 6985 3 1"}, "0", 2, 1},
        // The resent SELECT is the fifth: the second 69 85 is returned.
        {{"A4 6985 3 1", "A4 6985 5 1"}, "80100026", 2, 0},
        // The re-selection itself refused: the command cannot go on, a device error.
        {{"A4 6985 3 2"}, "30", 2, 0},
        {{"B0 9403 1 1"}, "30", 2, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.injections.front() + (r.injections.size() > 1 ? " + " + r.injections.back() : ""));
        Emulator emu("bus=1,sm=aes," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        for (const std::string& injection : r.injections) emu.Control("card-fault inject " + injection);
        auto v = emu.Client({"read", "001"});
        EXPECT_EQ("0", v["create"]);
        EXPECT_EQ(r.read, v["read"]);
        const auto cmds = emu.Commands();
        EXPECT_EQ(r.openings, CountNote(cmds, "INITIALIZE UPDATE"));
        int reads = 0;
        for (const auto& c : cmds) reads += Header(c).substr(2, 2) == "B0";
        EXPECT_EQ(r.reads, reads);
    }
}

// The second process either only brings the reader up (the card is reset:
// no channel, master file selected) or also opens its own channel.
TEST(TokenOnEmulator, SecondProcessPowerCyclingTheCardMidSession)
{
    for (const char* secondMode : {"idle", "command"}) {
        SCOPED_TRACE(secondMode);
        Emulator emu("bus=1,sm=aes," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        const std::string out = emu.Dir() + "/first", go = emu.Dir() + "/go";
        const pid_t first = emu.StartClient({"session", "001", go}, out);
        bool ready = false;
        for (int i = 0; i < 1000 && !ready; ++i) {
            ready = ClientValues(harness::ReadFile(out)).count("ready") != 0;
            if (!ready) usleep(10000);
        }
        ASSERT_TRUE(ready);
        emu.Control("transcript-clear");
        EXPECT_EQ("0", emu.Client({secondMode, "001"})["exit"]);
        std::ofstream(go) << "go\n";
        EXPECT_EQ(0, harness::Wait(first));
        auto v = ClientValues(harness::ReadFile(out));
        EXPECT_EQ("0", v["before"]);
        EXPECT_EQ("0", v["after"]);
        EXPECT_EQ("0", v["after2"]);

        // The first process met the other channel or the reset card and opened a new channel.
        const auto cmds = emu.Commands();
        const std::string firstPid = std::to_string(first);
        EXPECT_GE(CountNote(cmds, "INITIALIZE UPDATE", firstPid), 1);
        // The reset card also lost the application: the first process learns
        // of the power-up from the reader and selects it again before its
        // next command, so the card never refuses one.
        size_t lastOfSecond = 0;
        for (size_t i = 0; i < cmds.size(); ++i)
            if (cmds[i].pid != firstPid) lastOfSecond = i;
        bool reselected = false;
        for (size_t i = lastOfSecond; i < cmds.size(); ++i) {
            reselected |= cmds[i].pid == firstPid && cmds[i].plain == "00A400005D17" && cmds[i].sw == "9000";
            EXPECT_TRUE(cmds[i].pid != firstPid || cmds[i].sw == "9000") << cmds[i].plain << " " << cmds[i].sw;
        }
        EXPECT_TRUE(reselected);
    }
}

}  // namespace
}  // namespace qxtest
