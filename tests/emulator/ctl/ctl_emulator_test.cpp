// Card presets of zarq-emud, the default token of "zarq-emu run" and the
// finger control command, checked with plain APDUs sent by raw -lusb clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/emulator/usb/emu_processes.h"

namespace {

using namespace zemu_test;

struct Reply {
    std::string data;
    std::string sw;
};

// Plain APDUs in T=1 I-blocks after BringUp (CCID sequence 6 on).
class CardLink {
public:
    explicit CardLink(Client& c) : client_(c) {}

    Reply operator()(const std::string& apdu)
    {
        char head[8];
        std::snprintf(head, sizeof head, "00%02X%02X", ns_ ? 0x40 : 0x00, unsigned(apdu.size() / 2));
        const std::string r = client_("xfer " + Xfr(seq_, head + apdu));
        ns_ ^= 1;
        seq_ = (seq_ + 1) & 0xFF;
        // CCID header (10 bytes), NAD, PCB, LEN, INF, LRC.
        if (r.size() < 32 || r.compare(0, 2, "80") != 0) return {"", "bad " + r};
        const size_t len = std::stoul(r.substr(24, 2), nullptr, 16);
        if (len < 2 || r.size() != 26 + 2 * len + 2) return {"", "bad " + r};
        const std::string inf = r.substr(26, 2 * len);
        return {inf.substr(0, inf.size() - 4), inf.substr(inf.size() - 4)};
    }

private:
    Client& client_;
    int seq_ = 6;
    int ns_ = 0;
};

const char kSelectApplication[] = "00A40000025D17";
const char kSelectFileTable[] = "00A40000026F01";

// File-table records 6 and 7: directory "tkinfdir", then its file "tokeninfo"
// (FID 2460, rule DB00, size and capacity 0x30), each 30 bytes little-endian.
const char kTokenInfoRecords[] =
    "FFFF"
    "746B696E666469720000"
    "000000000000000000000000"
    "0000"
    "0000"
    "0000"
    "6024"
    "746B696E666469720000"
    "746F6B656E696E666F000000"
    "00DB"
    "3000"
    "3000";

// Label "Zarq test token" padded with blanks to 32, flags 0088040D, log-in
// time-out 0, eight zero bytes.
const char kTokenInfo[] =
    "5A617271207465737420746F6B656E"
    "2020202020202020202020202020202020"
    "0D048800"
    "00000000"
    "0000000000000000";

// One control line sent straight to the daemon's socket, as any peer may,
// without the control tool; the daemon's whole reply.
std::string AskDaemon(const std::string& usbSocket, const std::string& line)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = usbSocket + ".ctl";
    if (path.size() >= sizeof addr.sun_path) return "path too long";
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return "no daemon";
    }
    const std::string sent = line + "\n";
    std::string reply;
    if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == ssize_t(sent.size())) {
        shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(got));
    }
    close(fd);
    return reply;
}

class CtlEmulator : public ::testing::Test {
protected:
    harness::TempDir work{"zemu-test"};
    const std::string dir = work.Path();
};

TEST_F(CtlEmulator, PresetsGiveTheirCardImage)
{
    struct Case {
        const char* preset;
        const char* application;  // SW of SELECT 5D17
        const char* fileTable;    // SW of SELECT 6F01 in it
    };
    const Case cases[] = {{"blank", "6A82", nullptr}, {"application", "9000", "6A82"}, {"initialised", "9000", "9000"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.preset);
        Daemon daemon(dir, {"--preset", k.preset, "--profile", "sm=none"});
        Client c(daemon.ClientEnv());
        ASSERT_EQ(c("enum").substr(0, 2), "1 ");
        ASSERT_EQ(c("open"), "0");
        BringUp(c);
        CardLink card(c);
        EXPECT_EQ(card(kSelectApplication).sw, k.application);
        if (k.fileTable) {
            EXPECT_EQ(card(kSelectFileTable).sw, k.fileTable);
        }
        if (std::string(k.preset) != "initialised") continue;
        Reply records = card("00B000B43C");
        EXPECT_EQ(records.sw, "9000");
        EXPECT_EQ(records.data, kTokenInfoRecords);
        EXPECT_EQ(card("00A40000022460").sw, "9000");
        Reply info = card("00B0000030");
        EXPECT_EQ(info.sw, "9000");
        EXPECT_EQ(info.data, kTokenInfo);
    }
    EXPECT_EQ(harness::RunToEnd({DaemonPath(), "--socket", dir + "/usb", "--preset", "personalised"}, {}, true).exit,
              2);
}

TEST_F(CtlEmulator, FingerCommandMovesTheSensorOfItsReader)
{
    // Reader 1 stays unplugged: the client sees reader 0 only.
    Daemon daemon(dir, {"--preset", "initialised", "--profile", "sm=none", "--profile", "sensor=1", "--profile",
                        "enforcement=off", "--reader", "", "--reader", "plugged=0"});
    EXPECT_NE(daemon.Control("help").find("finger place NAME [once]"), std::string::npos);
    Client c(daemon.ClientEnv());
    ASSERT_EQ(c("enum").substr(0, 2), "1 ");
    ASSERT_EQ(c("open"), "0");
    BringUp(c);
    CardLink card(c);
    ASSERT_EQ(card(kSelectApplication).sw, "9000");

    // Enrol finger 1 from five samples of "thumb".
    EXPECT_EQ(daemon.Control("finger place thumb"), "");
    for (int step = 1; step <= 5; ++step) {
        char apdu[32];
        std::snprintf(apdu, sizeof apdu, "80E601%02X%s", step, step == 5 ? "03000186" : "020001");
        EXPECT_EQ(card(apdu).sw, "9000") << step;
    }
    EXPECT_EQ(daemon.Control("finger lift"), "");

    const char kVerifyFinger[] = "80E6020200";
    EXPECT_EQ(card(kVerifyFinger).sw, "6A86");
    EXPECT_EQ(daemon.Control("finger place thumb"), "");
    for (int i = 0; i < 2; ++i) {  // stays until lifted
        Reply r = card(kVerifyFinger);
        EXPECT_EQ(r.sw + r.data, "90000001");
    }
    EXPECT_EQ(daemon.Control("finger place index"), "");
    EXPECT_EQ(card(kVerifyFinger).sw, "6A86");
    EXPECT_EQ(daemon.Control("finger place thumb once"), "");
    EXPECT_EQ(daemon.Control("finger show"), "1=thumb\nsensor=thumb once\n");
    EXPECT_EQ(card(kVerifyFinger).sw, "9000");
    EXPECT_EQ(card(kVerifyFinger).sw, "6A86");
    EXPECT_EQ(daemon.Control("finger show"), "1=thumb\nsensor=-\n");

    // -r picks the reader whose sensor moves.
    EXPECT_EQ(daemon.Control("-r 1 finger place index"), "");
    EXPECT_EQ(daemon.Control("-r 1 finger show"), "sensor=index\n");
    EXPECT_EQ(daemon.Control("finger show"), "1=thumb\nsensor=-\n");

    for (const char* bad : {"finger", "finger wave", "finger place", "finger place thumb twice", "-r 2 finger show"})
        EXPECT_EQ(daemon.Control(bad).substr(0, 5), "error") << bad;
}

TEST_F(CtlEmulator, RunDefaultsToAnInitialisedToken)
{
    struct Case {
        std::vector<std::string> options;
        const char* fileTable;  // SW of SELECT 6F01
    };
    const Case cases[] = {{{"--profile", "sm=none"}, "9000"},
                          {{"--preset", "application", "--profile", "sm=none"}, "6A82"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fileTable);
        std::vector<std::string> wrapper = {CtlPath(), "run"};
        wrapper.insert(wrapper.end(), k.options.begin(), k.options.end());
        wrapper.push_back("--");
        Client c({{"ZARQ_EMU_SOCKET", std::nullopt}}, wrapper);
        ASSERT_EQ(c("enum").substr(0, 2), "1 ");
        ASSERT_EQ(c("open"), "0");
        BringUp(c);
        CardLink card(c);
        EXPECT_EQ(card(kSelectApplication).sw, "9000");
        EXPECT_EQ(card(kSelectFileTable).sw, k.fileTable);
    }
}

// A program that unplugs and plugs the reader leaves a node file under each
// address the reader had; the run's folder goes all the same, and the node of
// an unplugged reader is gone while the run lasts, as on a real bus.
TEST_F(CtlEmulator, RunRemovesItsFolderAfterTheReaderWasReplugged)
{
    const std::string enumerate = "printf 'enum\\nquit\\n' | " + RawClientPath() + " >/dev/null; ";
    const std::string nodes = "\"$ZARQ_EMU_SOCKET.devices\"";
    const std::string script = "echo \"$ZARQ_EMU_SOCKET\"; " + enumerate + "find " + nodes + " -type f; " + CtlPath() +
                               " unplug && " + CtlPath() + " plug && " + enumerate + "find " + nodes + " -type f";
    const harness::Output out = harness::RunWithin(
        120, {CtlPath(), "run", "--profile", "sm=none", "--profile", "bus=1", "--", "/bin/sh", "-c", script},
        {{"ZARQ_EMU_SOCKET", std::nullopt}, {"ZARQ_EMU_CONTROL", std::nullopt}});
    ASSERT_EQ(out.exit, 0) << out.text;
    const std::string socket = out.text.substr(0, out.text.find('\n'));
    ASSERT_EQ(socket.rfind("/tmp/zarq-emu.", 0), 0u) << out.text;
    const std::string devices = socket + ".devices/001/";
    EXPECT_EQ(out.text, socket + "\n" + devices + "002\n" + devices + "003\n");
    const std::string folder = socket.substr(0, socket.rfind('/'));
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " was left";
    harness::RunToEnd({"/bin/rm", "-rf", folder});
}

// Whether no process has `argument` among its arguments within a generous
// bound (a loaded machine).
bool GoneSoon(const std::string& argument)
{
    for (int tries = 0; tries < 3000; ++tries) {
        if (harness::ProcessesWithArgument(argument).empty()) return true;
        usleep(20 * 1000);
    }
    return false;
}

// Whether the process ends within a generous bound; it is left to be reaped.
bool EndsSoon(pid_t pid)
{
    for (int tries = 0; tries < 3000; ++tries) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return true;
        usleep(20 * 1000);
    }
    return false;
}

// "zarq-emu run" sent a signal alone (a service manager's stop, a shell's
// hang-up, kill -INT) ends as on Ctrl-C: the program gets the signal, the
// daemon stops after it, its folder goes, and the program's exit status is
// zarq-emu's.
TEST_F(CtlEmulator, RunPassesASignalToItsProgramAndStopsTheDaemon)
{
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    // The program says where the daemon is once its sleep is started and
    // known (a signal before that would leave the sleep behind), then waits
    // for a signal; each one it names in the file $0 and ends with an exit
    // status of its own. The sleep keeps none of the runner's output pipes.
    std::string script;
    for (const Case& k : cases)
        script += std::string("trap 'echo ") + k.name + " > \"$0\"; kill $s; exit " + std::to_string(60 + k.signal) +
                  "' " + k.name + "; ";
    script +=
        "sleep 1000 </dev/null >/dev/null 2>&1 & s=$!; echo $s > \"$0.sleep\"; echo \"$ZARQ_EMU_SOCKET\"; "
        "wait $s";
    // Whatever a failure or a signal taken before the trap's kill left.
    const auto endSleep = [](const std::string& got) {
        const std::string pid = harness::ReadFile(got + ".sleep");
        if (!pid.empty() && std::stoi(pid) > 0) kill(std::stoi(pid), SIGKILL);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string got = dir + "/got-" + k.name;
        harness::LineClient run({CtlPath(), "run", "--profile", "sm=none", "--", "/bin/sh", "-c", script, got},
                                {{"ZARQ_EMU_SOCKET", std::nullopt}, {"ZARQ_EMU_CONTROL", std::nullopt}});
        const std::string socket = run.ReadLine(60000);
        ASSERT_EQ(socket.rfind("/tmp/zarq-emu.", 0), 0u) << socket;
        const std::string folder = socket.substr(0, socket.rfind('/'));
        ASSERT_EQ(harness::ProcessesWithArgument(socket).size(), 1u) << "no daemon serves " << socket;

        ASSERT_EQ(kill(run.Pid(), k.signal), 0);
        EXPECT_TRUE(EndsSoon(run.Pid())) << "zarq-emu did not end";
        EXPECT_EQ(harness::ReadFile(got), std::string(k.name) + "\n");
        // zarq-emu waited for its daemon: it is gone, and its folder with it.
        EXPECT_TRUE(harness::ProcessesWithArgument(socket).empty());
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder;
        // Whatever a failure left (the program ends its sleep on SIGTERM).
        for (const pid_t left : harness::ProcessesWithArgument(got)) kill(left, SIGTERM);
        for (const pid_t left : harness::ProcessesWithArgument(socket)) kill(left, SIGKILL);
        kill(run.Pid(), SIGKILL);
        EXPECT_EQ(run.Finish(), 60 + k.signal);
        endSleep(got);
        harness::RunToEnd({"/bin/rm", "-rf", folder});
    }

    // Killed itself, zarq-emu cannot stop its daemon: the daemon stops when
    // zarq-emu's end of their link closes, and removes the folder.
    const std::string orphan = dir + "/got-by-the-orphan";
    harness::LineClient run({CtlPath(), "run", "--profile", "sm=none", "--", "/bin/sh", "-c", script, orphan},
                            {{"ZARQ_EMU_SOCKET", std::nullopt}, {"ZARQ_EMU_CONTROL", std::nullopt}});
    const std::string socket = run.ReadLine(60000);
    ASSERT_EQ(socket.rfind("/tmp/zarq-emu.", 0), 0u) << socket;
    ASSERT_EQ(kill(run.Pid(), SIGKILL), 0);
    EXPECT_EQ(run.Finish(), 128 + SIGKILL);
    EXPECT_TRUE(GoneSoon(socket)) << "the daemon outlived zarq-emu";
    EXPECT_NE(access(socket.substr(0, socket.rfind('/')).c_str(), F_OK), 0);
    // The program lives on by itself.
    for (const pid_t program : harness::ProcessesWithArgument(orphan)) kill(program, SIGTERM);
    EXPECT_TRUE(GoneSoon(orphan));
    endSleep(orphan);
}

TEST_F(CtlEmulator, HelpAndUnknownCommandsAreToldApartFromAMissingDaemon)
{
    Daemon daemon(dir, {"--profile", "sm=none"});
    struct Case {
        std::vector<std::string> args;
        int exitServed, exitUnserved;
        const char* says;  // a part of what it writes
        bool onStdout;     // else on standard error
    };
    const Case cases[] = {
        {{"-h"}, 0, 0, "usage: zarq-emu", true},
        {{"--help"}, 0, 0, "usage: zarq-emu", true},
        {{"-r", "1", "-h"}, 0, 0, "usage: zarq-emu", true},
        {{"frobnicate", "0"}, 2, 2, "unknown command 'frobnicate' (zarq-emu -h", false},
        {{"-r", "1", "plugg"}, 2, 2, "unknown command 'plugg'", false},
        {{"list"}, 0, 3, "", false},
        // Words left over are told apart from a missing daemon too.
        {{"unplug", "extra"}, 2, 2, "unexpected 'extra' (usage: zarq-emu [-r READER] unplug)", false},
        {{"-r", "1", "finger", "lift", "x"}, 2, 2, "unexpected 'x' (usage: zarq-emu [-r READER] finger lift)", false},
    };
    for (const bool served : {true, false}) {
        harness::Env env = {{"ZARQ_EMU_CONTROL", std::nullopt}, {"ZARQ_EMU_SOCKET", std::nullopt}};
        if (served) env = harness::Merge(env, daemon.ClientEnv());
        for (const Case& k : cases) {
            SCOPED_TRACE(k.args[0] + (served ? " (daemon)" : " (no daemon)"));
            std::vector<std::string> argv = {CtlPath()};
            argv.insert(argv.end(), k.args.begin(), k.args.end());
            const harness::Output out = harness::RunToEnd(argv, env, !k.onStdout);
            EXPECT_EQ(out.exit, served ? k.exitServed : k.exitUnserved) << out.text;
            EXPECT_NE(out.text.find(k.says), std::string::npos) << out.text;
        }
    }
}

// Every number and on/off word a command takes is read one strict way, and
// every command takes just its number of words: a wrong value, or words
// missing or left over, exit 2 with a message naming them and what is
// allowed, and the readers, their knobs, the card's faults and its state read
// back as they were; right ones, leading zeros read as decimal, still work.
TEST_F(CtlEmulator, WrongValuesExitTwoAndChangeNothing)
{
    Daemon daemon(dir, {"--profile", "sm=none"});
    const std::string state = dir + "/card.state";
    // The readers with their shapes, knobs and card faults; the card's state.
    auto readBack = [&] {
        EXPECT_EQ(daemon.ControlOutput("save " + state).exit, 0);
        return std::make_pair(daemon.Control("list"), harness::ReadFile(state));
    };
    struct Case {
        const char* command;
        const char* says;  // a part of the message
    };
    const char kSwitch[] = "on (1, on, yes, true) or off (0, off, no, false)";
    const Case wrong[] = {
        {"knob delay-ms -1", "bad delay-ms '-1': a decimal number from 0 to 3600000"},
        {"knob delay-ms 4294967297", "bad delay-ms '4294967297'"},
        {"knob delay-ms 18446744073709551617", "bad delay-ms '18446744073709551617'"},
        {"knob delay-ms 3600001", "from 0 to 3600000"},
        {"knob delay-ms 0x10", "bad delay-ms '0x10'"},
        {"knob delay-ms +5", "bad delay-ms '+5'"},
        {"knob delay-ms 1e3", "bad delay-ms '1e3'"},
        {"knob delay-ms", "usage: zarq-emu [-r READER] knob NAME VALUE"},
        {"knob mute -1", kSwitch},
        {"knob mute 2", "bad mute '2'"},
        {"knob card maybe", "bad card 'maybe'"},
        {"knob lenient 01", "bad lenient '01'"},
        {"knob card-ifs 255", "bad card-ifs '255': a decimal number from 0 to 254"},
        {"knob wtx 256", "from 0 to 255"},
        {"knob time-ext 256", "bad time-ext '256'"},
        {"knob bad-lrc x", "bad bad-lrc 'x'"},
        {"knob drop-reply 1000001", "from 0 to 1000000"},
        {"knob busy-write 4294967296", "bad busy-write '4294967296'"},
        {"knob unplug-on-write -1", "bad unplug-on-write '-1'"},
        {"knob no-such 1", "unknown knob no-such"},
        {"card-fault trailer 2", kSwitch},
        {"card-fault trailer", "usage: zarq-emu [-r READER] card-fault trailer on|off"},
        {"card-fault sm-status-mac -1", "bad sm-status-mac '-1'"},
        {"card-fault short-challenge 256", "from 0 to 255, or off"},
        {"card-fault inject D6 6A82 -1", "bad command number '-1': a decimal number from 1 to 1000000"},
        {"card-fault inject D6 6A82 0", "bad command number '0'"},
        {"card-fault inject D6 6A82 4294967297", "bad command number '4294967297'"},
        {"card-fault inject D6 6A82 1 -1", "bad count '-1'"},
        {"card-fault inject 1D6 6A82 1", "bad INS '1D6': 1 to 2 hex digits"},
        {"card-fault inject D6 6A8 1", "bad SW '6A8': 4 hex digits"},
        {"shape maxmsg=-1", "bad maxmsg '-1': a decimal number from 64 to 65536"},
        {"shape maxmsg=63", "bad maxmsg '63'"},
        {"shape vid=0x10000", "bad vid '0x10000'"},
        {"shape level=8", "bad level '8'"},
        {"shape maxmsg=300 level=-1", "bad level '-1'"},  // the first setting is not kept either
        {"profile buffer-kb=-1", "bad buffer-kb '-1': a decimal number from 0 to 255"},
        {"profile memory-kb=0", "bad memory-kb '0'"},
        {"profile sensor=2", "bad sensor '2'"},
        {"profile data81-length=256", "bad data81-length '256'"},
        {"profile buffer-kb=2 sensor=maybe", "bad sensor 'maybe'"},
        {"-r -1 plug", "bad reader '-1': a decimal number from 0 to 0"},
        {"-r 4294967296 unplug", "bad reader '4294967296'"},
        {"add-reader bus=-1", "bad bus '-1': a decimal number from 1 to 999"},
        {"add-reader plugged=2", "bad plugged '2'"},
        // Words left over, or missing, in every command and sub-command.
        {"unplug extra", "unexpected 'extra' (usage: zarq-emu [-r READER] unplug)"},
        {"plug x", "unexpected 'x' (usage: zarq-emu [-r READER] plug)"},
        {"reset x", "unexpected 'x' (usage: zarq-emu [-r READER] reset)"},
        {"list x", "unexpected 'x' (usage: zarq-emu list)"},
        {"transcript bogus", "unexpected 'bogus' (usage: zarq-emu [-r READER] transcript)"},
        {"transcript-clear x", "unexpected 'x'"},
        {"knob mute on x", "unexpected 'x' (usage: zarq-emu [-r READER] knob NAME VALUE)"},
        {"card-fault inject-clear x", "unexpected 'x' (usage: zarq-emu [-r READER] card-fault inject-clear)"},
        {"card-fault trailer on x", "unexpected 'x' (usage: zarq-emu [-r READER] card-fault trailer on|off)"},
        {"card-fault get-response full61 x", "unexpected 'x'"},
        {"card-fault short-challenge off x", "unexpected 'x'"},
        {"card-fault card-challenge off x", "unexpected 'x'"},
        {"card-fault inject D6 6A82 1 2 3",
         "unexpected '3' (usage: zarq-emu [-r READER] card-fault inject INS|any SW N [TIMES])"},
        {"card-fault inject D6 6A82", "usage: zarq-emu [-r READER] card-fault inject INS|any SW N [TIMES]"},
        {"card-fault", "usage: zarq-emu [-r READER] card-fault WHAT ARGS..."},
        {"finger lift x", "unexpected 'x' (usage: zarq-emu [-r READER] finger lift)"},
        {"finger show x", "unexpected 'x'"},
        {"finger place thumb once x", "unexpected 'x' (usage: zarq-emu [-r READER] finger place NAME [once])"},
        {"save a b", "unexpected 'b' (usage: zarq-emu [-r READER] save [FILE])"},
        {"load a b", "unexpected 'b'"},
        {"add-reader bus=2 x", "unexpected 'x' (usage: zarq-emu add-reader [KEY=VALUE,...])"},
        {"shutdown now", "unexpected 'now' (usage: zarq-emu shutdown)"},
    };
    // An injection in place, so that a clear refused shows as one not made.
    ASSERT_EQ(daemon.ControlOutput("card-fault inject D6 6A82 1000000").exit, 0);
    auto before = readBack();
    ASSERT_NE(before.first.find(" injections=1"), std::string::npos) << before.first;
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.command);
        const harness::Output out = daemon.ControlOutput(c.command);
        EXPECT_EQ(out.exit, 2);
        EXPECT_NE(out.text.find(c.says), std::string::npos) << out.text;
        const auto after = readBack();
        EXPECT_EQ(after.first, before.first);
        EXPECT_TRUE(after.second == before.second) << "the card's state changed";
        before = after;
    }
    ASSERT_EQ(daemon.ControlOutput("card-fault inject-clear").exit, 0);

    // The daemon refuses a peer that does not go through the control tool.
    EXPECT_EQ(AskDaemon(daemon.Socket(), "knob 0 mute -1").rfind("refused: bad mute '-1'", 0), 0u);
    EXPECT_EQ(AskDaemon(daemon.Socket(), "card-fault 0 trailer yes"), "ok\n");
    EXPECT_NE(daemon.Control("list").find(" trailer=1 "), std::string::npos);
    EXPECT_EQ(AskDaemon(daemon.Socket(), "unplug 0 extra"), "refused: unexpected 'extra' (usage: unplug READER)\n");
    EXPECT_EQ(AskDaemon(daemon.Socket(), "shutdown now").rfind("refused: unexpected 'now'", 0), 0u);
    EXPECT_NE(daemon.Control("list").find(" plugged=1 "), std::string::npos);

    const Case right[] = {
        {"knob delay-ms 010", " delay-ms=10"},
        {"knob delay-ms 3600000", " delay-ms=3600000"},
        {"knob mute on", " mute=1 "},
        {"knob mute no", " mute=0 "},
        {"knob card-ifs 254", " card-ifs=254 "},
        {"knob unplug-on-write 1000000", " unplug-on-write=1000000 "},
        {"knob unplug-on-write 0", " unplug-on-write=0 "},
        {"card-fault trailer off", " trailer=0 "},
        {"card-fault sm-status-mac true", " sm-status-mac=1 "},
        {"card-fault short-challenge 0255", " short-challenge=255 "},
        {"card-fault inject 0xD6 6a82 010 2", " injections=1"},
        {"shape maxmsg=0300 vid=3A7D", "vid=0x3A7D pid=0x5101 level=1 maxmsg=300 "},
        {"-r 00 knob wtx 7", " wtx=7 "},
    };
    for (const Case& c : right) {
        SCOPED_TRACE(c.command);
        const harness::Output out = daemon.ControlOutput(c.command);
        EXPECT_EQ(out.exit, 0) << out.text;
        const std::string list = daemon.Control("list");
        EXPECT_NE(list.find(c.says), std::string::npos) << list;
    }

    // The daemon's own options are read the same way.
    const harness::Env noDaemon = {{"ZARQ_EMU_SOCKET", std::nullopt}, {"ZARQ_EMU_CONTROL", std::nullopt}};
    const struct {
        std::vector<std::string> argv;
        const char* says;
    } options[] = {
        {{DaemonPath(), "--socket", dir + "/other", "--reader", "bus=-1"}, "bad bus '-1'"},
        {{DaemonPath(), "--socket", dir + "/other", "--profile", "buffer-kb=010x"}, "bad buffer-kb '010x'"},
        {{DaemonPath(), "--socket", dir + "/other", "--watch-fd", "77"}, "descriptor 77 is not open"},
        {{DaemonPath(), "--socket", dir + "/other", "--watch-folder", dir}, "--watch-folder needs --watch-fd"},
        {{CtlPath(), "run", "--reader", "maxmsg=70000", "--", "true"}, "bad maxmsg '70000'"},
    };
    for (const auto& o : options) {
        SCOPED_TRACE(o.says);
        const harness::Output out = harness::RunToEnd(o.argv, noDaemon, true);
        EXPECT_EQ(out.exit, 2);
        EXPECT_NE(out.text.find(o.says), std::string::npos) << out.text;
    }
}

}  // namespace
