// Sessions, log-in, token initialisation and PINs through real clients
// (PyKCS11, pkcs11-tool) against the module and the emulated token: the
// log-in matrix and session rules, the initialisation and PIN calls, and a
// PIN change in one process seen as a log-off by another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

const char kUserPin[] = "12345678";
const char kSoPin[] = "87654321";
// The system's interpreter, which carries PyKCS11.
const char kPython[] = "/usr/bin/python3";

std::string Module()
{
    return harness::BuildPath("quarnix.so");
}

// A client built without AddressSanitizer needs its runtime first when the
// module carries it.
harness::Env ClientEnv(const harness::Emulator& emu)
{
    harness::Env env = emu.ClientEnv();
#if defined(__SANITIZE_ADDRESS__)
    std::string runtime = harness::RunToEnd({"gcc", "-print-file-name=libasan.so"}).text;
    while (!runtime.empty() && (runtime.back() == '\n' || runtime.back() == ' '))
        runtime.pop_back();
    env["LD_PRELOAD"] = runtime;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    return env;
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
        {kPython, harness::SourcePath("tests/common/p11/login_pykcs11.py"), Module(), "rules"}, ClientEnv(emu),
        true);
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

}  // namespace
