// Key import into card key files, against a token that records every card
// command: what is written where, the private exponent's normalisation, the
// three point forms, the EC scalar's padding and range, secret-key slots,
// refusals before any card command, and the key file deleted after a refused
// write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objects/obj_factory.h"
#include "tests/token/mech/fake_mech_token.h"
#include "token/mech/alg_factory_hard.h"
#include "token/mech/import_key_hard.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// Uppercase digits, so expected log lines built here match the recorder's output; e.g. {0x01,
// 0x00, 0x01} gives "010001". Empty input gives an empty string, unlike the fixture's Hex, which
// returns "-".
std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Reads two digits at a time, so a trailing odd digit is dropped; std::stoul throws on a non-hex
// pair.
Bytes FromHex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Byte i is first + 13*i modulo 256, e.g. Pattern(3, 0xC1) is C1 CE DB; the first byte equals
// first, so a nonzero first gives a value with no leading zero byte.
Bytes Pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i * 13);
    return b;
}

// Allocates identifiers as the store does for an empty token and logs the
// key commands; a command named in refuse answers CKR_DEVICE_ERROR.
class RecordingToken : public qxtest::FakeMechToken {
public:
    // Hands out fixed identifiers by class and key type: 0xA020 for private keys, 0x8000 for
    // public keys, 0x0511 for AES secrets and 0x0501 for other secrets. It logs "alloc" and never
    // fails, so every expected log starts with it.
    CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid) override
    {
        log.push_back("alloc");
        if (objectClass == CKO_PRIVATE_KEY)
            *fid = 0xA020;
        else if (objectClass == CKO_PUBLIC_KEY)
            *fid = 0x8000;
        else if (keyType == CKK_AES)
            *fid = 0x0511;
        else
            *fid = 0x0501;
        return CKR_OK;
    }
    // Each command is logged by name, with file identifiers as four hex digits and bit lengths in
    // decimal, e.g. "rsaref 8000 0000 1024" for a public-only reference.
    CK_RV CreateRSAReference(uint16_t pub, uint16_t prv, uint32_t bits) override
    {
        return Note("rsaref " + Fid(pub) + " " + Fid(prv) + " " + std::to_string(bits));
    }
    CK_RV RSAWritePubKey(uint16_t fid, const Bytes& n, const Bytes& e) override
    {
        return Note("rsapub " + Fid(fid) + " " + Hex(n) + " " + Hex(e));
    }
    // withPublic shows as a trailing " +e". When the object has no public exponent, Hex(e) is
    // empty, so the expected line ends in a space.
    CK_RV RSAWritePrvKey(uint16_t fid, const Bytes& n, Bytes& d, const Bytes& e, bool withPublic) override
    {
        return Note("rsaprv " + Fid(fid) + " " + Hex(n) + " " + Hex(d) + " " + Hex(e) + (withPublic ? " +e" : ""));
    }
    using FakeMechToken::RSAWritePrvKey;
    CK_RV CreateECCReference(uint16_t pub, uint16_t prv, uint32_t bits) override
    {
        return Note("ecref " + Fid(pub) + " " + Fid(prv) + " " + std::to_string(bits));
    }
    CK_RV ECCWritePubKey(uint16_t fid, const uint8_t* p, CK_ULONG n) override
    {
        return Note("ecpub " + Fid(fid) + " " + Hex(Bytes(p, p + n)));
    }
    CK_RV ECCWritePrvKey(uint16_t fid, const uint8_t* p, CK_ULONG n) override
    {
        return Note("ecprv " + Fid(fid) + " " + Hex(Bytes(p, p + n)));
    }
    // The slot number is logged in decimal: slot 0x11 is written as "update 17".
    CK_RV UpdateKey(uint32_t keyId, const uint8_t* p, CK_ULONG n) override
    {
        return Note("update " + std::to_string(keyId) + " " + Hex(Bytes(p, p + n)));
    }
    // Bypasses Note, so a delete is never refused and is logged even after a refused write; tests
    // read it as the last log line.
    CK_RV DeleteFile(uint16_t fid) override
    {
        log.push_back("delete " + Fid(fid));
        return CKR_OK;
    }

    // The card commands in call order. refuse is a prefix: any logged command that starts with it
    // returns CKR_DEVICE_ERROR, and an empty prefix refuses nothing.
    std::vector<std::string> log;
    std::string refuse;

private:
    // High byte first, e.g. 0xA020 gives "A020".
    static std::string Fid(uint16_t f) { return Hex({uint8_t(f >> 8), uint8_t(f)}); }
    // The line is logged before the refusal is decided, so a refused command still appears.
    // rfind(refuse, 0) only matches at position 0, making it a prefix test: "rsaref" matches
    // "rsaref 8000 0000 1024".
    CK_RV Note(const std::string& line)
    {
        log.push_back(line);
        return !refuse.empty() && line.rfind(refuse, 0) == 0 ? CKR_DEVICE_ERROR : CKR_OK;
    }
};

// Owns its bytes, so the CK_ATTRIBUTE pointers Make builds into attrs stay valid until the object
// has been created.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Native width and byte order of CK_ULONG, which is how PKCS#11 carries ulong-valued attributes
// such as CKA_CLASS.
Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Class, key type and a one-byte CKA_TOKEN are appended after the caller's attributes. token false
// makes a session object, which Init refuses.
IObjPtr Make(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, std::vector<Attr> attrs, bool token = true)
{
    attrs.push_back({CKA_CLASS, Ulong(cls)});
    attrs.push_back({CKA_KEY_TYPE, Ulong(type)});
    attrs.push_back({CKA_TOKEN, {uint8_t(token ? 1 : 0)}});
    std::vector<CK_ATTRIBUTE> t;
    for (auto& a : attrs) t.push_back({a.type, a.value.data(), a.value.size()});
    return ObjFactory::CreateObject(t.data(), t.size());
}

// A new factory per call, so no state carries over between cases. A refusal from
// CreateImportKeyAlg returns before Do, and the tests expect an empty log in that case. Do gets no
// data because the key object was already supplied at creation.
CK_RV Import(RecordingToken& token, const IObjPtr& key)
{
    AlgFactoryHard factory(&token);
    CK_MECHANISM mech{kImportKeyMechanism, nullptr, 0};
    std::unique_ptr<AlgImportKey> alg;
    CK_RV rv = factory.CreateImportKeyAlg(&mech, key, &alg);
    if (rv != CKR_OK) return rv;
    return alg->Do(nullptr, 0, nullptr, nullptr);
}

// The tests check for a missing identifier with AttrExist, not with this value.
unsigned int Fid(const IObjPtr& key)
{
    unsigned int fid = 0;
    key->GetAttr<CKA_VENDOR_KEY_FID>(fid);
    return fid;
}

// 128 bytes starting with 0xC1, so the modulus has exactly 1024 bits; kE is 65537.
const Bytes kN = Pattern(128, 0xC1);
const Bytes kE = {0x01, 0x00, 0x01};

TEST(ImportKeyHard, RsaPublicKeyWritesModulusAndExponentAndSetsTheBitLength)
{
    RecordingToken token;
    IObjPtr key =
        Make(CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, kN}, {CKA_PUBLIC_EXPONENT, kE}, {CKA_MODULUS_BITS, Ulong(2048)}});
    ASSERT_TRUE(key);
    // The bit length is taken from the 128-byte modulus, not from the 2048 given. The attribute is
    // then rewritten to 1024, and the public key gets no private file (0000).
    ASSERT_EQ(Import(token, key), CKR_OK);
    EXPECT_EQ(token.log,
              (std::vector<std::string>{"alloc", "rsaref 8000 0000 1024", "rsapub 8000 " + Hex(kN) + " 010001"}));
    unsigned int bits = 0;
    key->GetAttr<CKA_MODULUS_BITS>(bits);
    EXPECT_EQ(bits, 1024u);
    EXPECT_EQ(Fid(key), 0x8000u);
}

// The card takes D at the modulus length; the object keeps a padded D, and a
// longer D whose extra bytes are zeros as it came.
TEST(ImportKeyHard, RsaPrivateExponentIsWrittenAtTheModulusLength)
{
    // Three lengths around the 128-byte modulus: 127 bytes is padded with one zero and kept
    // padded; 128 is unchanged; 129 with a leading zero is written as 128 bytes, but the object
    // keeps the 129 bytes it was given.
    const Bytes d127 = Pattern(127, 0x9A);
    Bytes d128 = d127;
    d128.insert(d128.begin(), 0);
    Bytes d129 = d128;
    d129.insert(d129.begin(), 0);
    struct Case {
        Bytes given, written, kept;
    } cases[] = {{d127, d128, d128}, {d128, d128, d128}, {d129, d128, d129}};
    for (const Case& c : cases) {
        RecordingToken token;
        IObjPtr key = Make(CKO_PRIVATE_KEY, CKK_RSA, {{CKA_MODULUS, kN}, {CKA_PRIVATE_EXPONENT, c.given}});
        ASSERT_TRUE(key);
        ASSERT_EQ(Import(token, key), CKR_OK) << c.given.size();
        EXPECT_EQ(token.log, (std::vector<std::string>{"alloc", "rsaref 0000 A020 1024",
                                                       "rsaprv A020 " + Hex(kN) + " " + Hex(c.written) + " "}));
        Bytes kept;
        key->GetAttr<CKA_PRIVATE_EXPONENT>(kept);
        EXPECT_EQ(kept, c.kept) << c.given.size();
        EXPECT_EQ(Fid(key), 0xA020u);
    }
}

TEST(ImportKeyHard, EcPublicKeyInEachFormWritesTheBareCoordinates)
{
    const Bytes xy = Pattern(64, 0x31);
    Bytes point = xy;
    point.insert(point.begin(), 0x04);
    Bytes der = point;
    der.insert(der.begin(), {0x04, 0x41});
    // der is 04 41 followed by the 65-byte point (0x41 = 65), point is 04 followed by the 64
    // coordinate bytes, and xy is bare. Each form must reach the card as the same 64 bytes under a
    // 256-bit reference.
    for (const Bytes& form : {der, point, xy}) {
        RecordingToken token;
        IObjPtr key = Make(CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_POINT, form}});
        ASSERT_TRUE(key);
        ASSERT_EQ(Import(token, key), CKR_OK) << form.size();
        EXPECT_EQ(token.log, (std::vector<std::string>{"alloc", "ecref 8000 0000 256", "ecpub 8000 " + Hex(xy)}));
        EXPECT_EQ(Fid(key), 0x8000u);
    }
}

// The card takes a scalar at exactly its curve's size: any shorter one (tools strip
// leading zeros: one key in 256 loses a byte, one in 65536 two) is padded, zeros in
// front of a longer one go, and the object keeps what the card holds. A value that is
// no private key of the curve (0, the order or more, longer than the curve, a curve the
// card does not know) is refused before any card command. The orders are the curves'
// published ones, which python3-cryptography also refuses as keys.
TEST(ImportKeyHard, EcScalarIsPaddedToItsCurveAndMustBeBelowTheOrder)
{
    const Bytes p256 = FromHex("06082A8648CE3D030107"), p192 = FromHex("06082A8648CE3D030101");
    const std::string n256 = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
    const std::string n192 = "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831";
    // P-256 takes 32 bytes and P-192 24. d30 is two bytes short of 32 and d22 two bytes short of
    // 24, so each gets "0000" in front. "the order less one" replaces the final 1 of n256 with 0.
    const std::string d32 = Hex(Pattern(32, 0x21)), d30 = Hex(Pattern(30, 0x21)), d22 = Hex(Pattern(22, 0x21));
    const std::string zeros32(64, '0');
    // An empty written means refused. "the scalar 1" is expected as 31 zero bytes followed by 01.
    struct Case {
        const char* name;
        Bytes params;
        std::string given;
        std::string written;  // empty: refused
    } cases[] = {
        {"full length", p256, d32, d32},
        {"one byte short", p256, d32.substr(2), "00" + d32.substr(2)},
        {"two bytes short", p256, d30, "0000" + d30},
        {"the scalar 1", p256, "01", zeros32.substr(2) + "01"},
        {"zeros in front", p256, "0000" + d32, d32},
        {"the order less one", p256, n256.substr(0, 63) + "0", n256.substr(0, 63) + "0"},
        {"no parameters: the card's P-256", {}, d30, "0000" + d30},
        {"P-192 full length", p192, d32.substr(0, 48), d32.substr(0, 48)},
        {"P-192 short", p192, d22, "0000" + d22},
        {"zero", p256, zeros32, ""},
        {"empty", p256, "", ""},
        {"the order", p256, n256, ""},
        {"all ones", p256, std::string(64, 'F'), ""},
        {"longer than the curve", p256, "01" + d32, ""},
        {"P-192 order", p192, n192, ""},
        {"P-192 longer than the curve", p192, "01" + d32.substr(0, 48), ""},
        {"P-384", FromHex("06052B81040022"), d32, ""},
    };
    for (const Case& c : cases) {
        RecordingToken token;
        std::vector<Attr> attrs{{CKA_VALUE, FromHex(c.given)}};
        // Leaving out CKA_EC_PARAMS entirely, rather than sending an empty value, is what selects
        // the card's P-256 default case.
        if (!c.params.empty()) attrs.push_back({CKA_EC_PARAMS, c.params});
        IObjPtr key = Make(CKO_PRIVATE_KEY, CKK_EC, attrs);
        ASSERT_TRUE(key) << c.name;
        const CK_RV rv = Import(token, key);
        Bytes kept;
        key->GetAttr<CKA_VALUE>(kept);
        // A refusal must come before "alloc": nothing is logged and no file identifier is set on
        // the object.
        if (c.written.empty()) {
            EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << c.name;
            EXPECT_TRUE(token.log.empty()) << c.name;
            EXPECT_FALSE(key->AttrExist(CKA_VENDOR_KEY_FID)) << c.name;
            continue;
        }
        ASSERT_EQ(rv, CKR_OK) << c.name;
        EXPECT_EQ(token.log, (std::vector<std::string>{"alloc", "ecref 0000 A020 256", "ecprv A020 " + c.written}))
            << c.name;
        // The object's CKA_VALUE is rewritten to exactly the bytes the card received, padding
        // included.
        EXPECT_EQ(Hex(kept), c.written) << c.name;
        EXPECT_EQ(Fid(key), 0xA020u) << c.name;
    }
}

TEST(ImportKeyHard, SecretKeysGoToTheirSlotsAndOtherTypesGetNoFile)
{
    const Bytes aes = Pattern(16, 0x55);
    RecordingToken token;
    IObjPtr key = Make(CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE, aes}});
    ASSERT_TRUE(key);
    ASSERT_EQ(Import(token, key), CKR_OK);
    // The 16-byte AES key gets identifier 0x0511 and is written to slot 17, that is 0x11.
    EXPECT_EQ(token.log, (std::vector<std::string>{"alloc", "update 17 " + Hex(aes)}));
    EXPECT_EQ(Fid(key), 0x0511u);

    RecordingToken plain;
    IObjPtr generic = Make(CKO_SECRET_KEY, CKK_GENERIC_SECRET, {{CKA_VALUE, aes}});
    ASSERT_TRUE(generic);
    // A generic secret succeeds without allocating or writing anything, and gets no identifier.
    ASSERT_EQ(Import(plain, generic), CKR_OK);
    EXPECT_TRUE(plain.log.empty());
    EXPECT_FALSE(generic->AttrExist(CKA_VENDOR_KEY_FID));
}

// Key material the card cannot take is refused before anything is allocated
// or sent.
TEST(ImportKeyHard, BadKeyMaterialIsRefusedBeforeAnyCardCommand)
{
    // d129 is one byte longer than the 128-byte modulus. compressed starts with 02. longForm uses
    // the two-byte DER length 81 41 and is padded to 68 bytes. A bare 48-byte point is P-192 size,
    // but it is refused here.
    Bytes d129 = Pattern(129, 0x80);
    Bytes compressed = Pattern(33, 0x10);
    compressed[0] = 0x02;
    Bytes longForm = {0x04, 0x81, 0x41, 0x04};
    longForm.resize(68, 0x22);
    struct Case {
        const char* name;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        std::vector<Attr> attrs;
        CK_RV expected;
    } cases[] = {
        {"d longer than n",
         CKO_PRIVATE_KEY,
         CKK_RSA,
         {{CKA_MODULUS, kN}, {CKA_PRIVATE_EXPONENT, d129}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty n", CKO_PRIVATE_KEY, CKK_RSA, {{CKA_MODULUS, {}}, {CKA_PRIVATE_EXPONENT, d129}}, CKR_ARGUMENTS_BAD},
        {"short n",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS, Pattern(63, 1)}, {CKA_PUBLIC_EXPONENT, kE}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"long n",
         CKO_PRIVATE_KEY,
         CKK_RSA,
         {{CKA_MODULUS, Pattern(257, 1)}, {CKA_PRIVATE_EXPONENT, Pattern(257, 2)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"2-byte e",
         CKO_PUBLIC_KEY,
         CKK_RSA,
         {{CKA_MODULUS, kN}, {CKA_PUBLIC_EXPONENT, {1, 1}}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"compressed point", CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_POINT, compressed}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"long-form DER", CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_POINT, longForm}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"P-192 point", CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_POINT, Pattern(48, 3)}}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // Every refusal, including the CKR_ARGUMENTS_BAD for an empty modulus, must come before any
    // card command and leave no identifier.
    for (Case& c : cases) {
        RecordingToken token;
        IObjPtr key = Make(c.cls, c.type, c.attrs);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(Import(token, key), c.expected) << c.name;
        EXPECT_TRUE(token.log.empty()) << c.name;
        EXPECT_FALSE(key->AttrExist(CKA_VENDOR_KEY_FID)) << c.name;
    }
}

TEST(ImportKeyHard, RefusedWriteDeletesTheNewKeyFile)
{
    struct Case {
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        std::vector<Attr> attrs;
        std::string refuse, file;
    } cases[] = {
        {CKO_PRIVATE_KEY, CKK_RSA, {{CKA_MODULUS, kN}, {CKA_PRIVATE_EXPONENT, kN}}, "rsaprv", "A020"},
        {CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, kN}, {CKA_PUBLIC_EXPONENT, kE}}, "rsaref", "8000"},
        {CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_POINT, Pattern(64, 9)}}, "ecpub", "8000"},
        {CKO_PRIVATE_KEY, CKK_EC, {{CKA_VALUE, Pattern(32, 9)}}, "ecprv", "A020"},
    };
    // Refusing rsaref shows the allocated file 8000 is deleted even when its reference creation is
    // what failed, not only the key write.
    for (Case& c : cases) {
        RecordingToken token;
        token.refuse = c.refuse;
        IObjPtr key = Make(c.cls, c.type, c.attrs);
        ASSERT_TRUE(key);
        EXPECT_EQ(Import(token, key), CKR_DEVICE_ERROR) << c.refuse;
        EXPECT_EQ(token.log.back(), "delete " + c.file) << c.refuse;
        EXPECT_FALSE(key->AttrExist(CKA_VENDOR_KEY_FID)) << c.refuse;
    }
    // A secret key slot is not a file: its refusal is answered as it came.
    RecordingToken token;
    // No delete follows a refused slot update: the last log line is the refused update itself.
    token.refuse = "update";
    IObjPtr key = Make(CKO_SECRET_KEY, CKK_DES3, {{CKA_VALUE, Pattern(24, 4)}});
    ASSERT_TRUE(key);
    EXPECT_EQ(Import(token, key), CKR_DEVICE_ERROR);
    EXPECT_EQ(token.log.back().rfind("update", 0), 0u);
}

TEST(ImportKeyHard, InitTakesTokenKeysOfTheImportMechanismOnly)
{
    RecordingToken token;
    ImportKeyHard alg(&token);
    CK_MECHANISM import{kImportKeyMechanism, nullptr, 0};
    CK_MECHANISM other{CKM_RSA_PKCS, nullptr, 0};
    IObjPtr key = Make(CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE, Pattern(16, 1)}});
    IObjPtr sessionKey = Make(CKO_SECRET_KEY, CKK_AES, {{CKA_VALUE, Pattern(16, 1)}}, false);
    // Null arguments are checked before the mechanism, and the mechanism before the key's token
    // flag. The session-key code and the function number are compared as raw values.
    EXPECT_EQ(alg.Init(nullptr, key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&import, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&other, key), CKR_MECHANISM_INVALID);
    EXPECT_EQ(alg.Init(&import, sessionKey), 0x10005u);
    EXPECT_EQ(alg.Init(&import, key), CKR_OK);
    EXPECT_EQ(alg.GetFunc(), 13u);
}

}  // namespace
}  // namespace qx
