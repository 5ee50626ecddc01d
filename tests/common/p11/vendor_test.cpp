// The vendor entries against the emulated token, each application in its own
// process: the fingerprint sensor (enrolment, the enrolled list, verification,
// deletion, clearing, and the event that tells other processes the token now
// logs in by finger) and low-level initialisation with the log-off and reload
// it makes every process do.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using harness::kUserPin;

// A vendor client kept running; its reply words.
class App {
public:
    explicit App(const harness::Emulator& emu)
        : client_({harness::BuildPath("tests/common/p11/p11_vendor_client")}, emu.ClientEnv())
    {
    }
    std::map<std::string, std::string> Ask(const std::string& line)
    {
        return harness::WordValues(client_.Ask(line, 60000));
    }
    std::string Rv(const std::string& line) { return Ask(line)["rv"]; }

private:
    harness::LineClient client_;
};

// Five enrolment steps with `name` on the sensor; the first refusal's code.
std::string Enrol(App& app, const harness::Emulator& emu, int finger, const std::string& name)
{
    emu.Control("finger place " + name);
    for (int step = 1; step <= 5; ++step) {
        const std::string rv = app.Rv("enrol 1 " + std::to_string(finger) + " " + std::to_string(step));
        if (rv != "0") return "step " + std::to_string(step) + ": " + rv;
    }
    return "0";
}

TEST(VendorEntriesOnEmulator, FingerprintLifecycleAndTheEventsOtherProcessesSee)
{
    harness::Emulator emu({"--preset", "initialised", "--reader", "bus=1,sensor=1,enforcement=strict"});
    ASSERT_TRUE(emu.Ok());
    App app(emu), other(emu);
    ASSERT_EQ(app.Rv("init"), "0");
    ASSERT_EQ(other.Rv("init"), "0");
    ASSERT_EQ(other.Ask("events")["events"], "-");  // the other process's wait exists from here on

    // Enrolment needs the user; a PIN token is no fingerprint token yet.
    EXPECT_EQ(Enrol(app, emu, 3, "thumb"), "step 1: 101");  // CKR_USER_NOT_LOGGED_IN
    ASSERT_EQ(app.Rv("login 1 " + std::string(kUserPin)), "0");
    EXPECT_EQ(app.Ask("bio 1")["bio"], "0");
    EXPECT_EQ(Enrol(app, emu, 3, "thumb"), "0");
    EXPECT_EQ(app.Ask("bio 1")["bio"], "1");
    // The first finger changed how the token logs in: one event 6.
    EXPECT_EQ(other.Ask("waitfor 1 6")["events"], "6");

    // A second finger is no news to other processes.
    EXPECT_EQ(Enrol(app, emu, 9, "index"), "0");

    struct Count {
        const char* args;
        const char* len;
        const char* list;  // 32 bytes of the 64-byte buffer
    } counts[] = {
        // Fingers 3 and 9: bits 3 and 9 of the little-endian bit map.
        {"count 1 32", "32", "0802000000000000000000000000000000000000000000000000000000000000"},
        // Any other length or no buffer: only the length, nothing read.
        {"count 1 64", "32", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"count 1 32 null", "32", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.args);
        auto v = app.Ask(c.args);
        EXPECT_EQ(v["rv"], "0");
        EXPECT_EQ(v["len"], c.len);
        EXPECT_EQ(v["list"], c.list);
    }

    struct Verify {
        const char* placed;
        const char* rv;
        const char* finger;
    } verifies[] = {
        {"index", "0", "9"},
        {"thumb", "0", "3"},
        {"little", "80464753", "65535"},  // no enrolled finger matched; result untouched
    };
    for (const Verify& v : verifies) {
        SCOPED_TRACE(v.placed);
        emu.Control(std::string("finger place ") + v.placed);
        auto r = app.Ask("verify 1");
        EXPECT_EQ(r["rv"], v.rv);
        EXPECT_EQ(r["finger"], v.finger);
    }

    EXPECT_EQ(app.Rv("delete 1 9"), "0");
    EXPECT_EQ(app.Ask("count 1 32")["list"], "0800000000000000000000000000000000000000000000000000000000000000");
    // Neither the second enrolment nor the deletions told anyone.
    EXPECT_EQ(other.Ask("events")["events"], "-");

    EXPECT_EQ(app.Rv("clear 1"), "0");
    EXPECT_EQ(app.Ask("bio 1")["bio"], "0");
    EXPECT_EQ(app.Ask("count 1 32")["list"], std::string(64, '0'));
    EXPECT_EQ(other.Ask("waitfor 1 6")["events"], "6");
    // Nothing left to clear: success, and no event.
    EXPECT_EQ(app.Rv("clear 1"), "0");
    EXPECT_EQ(other.Ask("events")["events"], "-");
}

TEST(VendorEntriesOnEmulator, LowLevelInitialisationLogsEveryProcessOffAndReloads)
{
    harness::Emulator emu({"--preset", "initialised", "--reader", "bus=1"});
    ASSERT_TRUE(emu.Ok());
    App app(emu), other(emu);
    ASSERT_EQ(app.Rv("init"), "0");
    ASSERT_EQ(other.Rv("init"), "0");
    ASSERT_EQ(other.Ask("events")["events"], "-");
    ASSERT_EQ(other.Rv("login 1 " + std::string(kUserPin)), "0");
    ASSERT_EQ(app.Rv("login 1 " + std::string(kUserPin)), "0");
    const std::string label = app.Ask("label 1")["label"];
    ASSERT_FALSE(label.empty());

    // Refused records change nothing: same label, both still logged in.
    struct Row {
        std::string command;
        std::string rv;
        std::string events;  // what the other process sees
    } rows[] = {
        {"lowinit-null 1", "7", "-"},
        {"lowinit 1 Renewed 1234567 " + std::string(kUserPin), "5", "265,267"},  // SO PIN of 7
        {"lowinit 1 Renewed 87654321 " + std::string(256, '1'), "5", "265,267"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.substr(0, 40));
        EXPECT_EQ(app.Rv(row.command), row.rv);
        EXPECT_EQ(other.Ask(row.events == "-" ? "events" : "waitfor 1 267")["events"], row.events);
        EXPECT_EQ(app.Ask("label 1")["label"], label);
        EXPECT_EQ(app.Ask("loggedin 1")["loggedin"], "1");
        EXPECT_EQ(other.Ask("loggedin 1")["loggedin"], "1");
    }

    ASSERT_EQ(app.Rv("lowinit 1 Renewed 11112222 33334444"), "0");
    EXPECT_EQ(other.Ask("waitfor 1 266")["events"], "265,266");
    for (App* a : {&app, &other}) {
        EXPECT_EQ(a->Ask("loggedin 1")["loggedin"], "0");
        EXPECT_EQ(a->Ask("label 1")["label"], "Renewed");
    }
    // The new PINs hold, the old one no longer does.
    EXPECT_EQ(other.Rv("login 1 " + std::string(kUserPin)), "A0");  // CKR_PIN_INCORRECT
    EXPECT_EQ(other.Rv("login 1 33334444"), "0");
}

TEST(VendorEntriesOnEmulator, BlankCardInitialisedShowsItsLabelToAnIndependentClient)
{
    harness::Emulator emu({"--preset", "blank", "--reader", "bus=1"});
    ASSERT_TRUE(emu.Ok());
    {
        App app(emu);
        ASSERT_EQ(app.Rv("init"), "0");
        ASSERT_EQ(app.Rv("lowinit 1 Fresh_token 11112222 33334444"), "0");
    }
    const harness::Output listed =
        harness::RunToEnd({"/usr/bin/pkcs11-tool", "--module", harness::BuildPath("quarnix.so"), "-L"},
                          harness::Merge(emu.ClientEnv(), harness::ForeignClientEnv()), true);
    EXPECT_EQ(listed.exit, 0) << listed.text;
    EXPECT_NE(listed.text.find("token label        : Fresh_token"), std::string::npos) << listed.text;
}

}  // namespace
