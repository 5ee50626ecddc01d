// Card presets of zarq-emud, the default token of "zarq-emu run" and the
// finger control command, checked with plain APDUs sent by raw -lusb clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace
