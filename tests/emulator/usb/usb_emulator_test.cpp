// The emulated token seen through libusb-0.1: descriptors and bring-up, unplug,
// the claim rules between processes, fork, no daemon, state across restarts,
// "zarq-emu run", and the device node files beside a socket in a folder that
// others may write to. Every client is a separate process linked with -lusb.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/emulator/usb/emu_processes.h"
#include "tests/support/other_users.h"

namespace {

using namespace zemu_test;

const char kDefaultReader[] =
    "1 002:001 3A7D:5101 if0 class=0B extra=54 features=00010030 maxmsg=271 eps=01/02,82/02,83/03";

class UsbEmulator : public ::testing::Test {
protected:
    harness::TempDir work{"zemu-test"};
    const std::string dir = work.Path();
};

TEST_F(UsbEmulator, DescriptorsBringUpAndTransferErrors)
{
    Daemon daemon(dir, {});
    Client c(harness::Merge(daemon.ClientEnv(), {{"ZARQ_EMU_TIMEOUT_DIVISOR", "100"}}));
    EXPECT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    EXPECT_EQ(c("reset"), "0");
    EXPECT_EQ(c("detach 0"), "-61");  // nobody holds it
    EXPECT_EQ(c("claim 0"), "0");
    BringUp(c);
    // GET CHALLENGE on the default card (secure messaging required): 69 85.
    EXPECT_EQ(c("xfer " + Xfr(6, "0000050084000000")), "800600000000060000000000026985EE");
    // Card knobs go through the same control path: a status word on the next command.
    EXPECT_EQ(daemon.Control("card-fault inject any 6A82 1"), "");
    EXPECT_EQ(c("xfer " + Xfr(7, "0040050084000000")), "800600000000070000000040026A82AA");
    EXPECT_EQ(daemon.Control("card-fault inject 84 6A").substr(0, 5), "error");
    // INS and status word each with or without 0x: the injection lands on GET CHALLENGE.
    const struct {
        const char *ins, *sw, *reply;
    } spellings[] = {{"84", "6A82", "026A82"}, {"0x84", "0x6A86", "026A86"}, {"0X84", "6a88", "026A88"}};
    int seq = 8;
    for (const auto& s : spellings) {
        EXPECT_EQ(daemon.Control(std::string("card-fault inject ") + s.ins + " " + s.sw + " 1"), "") << s.ins;
        const std::string block = seq % 2 == 0 ? "0000050084000000" : "0040050084000000";
        EXPECT_NE(c("xfer " + Xfr(seq++, block)).find(s.reply), std::string::npos) << s.ins << " " << s.sw;
    }
    for (const char* bad : {"card-fault inject 0x 6A82 1", "card-fault inject 184 6A82 1", "card-fault inject D6 6A8 1",
                            "card-fault inject D6 0x6A820 1", "card-fault inject G6 6A82 1"})
        EXPECT_EQ(daemon.Control(bad).substr(0, 5), "error") << bad;
    daemon.Control("card-fault inject-clear");
    // A reply larger than the host's buffer fails whole; an empty pipe times out
    // (5 s scaled down by the divisor).
    EXPECT_EQ(c("write 65000000000008000000"), "10");
    EXPECT_EQ(c("read 9 5000"), "-75");
    EXPECT_EQ(c("read 2122 5000"), "-110");

    std::string transcript = daemon.Control("transcript");
    EXPECT_NE(transcript.find("apdu pid="), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("0084000000"), std::string::npos);
}

// The card loses power (zarq-emu reset) while the host waits for its reply:
// a reply the reader already holds is still delivered, and one the card had
// not finished becomes the reader's failure answer at once. Either way the
// host's read is answered instead of running into its time-out.
TEST_F(UsbEmulator, CardResetDuringAnExchangeStillAnswersTheHost)
{
    Daemon daemon(dir, {});
    Client c(harness::Merge(daemon.ClientEnv(), {{"ZARQ_EMU_TIMEOUT_DIVISOR", "10"}}));
    ASSERT_EQ(c("enum"), kDefaultReader);
    ASSERT_EQ(c("open"), "0");
    ASSERT_EQ(c("claim 0"), "0");
    BringUp(c);
    EXPECT_EQ(c("write " + Xfr(6, "0000050084000000")), "19");
    EXPECT_EQ(daemon.Control("reset"), "");
    EXPECT_EQ(c("read 2122 5000"), "800600000000060000000000026985EE");

    BringUp(c);
    EXPECT_EQ(daemon.Control("knob delay-ms 600000"), "");
    EXPECT_EQ(c("write " + Xfr(6, "0000050084000000")), "19");
    EXPECT_EQ(daemon.Control("reset"), "");
    // Command failed (41: and the card is inactive now), card mute (FE).
    EXPECT_EQ(c("read 2122 5000"), "8000000000000641FE00");
    EXPECT_EQ(daemon.Control("knob delay-ms 0"), "");
    BringUp(c);
}

TEST_F(UsbEmulator, ReaderShapesAsEnumerated)
{
    Daemon daemon(dir, {"--reader", "level=extended,maxmsg=1024,pid=0x5109", "--reader",
                        "iface=other-first,classdesc=short,bus=2", "--reader", "classdesc=missing,plugged=0"});
    Client c(daemon.ClientEnv());
    EXPECT_EQ(c("enum"),
              "2 002:001 3A7D:5109 if0 class=0B extra=54 features=00040030 maxmsg=1024 eps=01/02,82/02,83/03 | "
              "002:002 3A7D:5101 if0 class=FF extra=0 eps=84/02 if1 class=0B extra=40 eps=01/02,82/02,83/03");
    EXPECT_EQ(daemon.Control("-r 2 plug"), "");
    EXPECT_EQ(c("enum").substr(0, 40), "3 002:001 3A7D:5109 if0 class=0B extra=5");
    EXPECT_NE(c("enum").find("003:001 3A7D:5101 if0 class=0B extra=0 eps"), std::string::npos);
    EXPECT_EQ(daemon.Control("shape level=fast").substr(0, 5), "error");
}

TEST_F(UsbEmulator, UnplugGivesNoDeviceAndTheNextScanFreesItsRecord)
{
    Daemon daemon(dir, {});
    Client c(daemon.ClientEnv());
    EXPECT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    EXPECT_EQ(c("device"), std::string(kDefaultReader).substr(2));
    EXPECT_EQ(c("claim 0"), "0");
    EXPECT_EQ(daemon.Control("unplug"), "");
    EXPECT_EQ(c("write 65000000000000000000"), "-19");
    EXPECT_EQ(c("read"), "-19");
    EXPECT_EQ(c("enum"), "0");
    // As with libusb, the scan that no longer finds the device frees its
    // record: the handle has none, and the host keeps what it copied, with
    // the bus record it names.
    EXPECT_EQ(c("device"), "none");
    EXPECT_EQ(c("savedname"), "002:001");
    EXPECT_EQ(daemon.Control("plug"), "");
    EXPECT_EQ(c("enum").substr(0, 10), "1 003:001 ");
    EXPECT_EQ(c("write 65000000000000000000"), "-19");  // old handle stays dead
    EXPECT_EQ(c("close"), "0");
    EXPECT_EQ(c("open"), "null");  // the old address is gone

    // Unplugged in the middle of an exchange: the write is taken, the read finds no device.
    Client d(daemon.ClientEnv());
    EXPECT_EQ(d("enum").substr(0, 10), "1 003:001 ");
    EXPECT_EQ(d("open"), "0");
    EXPECT_EQ(daemon.Control("knob unplug-on-write 1"), "");
    EXPECT_EQ(d("write " + Xfr(1, "0000050084000000")), "19");
    EXPECT_EQ(d("read"), "-19");
}

TEST_F(UsbEmulator, TwoProcessesFollowTheClaimRules)
{
    Daemon daemon(dir, {});
    Client a(daemon.ClientEnv()), b(daemon.ClientEnv());
    ASSERT_EQ(a("enum"), kDefaultReader);
    ASSERT_EQ(b("enum"), kDefaultReader);
    EXPECT_EQ(a("open"), "0");
    EXPECT_EQ(b("open"), "0");
    EXPECT_EQ(a("claim 0"), "0");
    EXPECT_EQ(b("claim 0"), "-16");
    EXPECT_EQ(b("write 65000000000000000000"), "-16");
    EXPECT_EQ(b("read"), "-16");
    // A forked child of the owner has its own connection, so it is not the owner.
    EXPECT_EQ(a("fork-write 65000000000000000000"), "-16");
    // Detach releases whoever holds it; the claim moves.
    EXPECT_EQ(b("detach 0"), "0");
    EXPECT_EQ(b("claim 0"), "0");
    EXPECT_EQ(a("write 65000000000000000000"), "-16");
    // The bulk-IN pipe belongs to the reader: b's reply is read by a after a takes over.
    EXPECT_EQ(b("write 65000000000009000000"), "10");
    EXPECT_EQ(a("detach 0"), "0");
    EXPECT_EQ(a("claim 0"), "0");
    EXPECT_EQ(a("read"), "81000000000009010000");
    EXPECT_EQ(a("release 0"), "0");
    EXPECT_EQ(b("release 0"), "-22");
    // Closing a handle ends its claim.
    EXPECT_EQ(b("claim 0"), "0");
    EXPECT_EQ(b("close"), "0");
    EXPECT_EQ(a("claim 0"), "0");
    std::string transcript = daemon.Control("transcript");
    EXPECT_NE(transcript.find("detach pid="), std::string::npos);
    EXPECT_EQ(a("stress 200"), "ok");
}

TEST_F(UsbEmulator, ProcessesShareOneCardState)
{
    Daemon daemon(dir, {});
    Client a(daemon.ClientEnv()), b(daemon.ClientEnv());
    ASSERT_EQ(a("enum"), kDefaultReader);
    ASSERT_EQ(b("enum"), kDefaultReader);
    EXPECT_EQ(a("open"), "0");
    EXPECT_EQ(b("open"), "0");
    EXPECT_EQ(a("claim 0"), "0");
    BringUp(a);
    EXPECT_EQ(a("xfer " + Xfr(6, "0000050084000000")), "800600000000060000000000026985EE");
    // b's own sequence number is 0, the card expects 1 after a's block: the strict card refuses it.
    EXPECT_EQ(b("detach 0"), "0");
    EXPECT_EQ(b("claim 0"), "0");
    EXPECT_EQ(b("xfer " + Xfr(1, "0000050084000000")), "8004000000000100000000920092");
    EXPECT_EQ(daemon.Control("knob lenient 1"), "");
    EXPECT_EQ(b("xfer " + Xfr(2, "0000050084000000")), "800600000000020000000040026985AE");
    // The transcript names the sender of every command.
    std::string transcript = daemon.Control("transcript");
    size_t first = transcript.find("apdu pid=");
    size_t second = transcript.find("apdu pid=", first + 1);
    ASSERT_NE(second, std::string::npos) << transcript;
    auto sender = [&](size_t at) {  // "pid=N" after "apdu "
        size_t from = at + 5;
        return transcript.substr(from, transcript.find(' ', from) - from);
    };
    EXPECT_NE(sender(first), sender(second));
}

TEST_F(UsbEmulator, DelayedAndDroppedReplies)
{
    Daemon daemon(dir, {});
    Client c(daemon.ClientEnv());
    ASSERT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    BringUp(c);
    EXPECT_EQ(daemon.Control("knob delay-ms 2000"), "");
    EXPECT_EQ(c("write " + Xfr(6, "0000050084000000")), "19");
    EXPECT_EQ(c("read 2122 100"), "-110");  // not there yet
    EXPECT_EQ(c("read 2122 10000"), "800600000000060000000000026985EE");
    EXPECT_EQ(daemon.Control("knob delay-ms 0"), "");
    EXPECT_EQ(daemon.Control("knob drop-reply 1"), "");
    EXPECT_EQ(c("write " + Xfr(7, "0040050084000000")), "19");
    EXPECT_EQ(c("read 2122 100"), "-110");
    // The card did answer: the host's repeat request gets that answer again.
    EXPECT_EQ(c("xfer " + Xfr(8, "008100")), "800600000000080000000040026985AE");
}

TEST_F(UsbEmulator, NoDaemonIsAnEmptyBus)
{
    Client none({{"ZARQ_EMU_SOCKET", dir + "/nothing-here"}});
    EXPECT_EQ(none("enum"), "0");
    EXPECT_EQ(none("open"), "none");

    auto daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{});
    Client c(daemon->ClientEnv());
    EXPECT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    daemon.reset();
    EXPECT_EQ(c("write 65000000000000000000"), "-19");
    EXPECT_EQ(c("enum"), "0");
}

// A host that loads and unloads the library (a PKCS#11 module's host does,
// through the module) gets its memory back at each unload. In a sanitizer
// build the client's leak report at exit is the check.
TEST_F(UsbEmulator, LoadCyclesGiveTheLibrarysMemoryBack)
{
    Daemon daemon(dir, {});
    constexpr int kCycles = 50;
    const harness::Output out = daemon.Run({harness::BuildPath("tests/emulator/usb/emu_shim_cycles_client"),
                                            harness::UsbShimDir() + "/libusb-0.1.so.4", std::to_string(kCycles)});
    ASSERT_EQ(out.exit, 0) << out.text;
    auto values = harness::WordValues(out.text);
    EXPECT_EQ(values["devices"], "1");
#if !defined(__SANITIZE_ADDRESS__)
    // Flat but for the C library's own once-only memory: a cycle that kept
    // the reader's records would leave some 9 KB, 50 cycles far more than this.
    EXPECT_LT(std::stol(values["heap"]), 16L * 1024) << out.text;
#endif
}

TEST_F(UsbEmulator, CardStateSurvivesDaemonRestart)
{
    std::string state = dir + "/card.state";
    const std::vector<std::string> args{"--state", state, "--profile", "sm=none", "--profile", "sm-required=0"};
    {
        Daemon daemon(dir, args);
        EXPECT_EQ(daemon.Control("profile serial=0102030405060708"), "");
    }
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    Daemon daemon(dir, args);
    Client c(daemon.ClientEnv());
    ASSERT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    BringUp(c);
    // GET DATA 81: OEM identifier, then the serial number.
    std::string reply = c("xfer " + Xfr(6, "00000500CA018100"));
    EXPECT_EQ(reply.substr(34, 16), "0102030405060708") << reply;
}

TEST_F(UsbEmulator, UnreadableStateFileStopsTheDaemonAndIsKept)
{
    std::string state = dir + "/card.state";
    FILE* f = std::fopen(state.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a card state", f);
    std::fclose(f);
    EXPECT_EQ(harness::RunToEnd({DaemonPath(), "--socket", dir + "/usb", "--state", state}, {}, true).exit, 1);
    char buf[64] = {0};
    f = std::fopen(state.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
    std::fclose(f);
    EXPECT_STREQ(buf, "not a card state");
}

TEST_F(UsbEmulator, PowerCycleClearsTheSelection)
{
    Daemon daemon(dir, {"--profile", "sm=none", "--profile", "sm-required=0"});
    Client c(daemon.ClientEnv());
    ASSERT_EQ(c("enum"), kDefaultReader);
    EXPECT_EQ(c("open"), "0");
    BringUp(c);
    std::string select = c("xfer " + Xfr(6, "00000700A40000025D17"));
    EXPECT_EQ(select.substr(select.size() - 6, 4), "9000") << select;
    std::string read = c("xfer " + Xfr(7, "00400500B0000001"));
    EXPECT_NE(read.substr(read.size() - 6, 4), "6985") << read;
    BringUp(c, true);
    read = c("xfer " + Xfr(8, "00000500B0000001"));
    EXPECT_EQ(read.substr(read.size() - 6, 4), "6985") << read;
}

TEST_F(UsbEmulator, RunStartsADaemonAndPassesTheExitStatus)
{
    const std::string script = "echo enum | " + RawClientPath() + "; echo $ZARQ_EMU_SOCKET; exit 7";
    const harness::Output out =
        harness::RunToEnd({CtlPath(), "run", "--", "sh", "-c", script}, {{"ZARQ_EMU_SOCKET", std::nullopt}});
    EXPECT_EQ(out.exit, 7);
    std::vector<std::string> lines;
    std::istringstream in(out.text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The reader as the daemon's default one, at an address of this run's own.
    EXPECT_EQ(lines[0].substr(0, 2) + lines[0].substr(9), std::string(kDefaultReader).erase(2, 7)) << lines[0];
    struct stat st;
    EXPECT_NE(stat(lines[1].c_str(), &st), 0) << "the daemon it started is gone";
}

// The daemon runs as root with its socket in a folder everyone may write to
// (as /tmp is); user nobody plants links where the node files go, aimed at a
// file of root's that stands where a node would. The daemon never changes,
// moves or removes that file, and says once why it makes no nodes; with
// nothing planted the node is made with the socket's mode and removed at stop.
TEST_F(UsbEmulator, DeviceNodesNeverFollowAnotherUsersLinks)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    const std::string victim = dir + "/victim";
    const std::string victimFile = victim + "/001/002";
    const std::string shared = dir + "/shared";
    const std::string nodes = shared + "/usb.devices";
    struct Plant {
        const char* what;
        std::string script;  // run as nobody in the shared folder
    };
    const std::vector<Plant> plants = {
        {"nothing", "true"},
        {"the devices folder a link", "ln -s " + victim + " usb.devices"},
        {"a bus folder a link", "mkdir usb.devices && ln -s " + victim + "/001 usb.devices/001"},
        {"the node a link", "mkdir -p usb.devices/001 && ln -s " + victimFile + " usb.devices/001/002"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        harness::RunToEnd({"/bin/rm", "-rf", victim, shared});
        ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((victim + "/001").c_str(), 0700), 0);
        {
            FILE* f = std::fopen(victimFile.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("root's own", f);
            std::fclose(f);
        }
        ASSERT_EQ(chmod(victimFile.c_str(), 0600), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        const harness::Output planted =
            harness::RunToEnd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                               "cd " + shared + " && " + plant.script},
                              {}, true);
        ASSERT_EQ(planted.exit, 0) << planted.text;

        auto daemon = std::make_unique<Daemon>(shared, std::vector<std::string>{});
        {
            Client c(daemon->ClientEnv());
            EXPECT_EQ(c("enum"), kDefaultReader);
        }
        struct stat node, socket;
        const bool made = lstat((nodes + "/001/002").c_str(), &node) == 0 && S_ISREG(node.st_mode);
        ASSERT_EQ(lstat(daemon->Socket().c_str(), &socket), 0);
        // What the daemon said: it looks at the node folder as it starts.
        const std::string line = daemon->Log();
        daemon.reset();

        struct stat st;
        ASSERT_EQ(stat(victimFile.c_str(), &st), 0) << "root's file was removed";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, getegid());
        EXPECT_EQ(harness::ReadFile(victimFile), "root's own");
        if (plant.script == "true") {
            EXPECT_TRUE(made) << "no node file made";
            EXPECT_EQ(node.st_mode & 07777, socket.st_mode & 0666) << std::oct << node.st_mode;
            EXPECT_NE(lstat(nodes.c_str(), &st), 0) << "the node folder outlived the daemon";
            EXPECT_EQ(line, "");
        } else {
            EXPECT_NE(line.find(nodes + " is not a folder of this daemon's own"), std::string::npos) << line;
        }
    }
    harness::RunToEnd({"/bin/rm", "-rf", victim, shared});
}

}  // namespace
