// The key calls with real clients against the module and the emulated token:
// pkcs11-tool and p11tool generate key pairs and secret keys on the card,
// pkcs11-tool signs with the new keys and openssl verifies against the
// exported public keys; random bytes without log-in; PyKCS11's nested wrap
// templates; and the key-pair events another process sees.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using harness::kUserPin;

std::string Module() { return harness::BuildPath("quarnix.so"); }

class KeyCallsClients : public ::testing::Test {
protected:
    KeyCallsClients() : emu_({"--preset", "initialised"}) {}
    void SetUp() override { ASSERT_TRUE(emu_.Ok()); }

    harness::Output Client(const std::vector<std::string>& argv)
    {
        return harness::RunToEnd(argv, harness::Merge(emu_.ClientEnv(), harness::ForeignClientEnv()), true);
    }
    harness::Output Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"pkcs11-tool", "--module", Module()});
        return Client(args);
    }
    harness::Output LoggedInTool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--login", "--pin", kUserPin});
        return Tool(args);
    }
    std::map<std::string, std::string> Py(const std::string& command, const std::string& arg = "",
                                          const std::string& file = "")
    {
        std::vector<std::string> argv{"/usr/bin/python3", harness::SourcePath("tests/common/p11/keycalls_pykcs11.py"),
                                      command, Module()};
        for (const std::string& a : {arg, file})
            if (!a.empty()) argv.push_back(a);
        harness::Output out = Client(argv);
        EXPECT_EQ(out.exit, 0) << out.text;
        return harness::LineValues(out.text);
    }

    // The public key of the id in PEM for openssl: an RSA key as exported by
    // pkcs11-tool, an EC key built from its attributes by python3-cryptography
    // (pkcs11-tool's EC export reads freed memory, which the sanitizer run stops).
    std::string ExportPublicKey(const std::string& id, bool ec = false)
    {
        const std::string der = tmp_ / ("pub" + id + ".der"), pem = tmp_ / ("pub" + id + ".pem");
        if (ec) {
            EXPECT_EQ(Py("ec-pem", id, pem)["ok"], "1");
            return pem;
        }
        harness::Output out = LoggedInTool({"--read-object", "--type", "pubkey", "--id", id, "-o", der});
        EXPECT_EQ(out.exit, 0) << out.text;
        out = harness::RunToEnd({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}, {}, true);
        EXPECT_EQ(out.exit, 0) << out.text;
        return pem;
    }
    // pkcs11-tool signs with the id's private key; openssl verifies.
    void SignAndVerify(const std::string& id, const std::string& mechanism, bool ec,
                       const std::vector<std::string>& extra = {})
    {
        const std::string data = tmp_ / "data", signature = tmp_ / ("sig" + id);
        std::ofstream(data) << "signed on the card";
        std::vector<std::string> args{"--sign", "--id", id, "-m", mechanism, "-i", data, "-o", signature};
        args.insert(args.end(), extra.begin(), extra.end());
        harness::Output out = LoggedInTool(args);
        ASSERT_EQ(out.exit, 0) << out.text;
        out = harness::RunToEnd(
            {"openssl", "dgst", "-sha256", "-verify", ExportPublicKey(id, ec), "-signature", signature, data}, {},
            true);
        EXPECT_EQ(out.exit, 0) << out.text;
        EXPECT_NE(out.text.find("Verified OK"), std::string::npos) << out.text;
    }

    harness::Emulator emu_;
    harness::TempDir tmp_{"qx_keycalls"};
};

TEST_F(KeyCallsClients, Pkcs11ToolKeyPairsSignOnTheCardAndVerifyWithOpenssl)
{
    harness::Output out = LoggedInTool({"--keypairgen", "--key-type", "rsa:2048", "--id", "02"});
    ASSERT_EQ(out.exit, 0) << out.text;
    auto rsa = Py("fids", "02");
    EXPECT_EQ(rsa["found"], "2");
    EXPECT_EQ(rsa["prv"], "a020");
    EXPECT_EQ(rsa["pub"], "8000");
    out = harness::RunToEnd({"openssl", "pkey", "-pubin", "-in", ExportPublicKey("02"), "-text", "-noout"}, {}, true);
    EXPECT_NE(out.text.find("2048 bit"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Exponent: 65537"), std::string::npos) << out.text;
    SignAndVerify("02", "SHA256-RSA-PKCS", false);

    out = LoggedInTool({"--keypairgen", "--key-type", "EC:prime256v1", "--id", "03"});
    ASSERT_EQ(out.exit, 0) << out.text;
    auto ec = Py("fids", "03");
    EXPECT_EQ(ec["prv"], "a040");
    EXPECT_EQ(ec["pub"], "8020");
    SignAndVerify("03", "ECDSA-SHA256", true, {"--signature-format", "openssl"});

    // pkcs11-tool exports no P-192 key; its point is checked against python3-cryptography elsewhere.
    out = LoggedInTool({"--keypairgen", "--key-type", "EC:prime192v1", "--id", "04"});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(Py("fids", "04")["prv"], "a060");

    // A curve the card cannot make: refused, nothing stored.
    out = LoggedInTool({"--keypairgen", "--key-type", "EC:secp384r1", "--id", "05"});
    EXPECT_NE(out.exit, 0) << out.text;
    EXPECT_EQ(Py("fids", "05")["found"], "0");
    // The next pair takes the next free files: the refused one left none behind.
    out = LoggedInTool({"--keypairgen", "--key-type", "EC:prime256v1", "--id", "06"});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(Py("fids", "06")["prv"], "a080");
}

TEST_F(KeyCallsClients, Pkcs11ToolSecretKeysAndRandomBytes)
{
    harness::Output out = LoggedInTool({"--keygen", "--key-type", "AES:16", "--id", "04"});
    ASSERT_EQ(out.exit, 0) << out.text;
    auto aes = Py("fids", "04");
    EXPECT_EQ(aes["sec"], "0511");
    EXPECT_EQ(aes["len"], "16");
    out = LoggedInTool({"--keygen", "--key-type", "DES3:24", "--id", "07"});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(Py("fids", "07")["sec"], "0501");

    const std::string random = tmp_ / "random";
    out = Tool({"--generate-random", "64", "-o", random});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(harness::ReadFile(random).size(), 64u);
}

TEST_F(KeyCallsClients, P11toolGeneratesRsaAndEcKeysOnTheCard)
{
    // p11tool cannot exit with the ASan runtime preloaded.
    if (!harness::ForeignClientEnv().empty()) GTEST_SKIP() << "p11tool does not run under the sanitizer runtime";
    const harness::Env env = harness::Merge(emu_.ClientEnv(), {{"GNUTLS_PIN", kUserPin}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--generate-privkey=rsa", "--bits=2048", "--label=x"},
          std::vector<std::string>{"--generate-privkey=ecdsa", "--curve=secp256r1", "--label=y"}}) {
        std::vector<std::string> argv{"p11tool", "--provider", Module(), "--login"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("pkcs11:");
        harness::Output out = harness::RunToEnd(argv, env, true);
        EXPECT_EQ(out.exit, 0) << out.text;
    }
    harness::Output list = LoggedInTool({"--list-objects", "--type", "privkey"});
    EXPECT_NE(list.text.find("label:      x"), std::string::npos) << list.text;
    EXPECT_NE(list.text.find("label:      y"), std::string::npos) << list.text;
}

// PyKCS11 hands nested templates over as arrays of CK_ATTRIBUTE: a token
// wrapping key made with one wraps the AES key it names (python3-cryptography
// opens the result) and refuses a DES3 key, gives the template back as an
// array, and keeps it when asked to change it.
TEST_F(KeyCallsClients, PyKcs11NestedWrapTemplateDecidesWhatIsWrapped)
{
    auto found = Py("wrap-template");
    EXPECT_EQ(found["create"], "CKR_OK");
    EXPECT_EQ(found["first.aes"], "CKR_OK");
    EXPECT_EQ(found["first.des3"], "CKR_KEY_NOT_WRAPPABLE");
    EXPECT_EQ(found["template"], "100:8,162:1");
    EXPECT_EQ(found["change"], "CKR_ATTRIBUTE_READ_ONLY");
    EXPECT_EQ(found["after.aes"], "CKR_OK");
    EXPECT_EQ(found["after.des3"], "CKR_KEY_NOT_WRAPPABLE");
}

// Another process hears when a token pair is begun and how it ended; a pair
// of session keys sends no begin.
TEST_F(KeyCallsClients, OtherProcessSeesTheKeyPairEvents)
{
    harness::LineClient other({harness::BuildPath("tests/common/p11/p11_vendor_client")}, emu_.ClientEnv());
    auto ask = [&](const std::string& line) { return harness::WordValues(other.Ask(line, 60000)); };
    ASSERT_EQ(ask("init")["rv"], "0");
    ASSERT_EQ(ask("events")["events"], "-");

    ASSERT_EQ(emu_.Control("card-fault inject 0x46 6F00 1").find("error"), std::string::npos);
    harness::Output out = LoggedInTool({"--keypairgen", "--key-type", "rsa:1024", "--id", "09"});
    EXPECT_NE(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("CKR_DEVICE_ERROR"), std::string::npos) << out.text;
    EXPECT_EQ(ask("waitfor 1 264")["events"], "262,264");
    EXPECT_EQ(Py("fids", "09")["found"], "0");

    EXPECT_EQ(Py("session-pair")["rv"], "CKR_OK");
    EXPECT_EQ(ask("waitfor 1 263")["events"], "263");
}

}  // namespace
