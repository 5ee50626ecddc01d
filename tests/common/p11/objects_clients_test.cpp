// Object calls and key import with real clients (pkcs11-tool, p11tool,
// PyKCS11) against the module and the emulated token; what reached the card
// is read from the emulator's saved card state, the keys come from
// python3-cryptography and the openssl command line.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emulator/card/key_store.h"
#include "emulator/card/state_codec.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using Bytes = std::vector<uint8_t>;
using harness::kUserPin;

std::string Module() { return harness::BuildPath("quarnix.so"); }

std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

Bytes Unhex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

const harness::Env& SanitizerEnv() { return harness::ForeignClientEnv(); }

bool UnderSanitizer() { return !SanitizerEnv().empty(); }

class ObjectsClients : public ::testing::Test {
protected:
    ObjectsClients() : emu_({"--preset", "initialised"}) {}
    void SetUp() override { ASSERT_TRUE(emu_.Ok()); }

    harness::Output Client(const std::vector<std::string>& argv, const harness::Env& env = {})
    {
        return harness::RunToEnd(argv, harness::Merge(harness::Merge(emu_.ClientEnv(), SanitizerEnv()), env), true);
    }
    harness::Output Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"pkcs11-tool", "--module", Module()});
        return Client(args);
    }
    std::map<std::string, std::string> Py(std::vector<std::string> args, int* exit = nullptr)
    {
        args.insert(args.begin(), {"/usr/bin/python3", harness::SourcePath("tests/common/p11/objects_pykcs11.py")});
        args.insert(args.begin() + 3, Module());
        harness::Output out = Client(args);
        if (exit != nullptr)
            *exit = out.exit;
        else
            EXPECT_EQ(out.exit, 0) << out.text;
        return harness::LineValues(out.text);
    }
    // Python (python3-cryptography) run for a key or a value; its output trimmed.
    std::string Oracle(const std::string& code)
    {
        return Trim(harness::RunToEnd({"/usr/bin/python3", "-c", code}).text);
    }

    // Every key file of the saved card state, by its identifier.
    std::map<uint16_t, std::map<uint16_t, zemu::Bytes>> KeyFiles()
    {
        const std::string file = tmp_ / "card.state";
        EXPECT_EQ(Trim(emu_.Control("save " + file)).rfind("error", 0), std::string::npos);
        const std::string raw = harness::ReadFile(file);
        zemu::PersistentState state;
        std::map<uint16_t, std::map<uint16_t, zemu::Bytes>> files;
        if (!zemu::DecodeCardState(zemu::Bytes(raw.begin(), raw.end()), &state) || !state.mf) return files;
        std::function<void(const zemu::FileNode&)> walk = [&](const zemu::FileNode& node) {
            if (!node.ext.empty()) files[node.fid] = node.ext;
            for (const auto& child : node.children) walk(*child);
        };
        walk(*state.mf);
        return files;
    }

    harness::Emulator emu_;
    harness::TempDir tmp_{"qx_objects"};
};

TEST_F(ObjectsClients, CertificateWrittenListedAndDeletedByRealClients)
{
    ASSERT_EQ(harness::RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", tmp_ / "k.pem",
                                 "-subj", "/CN=objects test", "-days", "2", "-outform", "DER", "-out", tmp_ / "c.der"},
                                {}, true)
                  .exit,
              0);
    auto w = Tool({"--login", "--pin", kUserPin, "--write-object", tmp_ / "c.der", "--type", "cert", "--id", "01",
                   "--label", "objcert"});
    ASSERT_EQ(w.exit, 0) << w.text;
    auto listed = Tool({"--login", "--pin", kUserPin, "-O"});
    EXPECT_NE(listed.text.find("label:      objcert"), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find("subject:    DN: CN=objects test"), std::string::npos) << listed.text;
    // p11tool cannot exit with the ASan runtime preloaded.
    if (!UnderSanitizer()) {
        auto p = Client({"p11tool", "--provider", Module(), "--list-all", "--login"}, {{"GNUTLS_PIN", kUserPin}});
        EXPECT_NE(p.text.find("Label: objcert"), std::string::npos) << p.text;
        EXPECT_NE(p.text.find("Type: X.509 Certificate"), std::string::npos) << p.text;
    }
    auto d = Tool({"--login", "--pin", kUserPin, "--delete-object", "--type", "cert", "--id", "01"});
    ASSERT_EQ(d.exit, 0) << d.text;
    EXPECT_EQ(Tool({"--login", "--pin", kUserPin, "-O"}).text.find("objcert"), std::string::npos);
}

TEST_F(ObjectsClients, SessionObjectsFoundAndGoneWithTheirSession) { Py({"session-objects"}); }

// The attribute type the store keeps for its own pending-pair record is
// refused to an application: the object would be reported created, then
// taken for half a pair and deleted.
TEST_F(ObjectsClients, PendingPairRecordTypeIsRefusedToPyKCS11)
{
    auto out = Py({"create", "pending-pair-type"});
    EXPECT_EQ(out["rv"], "CKR_ATTRIBUTE_TYPE_INVALID");
    EXPECT_EQ(out["found"], "0");
}

// Session objects are shared by the process's slots, but a search on one
// slot finds only those created on it.
TEST(ObjectsTwoTokens, SessionObjectIsNotFoundOnAnotherSlot)
{
    harness::Emulator emu({"--preset", "initialised", "--reader", "serial=5A51000000000001,bus=1", "--reader",
                           "serial=5A51000000000002,bus=2"});
    ASSERT_TRUE(emu.Ok());
    auto out = harness::RunToEnd(
        {"/usr/bin/python3", harness::SourcePath("tests/common/p11/objects_pykcs11.py"), "other-slot", Module()},
        harness::Merge(emu.ClientEnv(), SanitizerEnv()), true);
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_NE(out.text.find("slots=1,2"), std::string::npos) << out.text;
}

// An openssl key whose private exponent is one byte shorter than its modulus:
// the card file holds n and d padded to the modulus length.
TEST_F(ObjectsClients, PrivateKeyImportWritesPaddedExponent)
{
    const std::string made = Oracle(
        "from cryptography.hazmat.primitives.asymmetric import rsa\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "while True:\n"
        "  k = rsa.generate_private_key(65537, 1024)\n"
        "  n = k.private_numbers()\n"
        "  if n.d.bit_length() <= 1016 and n.d.bit_length() > 1008: break\n"
        "open('" +
        tmp_ / "k.der" +
        "','wb').write(k.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption()))\n"
        "open('" +
        tmp_ / "p.der" +
        "','wb').write(k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo))\n"
        "print(n.public_numbers.n.to_bytes(128,'big').hex(), n.d.to_bytes(128,'big').hex())");
    const size_t space = made.find(' ');
    ASSERT_NE(space, std::string::npos) << made;
    const Bytes n = Unhex(made.substr(0, space)), d = Unhex(made.substr(space + 1));
    ASSERT_EQ(d[0], 0);
    auto w = Tool({"--login", "--pin", kUserPin, "--write-object", tmp_ / "k.der", "--type", "privkey", "--id", "05"});
    ASSERT_EQ(w.exit, 0) << w.text;
    bool seen = false;
    for (auto& file : KeyFiles()) {
        if (file.second.count(zemu::kExtRsaD) == 0 || file.second[zemu::kExtRsaN] != n) continue;
        seen = true;
        EXPECT_EQ(Hex(file.second[zemu::kExtRsaD]), Hex(d));
        EXPECT_EQ(file.first & 0xF01F, 0xA000) << std::hex << file.first;
    }
    EXPECT_TRUE(seen);

    // Its public key, written after it, joins its container.
    auto p = Tool({"--login", "--pin", kUserPin, "--write-object", tmp_ / "p.der", "--type", "pubkey", "--id", "05"});
    ASSERT_EQ(p.exit, 0) << p.text;
    auto names = Py({"containers"});
    EXPECT_EQ(names["05.3"].size(), 36u);
    EXPECT_EQ(names["05.2"], names["05.3"]);
}

// The three point forms reach the card as X||Y; pkcs11-tool hands the DER form.
TEST_F(ObjectsClients, PublicKeysOfEachFormLandAsBareCoordinates)
{
    ASSERT_EQ(harness::RunToEnd(
                  {"sh", "-c",
                   "openssl ecparam -name prime256v1 -genkey -noout -out " + tmp_ / "ec.pem" + " && openssl ec -in " +
                       tmp_ / "ec.pem" + " -pubout -outform DER -out " + tmp_ / "ec.der" + " && openssl genrsa -out " +
                       tmp_ / "r.pem" + " 1024 && openssl rsa -in " + tmp_ / "r.pem" + " -pubout -outform DER -out " +
                       tmp_ / "r.der"},
                  {}, true)
                  .exit,
              0);
    const std::string spki = harness::ReadFile(tmp_ / "ec.der");
    const Bytes point(spki.end() - 65, spki.end());
    const Bytes xy(point.begin() + 1, point.end());
    auto ec = Tool({"--login", "--pin", kUserPin, "--write-object", tmp_ / "ec.der", "--type", "pubkey", "--id", "06"});
    ASSERT_EQ(ec.exit, 0) << ec.text;
    auto rsa = Tool({"--login", "--pin", kUserPin, "--write-object", tmp_ / "r.der", "--type", "pubkey", "--id", "07"});
    ASSERT_EQ(rsa.exit, 0) << rsa.text;
    Bytes der = {0x04, 0x41};
    der.insert(der.end(), point.begin(), point.end());
    for (const Bytes& form : {point, xy}) {
        auto made = Py({"create", "ec-pub", Hex(form)});
        EXPECT_EQ(made["rv"], "CKR_OK");
        EXPECT_EQ(made["point"], Hex(der)) << form.size();
    }
    int withPoint = 0;
    for (auto& file : KeyFiles())
        if (file.second.count(zemu::kExtEcPublic) != 0 && Hex(file.second[zemu::kExtEcPublic]) == Hex(xy)) ++withPoint;
    EXPECT_EQ(withPoint, 3);
}

TEST_F(ObjectsClients, AesKeyLandsInSecretSlot0x11)
{
    const std::string value = "00112233445566778899aabbccddeeff";
    auto made = Py({"create", "aes", value});
    ASSERT_EQ(made["rv"], "CKR_OK");
    EXPECT_EQ(made["fid"], "0511");
    bool seen = false;
    for (auto& f : KeyFiles()) {
        if (f.second.count(zemu::kExtSecretKeys) == 0) continue;
        zemu::FileNode node;
        node.ext = f.second;
        for (const zemu::SecretKeyEntry& key : zemu::LoadSecretKeys(node))
            if (key.id == 0x11) {
                seen = true;
                EXPECT_EQ(Hex(key.value), value);
            }
    }
    EXPECT_TRUE(seen);
    // pkcs11-tool reads the created key's length without a warning.
    auto listed = Tool({"--login", "--pin", kUserPin, "--list-objects", "--type", "secrkey"});
    ASSERT_EQ(listed.exit, 0) << listed.text;
    EXPECT_NE(listed.text.find("AES length 16"), std::string::npos) << listed.text;
    EXPECT_EQ(listed.text.find("warning"), std::string::npos) << listed.text;
}

// P-256 scalars with their leading zero bytes stripped (31 bytes for one key in
// 256, 30 for one in 65536) reach the card padded: the card signs with each and
// openssl verifies with the public key python3-cryptography derives.
TEST_F(ObjectsClients, ShortEcScalarIsPaddedAndSignsOnTheCard)
{
    for (int stripped : {1, 2}) {
        SCOPED_TRACE(stripped);
        const std::string id = stripped == 1 ? "31" : "32";
        const std::string made = Oracle(
            "import secrets\n"
            "from cryptography.hazmat.primitives.asymmetric import ec\n"
            "from cryptography.hazmat.primitives import serialization as s\n"
            "k = ec.derive_private_key(secrets.randbits(" +
            std::to_string(256 - 8 * stripped) + ") | 1 << " + std::to_string(255 - 8 * stripped) +
            ", ec.SECP256R1())\n"
            "open('" +
            tmp_ / ("ec" + id + ".pem") +
            "','wb').write(k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))\n"
            "print(k.private_numbers().private_value.to_bytes(32,'big').hex())");
        ASSERT_EQ(made.size(), 64u) << made;
        ASSERT_EQ(made.substr(0, 2 * stripped), std::string(2 * stripped, '0'));
        ASSERT_NE(made.substr(2 * stripped, 2), "00");
        auto key = Py({"create", "ec-prv", made.substr(2 * stripped), id});
        ASSERT_EQ(key["rv"], "CKR_OK");
        bool seen = false;
        for (auto& file : KeyFiles())
            if (file.second.count(zemu::kExtEcPrivate) != 0 && Hex(file.second[zemu::kExtEcPrivate]) == made)
                seen = true;
        EXPECT_TRUE(seen);

        const std::string data = tmp_ / "data", signature = tmp_ / ("sig" + id);
        ASSERT_EQ(harness::RunToEnd({"sh", "-c", "printf 'signed with an imported key' > " + data}).exit, 0);
        auto sign = Tool({"--login", "--pin", kUserPin, "--sign", "--id", id, "-m", "ECDSA-SHA256",
                          "--signature-format", "openssl", "-i", data, "-o", signature});
        ASSERT_EQ(sign.exit, 0) << sign.text;
        auto verify = harness::RunToEnd(
            {"openssl", "dgst", "-sha256", "-verify", tmp_ / ("ec" + id + ".pem"), "-signature", signature, data}, {},
            true);
        EXPECT_NE(verify.text.find("Verified OK"), std::string::npos) << verify.text;
    }
}

// Material the card cannot take is refused before any card command.
TEST_F(ObjectsClients, BadKeyMaterialSendsNothingToTheCard)
{
    const std::string n = std::string(2, 'c') + std::string(254, '5');
    const std::string d129 = "01" + std::string(256, '3');
    emu_.ClearTranscript();
    auto rsa = Py({"create", "rsa-prv", n, d129});
    EXPECT_EQ(rsa["rv"], "CKR_ATTRIBUTE_VALUE_INVALID");
    EXPECT_EQ(rsa["found"], "0");
    auto ec = Py({"create", "ec-pub", "02" + std::string(64, '6')});
    EXPECT_EQ(ec["rv"], "CKR_ATTRIBUTE_VALUE_INVALID");
    EXPECT_EQ(ec["found"], "0");
    // P-256 "scalars" that are no private key: longer than the curve (a P-384
    // size), zero, the curve's order.
    for (const std::string& scalar :
         {std::string(96, '5'), std::string(64, '0'),
          std::string("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")}) {
        auto refused = Py({"create", "ec-prv", scalar, "32"});
        EXPECT_EQ(refused["rv"], "CKR_ATTRIBUTE_VALUE_INVALID") << scalar;
        EXPECT_EQ(refused["found"], "0") << scalar;
    }
    const std::vector<harness::CardCommand> commands = emu_.Commands();
    EXPECT_FALSE(commands.empty());
    for (const harness::CardCommand& c : commands) {
        const std::string ins = c.Header().substr(2, 2);
        EXPECT_TRUE(ins != "E0" && ins != "e0" && ins != "E7" && ins != "e7" && ins != "E9" && ins != "e9")
            << c.Header();
    }
}

// A refused key write leaves no key file and no object.
TEST_F(ObjectsClients, RefusedKeyWriteDeletesTheNewFile)
{
    const std::string made = Oracle(
        "from cryptography.hazmat.primitives.asymmetric import rsa\n"
        "n = rsa.generate_private_key(65537, 1024).private_numbers()\n"
        "print(n.public_numbers.n.to_bytes(128,'big').hex(), n.d.to_bytes(128,'big').hex())");
    const size_t space = made.find(' ');
    ASSERT_NE(space, std::string::npos) << made;
    const size_t before = KeyFiles().size();
    ASSERT_EQ(Trim(emu_.Control("card-fault inject 0xE7 6A80 1")), "");
    auto rsa = Py({"create", "rsa-prv", made.substr(0, space), made.substr(space + 1)});
    EXPECT_EQ(rsa["rv"], "CKR_DEVICE_ERROR");
    EXPECT_EQ(rsa["found"], "0");
    EXPECT_EQ(KeyFiles().size(), before);

    ASSERT_EQ(Trim(emu_.Control("card-fault inject 0xE9 6A80 1")), "");
    const std::string xy =
        "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
    auto ec = Py({"create", "ec-pub", xy});
    EXPECT_EQ(ec["rv"], "CKR_DEVICE_ERROR");
    EXPECT_EQ(ec["found"], "0");
    EXPECT_EQ(KeyFiles().size(), before);
}

// A pair made by pkcs11-tool keeps its public key against a read-write session
// nobody logged in to: the key material is refused (the label still changes),
// and pkcs11-tool in a later process and the card's key files still hold the
// pair's own key.
TEST_F(ObjectsClients, KeyPairFromPkcs11ToolKeepsItsPublicKeyAgainstASessionWithoutLogIn)
{
    // The RSA key is read back whole; the EC one as its point and curve, as
    // this pkcs11-tool frees the curve's name before it builds an EC key.
    const struct {
        const char* keyType;
        const char* id;
        std::vector<std::string> material;
    } pairs[] = {{"rsa:1024", "21", {"CKA_MODULUS", "CKA_PUBLIC_EXPONENT", "CKA_MODULUS_BITS"}},
                 {"EC:prime256v1", "22", {"CKA_EC_POINT", "CKA_EC_PARAMS"}}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.keyType);
        const bool rsa = std::string(p.keyType).rfind("rsa", 0) == 0;
        auto made = Tool(
            {"--login", "--pin", kUserPin, "--keypairgen", "--key-type", p.keyType, "--id", p.id, "--label", "pair"});
        ASSERT_EQ(made.exit, 0) << made.text;
        auto publicKey = [&](const std::string& name) {
            const std::string file = tmp_ / name;
            if (rsa) {
                auto read = Tool({"--read-object", "--type", "pubkey", "--id", p.id, "-o", file});
                EXPECT_EQ(read.exit, 0) << read.text;
                const std::string der = harness::ReadFile(file);
                return Hex(Bytes(der.begin(), der.end()));
            }
            auto listed = Tool({"--list-objects", "--type", "pubkey", "--id", p.id});
            EXPECT_EQ(listed.exit, 0) << listed.text;
            std::string material;
            for (const char* field : {"EC_POINT:", "EC_PARAMS:"}) {
                const size_t at = listed.text.find(field);
                if (at != std::string::npos) material += listed.text.substr(at, listed.text.find('\n', at) - at) + "\n";
            }
            return material;
        };
        const std::string before = publicKey(std::string(p.id) + ".before");
        ASSERT_FALSE(before.empty());
        const auto cardBefore = KeyFiles();

        auto answers = Py({"replace-public", p.id});
        for (const std::string& attribute : p.material) EXPECT_EQ(answers[attribute], "CKR_ATTRIBUTE_READ_ONLY");
        EXPECT_EQ(answers["CKA_LABEL"], "CKR_OK");

        EXPECT_EQ(publicKey(std::string(p.id) + ".after"), before);
        EXPECT_EQ(KeyFiles(), cardBefore);
    }
}

}  // namespace
