// The module against the emulated token, application and daemon in their own
// processes: slot ids and C_WaitForSlotEvent as readers come and go (ids are
// never withdrawn: insert A, B, remove A, insert C -> C takes A's slot), and
// the mechanism list for the card's empty, full and malformed GET DATA 85.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

// The daemon's options: the application preset, then `options`.
std::vector<std::string> DaemonArgs(const std::vector<std::string>& options)
{
    std::vector<std::string> args = {"--preset", "application"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// An application that loads the module built here, driven one call a line.
class Client {
public:
    explicit Client(const harness::Emulator& emu)
        : app_({harness::BuildPath("tests/common/p11/p11_emu_client"), harness::BuildPath("quarnix.so")},
               emu.ClientEnv())
    {
    }
    // The answer's words; "timeout" when none came within 30 s.
    std::map<std::string, std::string> Ask(const std::string& command)
    {
        const std::string reply = app_.Ask(command, 30000);
        if (reply == "<timeout>") return {{"timeout", "1"}};
        return harness::WordValues(reply);
    }

private:
    harness::LineClient app_;
};

TEST(ModuleWithEmulator, SlotIdsFollowReadersAndWaitsReportEachChange)
{
    harness::Emulator emu(DaemonArgs({}));
    ASSERT_TRUE(emu.Ok());
    Client app(emu);
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    // The token present at start is reported once to the first wait.
    auto e = app.Ask("wait noblock");
    EXPECT_EQ(e["rv"], "0");
    EXPECT_EQ(e["slot"], "1");
    EXPECT_EQ(app.Ask("wait noblock")["rv"], "8");  // CKR_NO_EVENT
    EXPECT_EQ(app.Ask("slots 1")["slots"], "1");

    struct Step {
        const char* control;
        const char* eventSlot;
        const char* present;
        const char* all;
    } steps[] = {
        {"add-reader", "2", "1,2", "1,2"},     // B
        {"-r 0 unplug", "1", "2", "1,2"},      // A leaves: slot 1 empty, id kept
        {"add-reader", "1", "1,2", "1,2"},     // C takes A's slot
        {"-r 0 plug", "3", "1,2,3", "1,2,3"},  // A again: no slot is empty
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.control);
        ASSERT_EQ(emu.ControlOutput(s.control).exit, 0);
        e = app.Ask("wait block");
        EXPECT_EQ(e["rv"], "0");
        EXPECT_EQ(e["slot"], s.eventSlot);
        EXPECT_EQ(app.Ask("slots 1")["slots"], s.present);
        EXPECT_EQ(app.Ask("slots 0")["slots"], s.all);
    }
    EXPECT_EQ(app.Ask("slotinfo 3")["flags"], "7");
    ASSERT_EQ(emu.ControlOutput("-r 1 unplug").exit, 0);
    EXPECT_EQ(app.Ask("wait block")["slot"], "2");
    EXPECT_EQ(app.Ask("slotinfo 2")["flags"], "6");
    EXPECT_EQ(app.Ask("wait noblock")["rv"], "8");
}

std::string Entry(const std::map<std::string, std::string>& reply, const std::string& type)
{
    auto it = reply.find("list");
    if (it == reply.end()) return "";
    std::istringstream s(it->second);
    for (std::string item; std::getline(s, item, ',');) {
        if (item.compare(0, type.size() + 1, type + ":") == 0) return item;
    }
    return "absent";
}

TEST(ModuleWithEmulator, MechanismListForEmptyFullAndMalformedCardLists)
{
    struct Case {
        const char* name;
        std::vector<std::string> profile;
        const char* count;
        std::map<std::string, std::string> entries;  // type -> "type:min:max:flags" or "absent"
    } cases[] = {
        {"empty",
         {"mechanisms=empty"},
         "46",
         {{"0", "0:512:2048:10000"}, {"42", "42:1024:2048:2800"}, {"1040", "absent"}, {"a", "absent"}}},
        {"full",
         {"mechanisms=card-heavy"},
         "53",
         {{"0", "0:1024:2048:10001"},
          {"a", "a:1024:2048:10001"},
          {"b", "b:1024:2048:67b01"},
          {"1040", "1040:192:256:1910001"},
          {"1044", "1044:192:256:2801"},
          {"1082", "1082:128:128:301"},
          // The hash-and-sign PSS records are reported as the card sends them.
          {"e", "e:1024:2048:2801"},
          {"43", "43:1024:2048:2801"},
          {"44", "44:1024:2048:2801"},
          {"45", "45:1024:2048:2801"}}},
        {"count beyond the reply", {"mechanisms=card-heavy", "mech-count=200"}, "53", {{"1044", "1044:192:256:2801"}}},
        {"count below the records",
         {"mechanisms=card-heavy", "mech-count=3"},
         "49",
         {{"b", "b:1024:2048:67b01"}, {"1040", "absent"}, {"220", "220:0:0:400"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        for (const auto& p : c.profile) {
            options.push_back("--profile");
            options.push_back(p);
        }
        harness::Emulator emu(DaemonArgs(options));
        ASSERT_TRUE(emu.Ok());
        Client app(emu);
        ASSERT_EQ(app.Ask("init")["rv"], "0");
        ASSERT_EQ(app.Ask("wait block")["slot"], "1");
        // A short list: CKR_BUFFER_TOO_SMALL with the count, nothing written.
        auto small = app.Ask("mechs 1 2");
        EXPECT_EQ(small["rv"], "150");
        EXPECT_EQ(small["count"], c.count);
        EXPECT_EQ(small["untouched"], "1");
        auto full = app.Ask("mechs 1 200");
        ASSERT_EQ(full["rv"], "0");
        EXPECT_EQ(full["count"], c.count);
        for (const auto& entry : c.entries) EXPECT_EQ(Entry(full, entry.first), entry.second) << entry.first;
        EXPECT_EQ(app.Ask("mechinfo 1 1045")["rv"], "70");  // CKR_MECHANISM_INVALID
    }
}

TEST(ModuleWithEmulator, TokenLabelAndTimeOutThroughTheAuxiliaryList)
{
    // The card carries an initialised token labelled "Emu_token".
    harness::TempDir work("qx_p11_emu");
    const std::string card = work / "card";
    ASSERT_EQ(harness::RunToEnd({harness::BuildPath("tests/common/p11/p11_card_image"), card, "label=Emu_token"}).exit,
              0);
    harness::Emulator emu(DaemonArgs({"--state", card}));
    ASSERT_TRUE(emu.Ok());
    Client app(emu);
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    ASSERT_EQ(app.Ask("wait block")["slot"], "1");
    auto info = app.Ask("tokeninfo 1");
    ASSERT_EQ(info["rv"], "0");
    EXPECT_EQ(info["label"], "Emu_token");
    EXPECT_EQ(info["serial"], "5A51000000000001");

    EXPECT_EQ(app.Ask("label 1 Renamed_token")["rv"], "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "Renamed_token");
    // 40 characters: the first 32 count.
    EXPECT_EQ(app.Ask("label 1 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD")["rv"], "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");

    auto timeout = app.Ask("gettimeout 1");
    EXPECT_EQ(timeout["rv"], "0");
    EXPECT_EQ(timeout["ms"], "0");  // all 8 bytes written
    EXPECT_EQ(app.Ask("settimeout 1 3000")["rv"], "0");
    EXPECT_EQ(app.Ask("gettimeout 1")["ms"], "3000");
    // Nobody logged in: no timer.
    auto state = app.Ask("state 1");
    EXPECT_EQ(state["rv"], "0");
    EXPECT_EQ(state["value"], "2");
    EXPECT_EQ(state["len"], "8");
    EXPECT_EQ(app.Ask("settimeout 2 3000")["rv"], "3");  // CKR_SLOT_ID_INVALID

    // A second application (another process) sees what the first wrote.
    Client other(emu);
    ASSERT_EQ(other.Ask("init")["rv"], "0");
    ASSERT_EQ(other.Ask("wait block")["slot"], "1");
    EXPECT_EQ(other.Ask("gettimeout 1")["ms"], "3000");
    EXPECT_EQ(other.Ask("tokeninfo 1")["label"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // Each process read the values before: a change by one reaches the
    // other at its next call, both ways.
    for (const auto& round :
         {std::make_pair(&app, "7000"), std::make_pair(&other, "0"), std::make_pair(&app, "60000")}) {
        Client& writer = *round.first;
        Client& reader = &writer == &app ? other : app;
        EXPECT_EQ(reader.Ask("gettimeout 1")["rv"], "0");
        EXPECT_EQ(writer.Ask(std::string("settimeout 1 ") + round.second)["rv"], "0");
        EXPECT_EQ(reader.Ask("gettimeout 1")["ms"], round.second);
        EXPECT_EQ(writer.Ask("gettimeout 1")["ms"], round.second);
    }
    EXPECT_EQ(other.Ask("label 1 Third_name")["rv"], "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "Third_name");
}

// The module exchanges at TPDU and extended-APDU level only: a short-APDU
// reader gets its slot, but every call that needs the card answers
// CKR_DEVICE_ERROR, also to pkcs11-tool.
TEST(ModuleWithEmulator, ShortApduReaderAnswersDeviceErrorToEveryCardCall)
{
    harness::Emulator emu(DaemonArgs({"--reader", "level=short"}));
    ASSERT_TRUE(emu.Ok());
    Client app(emu);
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    ASSERT_EQ(app.Ask("wait block")["slot"], "1");
    EXPECT_EQ(app.Ask("slots 1")["slots"], "1");
    for (const char* call : {"tokeninfo 1", "open 1 rw", "open 1 ro", "tokeninfo 1"})
        EXPECT_EQ(app.Ask(call)["rv"], "30") << call;

    const harness::Output listed =
        harness::RunToEnd({"pkcs11-tool", "--module", harness::BuildPath("quarnix.so"), "-L"},
                          harness::Merge(emu.ClientEnv(), harness::ForeignClientEnv()), true);
    EXPECT_NE(listed.text.find("CKR_DEVICE_ERROR"), std::string::npos) << listed.text;
    EXPECT_EQ(listed.text.find("CKR_GENERAL_ERROR"), std::string::npos) << listed.text;
}

// An application under a "zarq-emu run" of its own, beside others in the same
// IPC namespace, as a user runs the manager in one terminal and a client in
// another. Its first line names its daemon's socket.
class RunClient {
public:
    explicit RunClient(const std::vector<std::string>& options = {})
        : app_(Argv(options), {{"ZARQ_EMU_SOCKET", std::nullopt}, {"ZARQ_EMU_CONTROL", std::nullopt}}),
          socket_(app_.ReadLine(120000))
    {
    }
    std::map<std::string, std::string> Ask(const std::string& command)
    {
        const std::string reply = app_.Ask(command, 120000);
        if (reply == "<timeout>") return {{"timeout", "1"}};
        return harness::WordValues(reply);
    }
    // A control command to this run's daemon.
    int Control(const std::string& command)
    {
        std::vector<std::string> argv = {harness::BuildPath("emulator/ctl/zarq-emu")};
        std::istringstream words(command);
        for (std::string w; words >> w;) argv.push_back(w);
        return harness::RunToEnd(argv, {{"ZARQ_EMU_SOCKET", socket_}, {"ZARQ_EMU_CONTROL", std::nullopt}}).exit;
    }
    harness::LineClient& Line() { return app_; }

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {harness::BuildPath("emulator/ctl/zarq-emu"), "run"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(),
                    {"--", "/bin/sh", "-c", "echo \"$ZARQ_EMU_SOCKET\"; exec \"$0\" \"$1\"",
                     harness::BuildPath("tests/common/p11/p11_emu_client"), harness::BuildPath("quarnix.so")});
        return argv;
    }
    harness::LineClient app_;
    std::string socket_;
};

// Two runs at once are two tokens: neither lists the other's objects, a PIN
// change in one leaves the other's application logged in, and a call held
// up in one run keeps no call of the other waiting.
TEST(ModuleWithEmulator, RunsSideBySideAreSeparateTokens)
{
    RunClient a, b;
    ASSERT_EQ(a.Ask("init")["rv"], "0");
    ASSERT_EQ(b.Ask("init")["rv"], "0");
    const std::string serialA = a.Ask("tokeninfo 1")["serial"];
    EXPECT_EQ(serialA.size(), 16u);
    EXPECT_NE(serialA, b.Ask("tokeninfo 1")["serial"]);

    const std::string ha = a.Ask("open 1 rw")["h"];
    const std::string hb = b.Ask("open 1 rw")["h"];
    ASSERT_EQ(a.Ask("login " + ha + " 1 12345678")["rv"], "0");
    ASSERT_EQ(a.Ask("putdata " + ha + " only-in-a 1")["rv"], "0");
    ASSERT_EQ(b.Ask("login " + hb + " 1 12345678")["rv"], "0");
    EXPECT_EQ(b.Ask("getdata " + hb + " only-in-a")["found"], "0");

    ASSERT_EQ(b.Ask("setpin " + hb + " 12345678 8 11223344 8")["rv"], "0");
    EXPECT_EQ(a.Ask("sessioninfo " + ha)["state"], "3");  // CKS_RW_USER_FUNCTIONS
    EXPECT_EQ(a.Ask("getdata " + ha + " only-in-a")["found"], "1");

    // A's card answers nothing for ten minutes: its write waits, holding A's token.
    ASSERT_EQ(a.Control("knob delay-ms 600000"), 0);
    EXPECT_EQ(a.Line().Ask("putdata " + ha + " held 1", 0), "<timeout>");
    EXPECT_EQ(b.Ask("getdata " + hb + " only-in-a")["found"], "0");
    EXPECT_EQ(b.Ask("setpin " + hb + " 11223344 8 12345678 8")["rv"], "0");
    EXPECT_EQ(a.Line().ReadLine(0), "<timeout>") << "A's write was not held";
    // The card loses power: the held reply fails at once.
    ASSERT_EQ(a.Control("knob delay-ms 0"), 0);
    ASSERT_EQ(a.Control("reset"), 0);
    EXPECT_NE(a.Line().ReadLine(120000), "<timeout>");
}

// A serial named by a setting or kept in a saved card state is the token's,
// in a run as anywhere.
TEST(ModuleWithEmulator, ARunKeepsTheSerialASettingOrASavedCardNames)
{
    harness::TempDir dir("qx_run_serial");
    const std::string card = dir / "card";
    ASSERT_EQ(
        harness::RunToEnd({harness::BuildPath("tests/common/p11/p11_card_image"), card, "serial=5A510000000000C4"})
            .exit,
        0);
    const struct {
        std::vector<std::string> options;
        const char* serial;
    } cases[] = {{{"--profile", "serial=5A51000000000001"}, "5A51000000000001"},
                 {{"--state", card}, "5A510000000000C4"},
                 {{"--state", card, "--profile", "serial=5A51000000000001"}, "5A510000000000C4"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.serial);
        RunClient app(k.options);
        ASSERT_EQ(app.Ask("init")["rv"], "0");
        EXPECT_EQ(app.Ask("tokeninfo 1")["serial"], k.serial);
    }
}

}  // namespace
