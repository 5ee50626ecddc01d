// Cryptographic calls with real clients against the module and the emulated
// token: PyKCS11 with session keys (answers from python3-cryptography), and
// pkcs11-tool's digests checked by openssl, on a card that computes the
// listed digests itself and on one that leaves them to the host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using harness::kUserPin;
// The system's interpreter, which carries PyKCS11 and python3-cryptography.
const char kPython[] = "/usr/bin/python3";

std::string Module() { return harness::BuildPath("quarnix.so"); }

// A client built without the sanitizers, against this emulator.
harness::Env ClientEnv(const harness::Emulator& emu)
{
    return harness::Merge(emu.ClientEnv(), harness::ForeignClientEnv());
}

harness::Output Script(const harness::Emulator& emu, const std::string& command)
{
    return harness::RunToEnd({kPython, harness::SourcePath("tests/common/p11/crypto_pykcs11.py"), Module(), command},
                             ClientEnv(emu), true);
}

harness::Output Pkcs11Tool(const harness::Emulator& emu, std::vector<std::string> args)
{
    args.insert(args.begin(), {"pkcs11-tool", "--module", Module()});
    return harness::RunToEnd(args, ClientEnv(emu), true);
}

// openssl's hex digest of a file.
std::string OpensslDigest(const std::string& name, const std::string& path)
{
    std::string text = harness::RunToEnd({"openssl", "dgst", "-" + name, "-r", path}).text;
    return text.substr(0, text.find(' '));
}

std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

TEST(CryptoClients, SessionKeysThroughPyKCS11MatchPythonCryptography)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    harness::Output out = Script(emu, "session-keys");
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("ok"), std::string::npos) << out.text;
}

TEST(CryptoClients, HostDigestsOnACardThatDoesNotListThemMatchOpenssl)
{
    harness::Emulator emu({"--preset", "initialised", "--profile", "mechanisms=host-heavy"});
    ASSERT_TRUE(emu.Ok());
    harness::Output out = Script(emu, "host-digest");
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("ok"), std::string::npos) << out.text;

    harness::TempDir dir("qx_crypto");
    const std::string data = dir.Path() + "/data", digest = dir.Path() + "/digest";
    {
        std::ofstream f(data, std::ios::binary);
        for (int i = 0; i < 3000; ++i) f.put(char(i * 7));
    }
    out = Pkcs11Tool(emu, {"--hash", "-m", "MD5", "-i", data, "-o", digest});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(HexOf(harness::ReadFile(digest)), OpensslDigest("md5", data));
    out = Pkcs11Tool(emu, {"--hash", "-m", "SHA256", "-i", data, "-o", digest});
    EXPECT_NE(out.text.find("CKR_USER_NOT_LOGGED_IN"), std::string::npos) << out.text;
    out = Pkcs11Tool(emu, {"--login", "--pin", kUserPin, "--hash", "-m", "SHA256", "-i", data, "-o", digest});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(HexOf(harness::ReadFile(digest)), OpensslDigest("sha256", data));
}

}  // namespace
