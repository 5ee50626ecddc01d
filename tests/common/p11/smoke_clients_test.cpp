// Real PKCS#11 clients against the module and the emulated token:
// pkcs11-tool -I, -L (empty bus and with the token), -M (full and empty card
// lists), p11tool --list-tokens and a PyKCS11 script.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

std::string Module() { return harness::BuildPath("quarnix.so"); }

// The module (and the USB stand-in) carry AddressSanitizer in the sanitizer build.
bool SanitizedModule() { return !harness::ForeignClientEnv().empty(); }

// Card images of an initialised token labelled "Smoke_token", with the full
// card mechanism list or an empty one.
class SmokeClients : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work_ = new harness::TempDir("qx_p11_smoke");
        const std::string image = harness::BuildPath("tests/common/p11/p11_card_image");
        ASSERT_EQ(harness::RunToEnd({image, FullCard(), "label=Smoke_token"}).exit, 0);
        ASSERT_EQ(harness::RunToEnd({image, EmptyCard(), "label=Smoke_token", "mechanisms=empty"}).exit, 0);
    }
    static void TearDownTestSuite()
    {
        delete work_;
        work_ = nullptr;
    }
    static std::string FullCard() { return *work_ / "full"; }
    static std::string EmptyCard() { return *work_ / "empty"; }

    // Runs a client against a daemon holding `card`: what it wrote to both streams.
    static harness::Output RunOn(const std::string& card, const std::vector<std::string>& argv)
    {
        harness::Emulator emu({"--preset", "initialised", "--state", card});
        if (!emu.Ok()) return {-1, "the daemon did not start"};
        return harness::RunToEnd(argv, harness::Merge(emu.ClientEnv(), harness::ForeignClientEnv()), true);
    }

private:
    static harness::TempDir* work_;
};

harness::TempDir* SmokeClients::work_ = nullptr;

void ExpectAll(const harness::Output& out, const std::vector<std::string>& texts)
{
    EXPECT_EQ(out.exit, 0) << out.text;
    for (const std::string& t : texts)
        EXPECT_NE(out.text.find(t), std::string::npos) << "missing '" << t << "' in\n" << out.text;
}

// Lines of a mechanism list: each mechanism is one indented line.
int MechanismLines(const std::string& text)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind("  ", 0) == 0;
    return n;
}

TEST_F(SmokeClients, EmptyBusListsSlotOneEmpty)
{
    const harness::Env env = harness::Merge(
        {{"ZARQ_EMU_SOCKET", std::nullopt}, {"LD_LIBRARY_PATH", harness::UsbShimDir()}}, harness::ForeignClientEnv());
    ExpectAll(harness::RunToEnd({"pkcs11-tool", "--module", Module(), "-L"}, env, true), {"QX SLOT 1", "(empty)"});
}

TEST_F(SmokeClients, Pkcs11ToolInfoAndTokenList)
{
    ExpectAll(RunOn(FullCard(), {"pkcs11-tool", "--module", Module(), "-I"}),
              {"Cryptoki version 2.40", "Quorvex Technologies Co., Ltd.", "Varnstone PKCS#11 Library. (ver 1.20)"});
    ExpectAll(RunOn(FullCard(), {"pkcs11-tool", "--module", Module(), "-L"}),
              {"QX SLOT 1", "token label        : Smoke_token", "token model        : aRuneZarq",
               "serial num         : 5A51000000000001"});
}

TEST_F(SmokeClients, Pkcs11ToolMechanismListsOfFullAndEmptyCards)
{
    const harness::Output full = RunOn(FullCard(), {"pkcs11-tool", "--module", Module(), "-M"});
    ExpectAll(full, {"RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}", "ECDSA-KEY-PAIR-GEN, keySize={192,256}",
                     "SHA256, hw, digest"});
    EXPECT_EQ(MechanismLines(full.text), 53) << full.text;

    const harness::Output empty = RunOn(EmptyCard(), {"pkcs11-tool", "--module", Module(), "-M"});
    ExpectAll(empty, {"RSA-PKCS-KEY-PAIR-GEN, keySize={512,2048}"});
    EXPECT_EQ(empty.text.find("ECDSA"), std::string::npos) << "EC mechanisms for a card that lists none";
    EXPECT_EQ(MechanismLines(empty.text), 46) << empty.text;
}

TEST_F(SmokeClients, P11toolListsTheToken)
{
    // p11tool with the AddressSanitizer runtime preloaded hangs in its own exit
    // (p11-kit's clean-up), whatever module it loads.
    if (SanitizedModule()) GTEST_SKIP() << "p11tool cannot exit with the ASan runtime preloaded";
    ExpectAll(RunOn(FullCard(), {"p11tool", "--provider", Module(), "--list-tokens"}),
              {"Label: Smoke_token", "Serial: 5A51000000000001", "Manufacturer: Varnstone"});
}

TEST_F(SmokeClients, PyKCS11Application)
{
    std::string python = "python3";
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        if (harness::RunToEnd({p, "-c", "import PyKCS11"}, {}, true).exit == 0) {
            python = p;
            break;
        }
    }
    const harness::Output out = RunOn(
        FullCard(), {python, harness::SourcePath("tests/common/p11/smoke_pykcs11.py"), Module(), "Smoke_token", "53"});
    EXPECT_EQ(out.exit, 0) << out.text;
}

}  // namespace
