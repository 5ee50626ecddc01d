// Sessions, log-in, token initialisation and PINs through real clients
// (PyKCS11, pkcs11-tool) against the module and the emulated token: the
// log-in matrix and session rules, the initialisation and PIN calls, a
// PIN change in one process seen as a log-off by another, and a session
// closed with its removed token.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using harness::kSoPin;
using harness::kUserPin;
// The system's interpreter, which carries PyKCS11.
const char kPython[] = "/usr/bin/python3";

std::string Module() { return harness::BuildPath("quarnix.so"); }

// A client built without the sanitizers, against this emulator.
harness::Env ClientEnv(const harness::Emulator& emu)
{
    return harness::Merge(emu.ClientEnv(), harness::ForeignClientEnv());
}

harness::Output Pkcs11Tool(const harness::Emulator& emu, std::vector<std::string> args)
{
    args.insert(args.begin(), {"pkcs11-tool", "--module", Module()});
    return harness::RunToEnd(args, ClientEnv(emu), true);
}

class LoginEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(emu.Ok()); }
    harness::Emulator emu{{"--preset", "initialised"}};
};

TEST_F(LoginEmulatorTest, SessionRulesLogInMatrixInitialisationAndPinsThroughPyKCS11)
{
    harness::Output out = harness::RunToEnd(
        {kPython, harness::SourcePath("tests/common/p11/login_pykcs11.py"), Module(), "rules"}, ClientEnv(emu), true);
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("ok"), std::string::npos) << out.text;
}

TEST_F(LoginEmulatorTest, Pkcs11ToolLogsInInitialisesTheTokenAndSetsAndChangesPins)
{
    // The listing after the log-in needs the object calls; the log-in is what is checked here.
    harness::Output out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "-O"});
    EXPECT_EQ(out.text.find("C_Login"), std::string::npos) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", "00000000", "-O"});
    EXPECT_NE(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("CKR_PIN_INCORRECT"), std::string::npos) << out.text;

    out = Pkcs11Tool(emu, {"--init-token", "--so-pin", kSoPin, "--label", "T2"});
    ASSERT_EQ(out.exit, 0) << out.text;
    out = Pkcs11Tool(emu, {"-L"});
    EXPECT_NE(out.text.find("T2"), std::string::npos) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--login-type", "so", "--so-pin", kSoPin, "--init-pin", "--new-pin", kUserPin});
    ASSERT_EQ(out.exit, 0) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "--change-pin", "--new-pin", "abcdefgh"});
    ASSERT_EQ(out.exit, 0) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "-O"});
    EXPECT_NE(out.text.find("CKR_PIN_INCORRECT"), std::string::npos) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", "abcdefgh", "--change-pin", "--new-pin", kUserPin});
    EXPECT_EQ(out.exit, 0) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "-O"});
    EXPECT_EQ(out.text.find("C_Login"), std::string::npos) << out.text;
}

// A card that fails the PIN check for its own reasons (the VERIFY with the
// cryptogram answered with an error status) spent no try: the log-in and the
// PIN change answer a device error and leave the PIN flags as they were. A
// wrong PIN still counts as one.
TEST_F(LoginEmulatorTest, ACardErrorOnThePinCheckIsADeviceErrorAndSpendsNoTry)
{
    const CK_FLAGS kPinStatus = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    harness::LineClient client(
        {kPython, harness::SourcePath("tests/common/p11/login_pykcs11.py"), Module(), "pincheck"}, ClientEnv(emu));
    ASSERT_EQ(client.Ask("ready", 60000), "ready");
    auto ask = [&](const std::string& command) {
        auto v = harness::WordValues(client.Ask(command, 60000));
        return std::make_pair(v["rv"], std::stoul("0" + v["flags"]) & kPinStatus);
    };
    for (const char* call : {"login", "setpin"}) {
        for (const char* sw : {"6F00", "6A88", "6700"}) {
            SCOPED_TRACE(std::string(call) + " with the check answered " + sw);
            ASSERT_EQ(emu.Control(std::string("card-fault inject 0x82 ") + sw + " 1 1").find("error"),
                      std::string::npos);
            const auto got = ask(std::string(call) + " " + kUserPin);
            emu.Control("card-fault inject-clear");
            EXPECT_EQ(got.first, "CKR_DEVICE_ERROR");
            EXPECT_EQ(got.second, 0u);
        }
    }
    EXPECT_EQ(ask(std::string("login ") + kUserPin), std::make_pair(std::string("CKR_OK"), 0ul));
    EXPECT_EQ(ask("login 00000000"),
              std::make_pair(std::string("CKR_PIN_INCORRECT"), CK_FLAGS(CKF_USER_PIN_COUNT_LOW)));
    EXPECT_EQ(ask("setpin 00000000").first, "CKR_PIN_INCORRECT");
    EXPECT_EQ(ask(std::string("login ") + kUserPin), std::make_pair(std::string("CKR_OK"), 0ul));
    EXPECT_EQ(client.Finish(), 0);
}

TEST_F(LoginEmulatorTest, PinChangeInOneProcessLogsTheOtherOff)
{
    harness::LineClient holder({kPython, harness::SourcePath("tests/common/p11/login_pykcs11.py"), Module(), "hold"},
                               ClientEnv(emu), "quit");
    EXPECT_EQ(holder.Ask("state", 60000), "1");

    harness::Output out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "--change-pin", "--new-pin", "abcdefgh"});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(holder.Ask("state", 60000), "0");

    out = Pkcs11Tool(emu, {"--login", "--pin", "abcdefgh", "--change-pin", "--new-pin", kUserPin});
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(holder.Finish(), 0);
}

// An independent client's session is closed with its token: after an unplug
// and plug its handle is invalid, and a new session finds the token logged
// out with only that session counted.
TEST_F(LoginEmulatorTest, PyKCS11SessionIsClosedWithItsRemovedToken)
{
    harness::LineClient client({kPython, harness::SourcePath("tests/common/p11/login_pykcs11.py"), Module(), "replug"},
                               ClientEnv(emu), "quit");
    EXPECT_EQ(client.Ask("old", 60000), "CKR_OK");
    emu.Control("unplug");
    emu.Control("plug");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string old;
    while ((old = client.Ask("old", 60000)) == "CKR_OK" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(old, "CKR_SESSION_HANDLE_INVALID");
    // The module may have seen the reader leave before it came back.
    std::string fresh;
    while ((fresh = client.Ask("fresh", 60000)) == "CKR_TOKEN_NOT_PRESENT" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fresh, "state=2 sessions=1/1");
    EXPECT_EQ(client.Finish(), 0);
}

// A Cryptoki client driven one line at a time (tests/common/p11/emu_client.cpp).
class Client {
public:
    Client(const harness::Emulator& emu)
        : line_({harness::BuildPath("tests/common/p11/p11_emu_client"), Module()}, ClientEnv(emu))
    {
    }
    std::map<std::string, std::string> Ask(const std::string& command)
    {
        return harness::WordValues(line_.Ask(command, 60000));
    }
    std::string Rv(const std::string& command) { return Ask(command)["rv"]; }
    // The auxiliary events queued so far, in order.
    std::vector<std::string> Events()
    {
        std::vector<std::string> events;
        for (auto e = Ask("auxwait"); e["rv"] == "0"; e = Ask("auxwait")) events.push_back(e["event"]);
        return events;
    }
    // The events up to and including `last`, which other processes deliver in
    // the order they were sent (a generous bound ends a wait that would hang).
    std::vector<std::string> EventsUntil(const std::string& last)
    {
        std::vector<std::string> events;
        for (int polls = 0; polls < 3000 && (events.empty() || events.back() != last); ++polls) {
            auto e = Ask("auxwait");
            if (e["rv"] == "0")
                events.push_back(e["event"]);
            else
                usleep(10000);
        }
        return events;
    }

private:
    harness::LineClient line_;
};

TEST_F(LoginEmulatorTest, NullArgumentsAndARefusedInitialisationChangeNothing)
{
    Client app(emu);
    Client watcher(emu);
    ASSERT_EQ(app.Rv("init"), "0");
    ASSERT_EQ(watcher.Rv("init"), "0");
    const std::string label = app.Ask("tokeninfo 1")["label"];
    watcher.Events();

    std::string h = app.Ask("open 1 rw")["h"];
    EXPECT_EQ(app.Rv("sessioninfo " + h + " -"), "7");
    EXPECT_EQ(app.Rv("initpin " + h + " - 8"), "7");
    EXPECT_EQ(app.Rv("setpin " + h + " - 8 abcdefgh 8"), "7");
    EXPECT_EQ(app.Rv("setpin " + h + " 12345678 8 - 8"), "7");
    // A null PIN on a token without a fingerprint sensor in use: refused
    // before the card is asked, so no process hears of a failed log-in.
    EXPECT_EQ(app.Rv("login " + h + " 1 -"), "5");
    EXPECT_EQ(app.Ask("sessioninfo " + h)["state"], "2");
    EXPECT_EQ(app.Rv("inittoken 1 87654321 T9"), "b6");  // CKR_SESSION_EXISTS
    EXPECT_EQ(app.Rv("close " + h), "0");

    EXPECT_EQ(app.Rv("inittoken 1 87654321 -"), "7");
    EXPECT_EQ(app.Rv("inittoken 1 - T9"), "7");
    EXPECT_EQ(app.Rv("inittoken 1 11111111 T9"), "a0");  // CKR_PIN_INCORRECT
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], label);

    // A wrong user PIN is announced (event 9); nothing before it was.
    h = app.Ask("open 1 rw")["h"];
    EXPECT_EQ(app.Rv("login " + h + " 1 00000000"), "a0");
    EXPECT_EQ(app.Rv("close " + h), "0");
    EXPECT_EQ(watcher.EventsUntil("9"), std::vector<std::string>({"9"}));

    EXPECT_EQ(app.Rv("inittoken 1 87654321 T9"), "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "T9");
    // Begin, one removal per destroyed object, success.
    std::vector<std::string> events = watcher.EventsUntil("269");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "268");
    EXPECT_EQ(events.back(), "269");
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "4");
}

}  // namespace
