// The production transport against the emulated token, in separate processes:
// bring-up transcript, reader list, unusable exchange levels, and several
// processes exchanging APDUs on one reader while newcomers power it up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

// The reader list of the daemon's options.
std::vector<std::string> Readers(const std::vector<std::string>& readers)
{
    std::vector<std::string> args;
    for (const auto& r : readers) {
        args.push_back("--reader");
        args.push_back(r);
    }
    return args;
}

// One emulator daemon with its own sockets, and the APDU client run against it.
class Emulator : public harness::Emulator {
public:
    explicit Emulator(const std::vector<std::string>& readers) : harness::Emulator(Readers(readers)) {}

    // Runs the client to its end and returns its standard output.
    std::string Client(const std::vector<std::string>& args, const harness::Env& env = {},
                       int* exitCode = nullptr) const
    {
        std::vector<std::string> full = {ClientPath()};
        full.insert(full.end(), args.begin(), args.end());
        const harness::Output out = Run(full, env);
        if (exitCode != nullptr) *exitCode = out.exit;
        return out.text;
    }
    static std::string ClientPath() { return harness::BuildPath("tests/common/monitor/monitor_apdu_client"); }
};

// Transcript words: "ccid CLIENT(pid=P h=H) HEADER len=N", "apdu pid=P h=H HEX".
struct Line {
    std::string kind;
    std::string pid;
    std::vector<std::string> rest;
};

Line Parse(const std::string& text)
{
    std::stringstream s(text);
    Line l;
    s >> l.kind;
    std::string w;
    while (s >> w) {
        if (w.rfind("pid=", 0) == 0 && l.pid.empty())
            l.pid = w.substr(4);
        else if (w.rfind("h=", 0) != 0)
            l.rest.push_back(w);
    }
    return l;
}

TEST(Emulator, BringUpTranscriptAndOneSlotStatusBeforeEachExchange)
{
    Emulator emu({"level=tpdu,bus=1,sm=none"});
    ASSERT_TRUE(emu.Ok());
    int code = -1;
    std::string out = emu.Client({"once", "001", "0084000008"}, {}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(out, "rv=00 sw=9000 len=8\n");
    std::string types;  // message types the client wrote, in order
    std::vector<std::string> usb;
    for (const auto& text : emu.Transcript(0)) {
        Line l = Parse(text);
        if (l.kind == "ccid" && !l.rest.empty() && l.rest[0].size() == 20) types += l.rest[0].substr(0, 2) + " ";
        if (l.kind == "open" || l.kind == "usb-reset" || l.kind == "claim") usb.push_back(l.kind);
    }
    // The daemon logs a detach only when it moves a claim; the call order is checked on the scripted stack.
    ASSERT_GE(usb.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(usb.begin(), usb.begin() + 3),
              (std::vector<std::string>{"open", "usb-reset", "claim"}));
    // After the USB reset the card is inactive: three slot-status tries, then power off, power on,
    // PPS, parameters, IFS request; the exchange is one slot status and one T=1 block.
    EXPECT_EQ(types.substr(0, 3 * 10), "65 65 65 63 62 6F 61 6F 65 6F ");
}

TEST(Emulator, ReaderListDecidesWhichDevicesAreReaders)
{
    Emulator emu({"bus=1,pid=0x5104", "bus=2,pid=0x6000"});
    ASSERT_TRUE(emu.Ok());
    std::string dir = emu.Dir();
    auto write = [&](const std::string& name, const std::string& dict) {
        std::ofstream(dir + "/" + name) << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" << dict
                                        << "</dict></plist>\n";
        return dir + "/" + name;
    };
    std::string both = write("both.plist",
                             "<key>ifdVendorID</key><array><string>0x3a7d</string></array>"
                             "<key>ifdProductID</key><array><string>0x6000</string><string>5104</string></array>"
                             "<key>ifdFriendlyName</key><array><string>r</string></array>");
    std::string wide = write("wide.plist",
                             "<key>ifdVendorID</key><array><string>0x13A7D</string></array>"
                             "<key>ifdProductID</key><array><string>0x6000</string></array>");
    std::string productFirst = write("pf.plist",
                                     "<key>ifdProductID</key><array><string>0x5104</string></array>"
                                     "<key>ifdVendorID</key><array><string>3A7D</string></array>");
    // The emulator names devices after their bus: 001 and 002 hold one device each.
    std::map<std::string, std::string> cases = {
        {dir + "/none.plist", "001"}, {both, "001 002"}, {wide, "002"}, {productFirst, ""}};
    for (auto& c : cases) {
        std::string out = emu.Client({"list"}, {{"QX_READER_LIST", c.first}});
        std::string buses;
        std::stringstream s(out);
        for (std::string name; s >> name;) buses += (buses.empty() ? "" : " ") + name.substr(name.find(':') + 1);
        EXPECT_EQ(buses, c.second) << c.first;
    }
}

TEST(Emulator, ShortApduAndCharacterReadersFailEveryExchange)
{
    Emulator emu({"level=short,bus=1", "level=character,bus=2"});
    ASSERT_TRUE(emu.Ok());
    for (const char* bus : {"001", "002"})
        EXPECT_EQ(emu.Client({"once", bus, "0084000008"}), "rv=30 sw=9000 len=0\n") << bus;
}

TEST(Emulator, MuteCardLeavesAtMostOneOpenHandle)
{
    Emulator emu({"level=tpdu,bus=1"});
    ASSERT_TRUE(emu.Ok());
    emu.Control("-r 0 knob mute 1");
    // The monitor retries the reader at every poll for 4 s; every failed bring-up closes its handle.
    EXPECT_EQ(emu.Client({"watch", "4000"}), "");
    int open = 0, maxOpen = 0, opens = 0;
    for (const auto& text : emu.Transcript(0)) {
        Line l = Parse(text);
        if (l.kind == "open") {
            ++opens;
            maxOpen = std::max(maxOpen, ++open);
        } else if (l.kind == "close") {
            --open;
        }
    }
    EXPECT_GE(opens, 5);
    EXPECT_EQ(maxOpen, 1);
    EXPECT_EQ(open, 0);
}

// Two processes run APDU loops on one reader while newcomers keep starting
// (each newcomer's bring-up power-cycles the card). Every APDU must reach the
// card exactly once and whole.
void RunLoopsWithNewcomers(const std::string& reader)
{
    Emulator emu({reader + ",bus=1,sm=none"});
    ASSERT_TRUE(emu.Ok());
    const int kApdus = 1000;
    const std::string client = Emulator::ClientPath();
    pid_t a = emu.Start({client, "loop", "001", std::to_string(kApdus), "1"});
    pid_t b = emu.Start({client, "loop", "001", std::to_string(kApdus), "2"});
    int newcomers = 0;
    for (;;) {
        for (pid_t* loop : {&a, &b}) {
            int status = 0;
            if (*loop > 0 && waitpid(*loop, &status, WNOHANG) == *loop) {
                EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "loop " << *loop;
                *loop = -1;
            }
        }
        if (a < 0 && b < 0) break;
        EXPECT_EQ(harness::Wait(emu.Start({client, "status", "001"})), 0);
        ++newcomers;
    }
    EXPECT_GT(newcomers, 2);

    // Tagged commands: 00 CA 00 00 41 TAG HI LO 03 04 ... 40.
    std::map<std::string, int> seen;
    int challenges = 0, powerOns = 0;
    for (const auto& text : emu.Transcript(0)) {
        Line l = Parse(text);
        if (l.kind == "atr") ++powerOns;
        if (l.kind != "apdu") continue;
        std::string hex = l.rest.empty() ? "" : l.rest[0];
        // Extended-level readers hand the card the padded message: padding is zeros after the APDU.
        size_t whole = hex.rfind("00CA000041", 0) == 0 ? 140 : 10;
        if (hex.size() > whole && hex.find_first_not_of('0', whole) == std::string::npos) hex.resize(whole);
        if (hex == "0084000008")
            ++challenges;
        else if (hex.rfind("00CA000041", 0) == 0)
            seen[hex]++;
        else if (hex != "FF11957B" && hex != "00C101FE3E")  // bring-up PPS and IFS on extended readers
            ADD_FAILURE() << "unexpected APDU " << text;
    }
    EXPECT_EQ(challenges, kApdus);  // 500 from each loop
    std::string fill;
    for (int k = 3; k < 65; ++k) {
        char b[3];
        std::snprintf(b, sizeof(b), "%02X", k);
        fill += b;
    }
    int tagged = 0;
    for (int tag = 1; tag <= 2; ++tag) {
        for (int i = 1; i < kApdus; i += 2) {
            char head[32];
            std::snprintf(head, sizeof(head), "00CA000041%02X%02X%02X", tag, i >> 8, i & 0xFF);
            auto it = seen.find(head + fill);
            EXPECT_TRUE(it != seen.end() && it->second == 1) << "tag " << tag << " command " << i;
            tagged += it != seen.end() ? it->second : 0;
        }
    }
    EXPECT_EQ(tagged, kApdus);
    EXPECT_GT(powerOns, newcomers);  // the newcomers really powered the card up
}

TEST(Emulator, TwoProcessLoopsWithNewcomersOnTpduReader) { RunLoopsWithNewcomers("level=tpdu"); }

TEST(Emulator, TwoProcessLoopsWithNewcomersOnExtendedReader) { RunLoopsWithNewcomers("level=extended"); }

}  // namespace
