// What C_SetAttributeValue may change, through the built module against the
// emulated token (this binary runs under "zarq-emu run"): for every class and
// key type, the attributes fixed when the object was made stay as they are and
// the others change, from a session nobody logged in to as from a logged-in
// one; a key's wrap, unwrap and derive templates are among the fixed ones; a
// type the standard does not define is unknown to a change as to a read; an
// EC public key that names no curve or no point is never made.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Types = std::vector<CK_ATTRIBUTE_TYPE>;
using harness::Hex;
using harness::kP256;
using harness::kUserPin;
using harness::Template;
using harness::ToHex;
using namespace harness::testkey;

// Module function list shared by every test; SetUpTestSuite loads it once.
CK_FUNCTION_LIST_PTR p11 = nullptr;

// A point of P-256 (its generator) in its DER form.
const Bytes kEcPoint =
    Hex("0441046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE3357"
        "6B315ECECBB6406837BF51F5");

// Boolean attributes: Another proposes the opposite value for these.
const std::set<CK_ATTRIBUTE_TYPE> kFlags = {CKA_TOKEN,
                                            CKA_PRIVATE,
                                            CKA_MODIFIABLE,
                                            CKA_COPYABLE,
                                            CKA_DESTROYABLE,
                                            CKA_LOCAL,
                                            CKA_TRUSTED,
                                            CKA_SENSITIVE,
                                            CKA_EXTRACTABLE,
                                            CKA_ALWAYS_SENSITIVE,
                                            CKA_NEVER_EXTRACTABLE,
                                            CKA_DERIVE,
                                            CKA_ENCRYPT,
                                            CKA_DECRYPT,
                                            CKA_SIGN,
                                            CKA_SIGN_RECOVER,
                                            CKA_VERIFY,
                                            CKA_VERIFY_RECOVER,
                                            CKA_WRAP,
                                            CKA_UNWRAP};
// CK_ULONG-valued attributes: Another proposes the held value plus one.
const std::set<CK_ATTRIBUTE_TYPE> kUlongs = {
    CKA_CLASS,        CKA_KEY_TYPE,   CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY,
    CKA_MODULUS_BITS, CKA_VALUE_BITS, CKA_VALUE_LEN,        CKA_KEY_GEN_MECHANISM};

// Native-endian bytes of v, the form a CK_ULONG attribute value takes.
Bytes UlongBytes(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A well-formed value other than the one the object holds (for the one-way
// flags, the way they may go).
Bytes Another(CK_ATTRIBUTE_TYPE type, const Bytes& now)
{
    // CKA_SENSITIVE may only go to true and CKA_EXTRACTABLE only to false, so these values are
    // returned even when the object already holds them. The change to an open one must then still
    // succeed and read back the same.
    if (type == CKA_SENSITIVE) return {1};
    if (type == CKA_EXTRACTABLE) return {0};
    // Any other flag: empty or zero gives 1, anything else gives 0.
    if (kFlags.count(type) != 0) return {uint8_t(now.empty() || now[0] == 0 ? 1 : 0)};
    if (kUlongs.count(type) != 0) {
        // Reads at most sizeof(CK_ULONG) bytes into a zeroed value, so CKO_PUBLIC_KEY (2) proposes
        // 3.
        CK_ULONG v = 0;
        if (!now.empty()) std::memcpy(&v, now.data(), std::min(now.size(), sizeof v));
        return UlongBytes(v + 1);
    }
    // Other values: an empty one becomes "x"; otherwise the low bit of the last byte flips, so the
    // label "c" (0x63) becomes "b" (0x62).
    if (now.empty()) return {'x'};
    Bytes other = now;
    other.back() ^= 1;
    return other;
}

// Attributes by class as the standard's tables mark them: fixed once made, or
// open to change.
const Types kStorageFixed = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_COPYABLE, CKA_DESTROYABLE};
// Takes a by value and returns it with b appended; both are left unchanged for the caller.
Types Join(Types a, const Types& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Each class's fixed list extends kStorageFixed and each open list extends kKeyOpen. The rows in
// the first test add each key type's value attributes to the fixed list.
const Types kKeyFixed = Join(kStorageFixed, {CKA_KEY_TYPE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM});
const Types kKeyOpen = {CKA_LABEL, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE};
const Types kPublicFixed = Join(kKeyFixed, {CKA_TRUSTED});
const Types kPublicOpen = Join(kKeyOpen, {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP});
const Types kPrivateFixed = Join(kKeyFixed, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
const Types kPrivateOpen =
    Join(kKeyOpen, {CKA_SUBJECT, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_SENSITIVE, CKA_EXTRACTABLE});
const Types kSecretFixed = Join(kKeyFixed, {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_TRUSTED, CKA_VALUE});
const Types kSecretOpen = Join(
    kKeyOpen, {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_SENSITIVE, CKA_EXTRACTABLE});
// Value attributes per key type, which the rows add to the class's fixed list.
const Types kRsaPublic = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS};
const Types kRsaPrivate = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                           CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
const Types kEcPublic = {CKA_EC_PARAMS, CKA_EC_POINT};
const Types kEcPrivate = {CKA_EC_PARAMS, CKA_VALUE};
const Types kDhPublic = {CKA_PRIME, CKA_BASE, CKA_VALUE};
const Types kDhPrivate = {CKA_PRIME, CKA_BASE, CKA_VALUE, CKA_VALUE_BITS};

// Each test gets one read-write serial session on slot 1, logged in as user. Every handle in made_
// is destroyed in TearDown.
class AttributeChangesEmu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        p11 = harness::LoadModule(&error);
        ASSERT_NE(p11, nullptr) << error;
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }

    void SetUp() override
    {
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
        ASSERT_EQ(LogIn(), CKR_OK);
    }
    void TearDown() override
    {
        // A test may end logged out, so the user logs in again before its objects are destroyed.
        LogIn();
        for (CK_OBJECT_HANDLE h : made_) EXPECT_EQ(p11->C_DestroyObject(s_, h), CKR_OK);
        p11->C_CloseAllSessions(1);
    }

    CK_RV LogIn()
    {
        const CK_RV rv = p11->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                      std::strlen(kUserPin));
        // An already logged-in user counts as success, so LogIn may be called from either state.
        return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
    }

    CK_OBJECT_HANDLE Create(const Template& t)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
        // Only a nonzero handle is recorded; a failed create reports through EXPECT_EQ and returns
        // 0.
        if (h != 0) made_.push_back(h);
        return h;
    }
    // A token pair made on the card; the private key public too, so that a
    // session nobody logged in to reaches it.
    void Generate(CK_MECHANISM_TYPE mechanism, Template& pub, Template& prv, CK_OBJECT_HANDLE* hPub,
                  CK_OBJECT_HANDLE* hPrv)
    {
        // Both templates are changed in place. If generation fails, the ASSERT returns from this
        // helper only, before any handle is recorded.
        pub.Flag(CKA_TOKEN, true);
        prv.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, false);
        CK_MECHANISM m{mechanism, nullptr, 0};
        ASSERT_EQ(p11->C_GenerateKeyPair(s_, &m, pub.data(), pub.size(), prv.data(), prv.size(), hPub, hPrv), CKR_OK);
        made_.push_back(*hPub);
        made_.push_back(*hPrv);
    }
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) { return harness::AttributeValue(p11, s_, h, type); }

    // Sets each attribute to another value from the session as it now is;
    // fixed ones must be refused and stay, open ones change.
    void SetEach(const char* session, const char* object, CK_OBJECT_HANDLE h, const Types& types, bool open)
    {
        // For each type: read the value, propose Another, expect CKR_OK or
        // CKR_ATTRIBUTE_READ_ONLY, then read it again. The new value must be there for an open
        // type and the old one for a fixed type. Comparing hex strings keeps failures readable.
        for (CK_ATTRIBUTE_TYPE type : types) {
            char name[24];
            // 24 bytes hold "0x", up to 16 hex digits and the NUL.
            std::snprintf(name, sizeof name, "0x%lx", type);
            SCOPED_TRACE(std::string(session) + ", " + object + ", attribute " + name);
            const Bytes before = Attr(h, type);
            Bytes value = Another(type, before);
            CK_ATTRIBUTE change{type, value.data(), value.size()};
            EXPECT_EQ(p11->C_SetAttributeValue(s_, h, &change, 1), open ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY);
            EXPECT_EQ(ToHex(Attr(h, type)), ToHex(open ? value : before));
        }
    }

    CK_SESSION_HANDLE s_ = 0;
    std::vector<CK_OBJECT_HANDLE> made_;
};

// A template attribute's value as an application writes it: the bytes of its
// CK_ATTRIBUTE array.
Bytes ArrayBytes(const std::vector<CK_ATTRIBUTE>& entries)
{
    // The raw memory of the entries, pValue pointers included. The values they point at must stay
    // alive while the module reads them.
    const auto* p = reinterpret_cast<const uint8_t*>(entries.data());
    return Bytes(p, p + entries.size() * sizeof(CK_ATTRIBUTE));
}

std::string Python(const std::string& code)
{
    // Runs python3 -c under the foreign client environment and expects exit code 0. The text comes
    // back with trailing newlines stripped.
    harness::Output out = harness::RunToEnd({"/usr/bin/python3", "-c", code}, harness::ForeignClientEnv(), true);
    EXPECT_EQ(out.exit, 0) << out.text;
    while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
    return out.text;
}

TEST_F(AttributeChangesEmu, EachClassKeepsWhatItWasMadeWithWhoeverAsksAndChangesTheRest)
{
    CK_OBJECT_HANDLE rsaPub = 0, rsaPrv = 0, ecPub = 0, ecPrv = 0, dhPub = 0, dhPrv = 0;
    Template rsaPubT, rsaPrvT, ecPubT, ecPrvT, dhPubT, dhPrvT;
    // RSA 1024 pair with a signing private key, EC pair on P-256, and DH pair with base 2 whose
    // private key can derive.
    rsaPubT.Ulong(CKA_MODULUS_BITS, 1024);
    rsaPrvT.Flag(CKA_SIGN, true);
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsaPubT, rsaPrvT, &rsaPub, &rsaPrv);
    ecPubT.Value(CKA_EC_PARAMS, kP256);
    ecPrvT.Flag(CKA_SIGN, true);
    Generate(CKM_EC_KEY_PAIR_GEN, ecPubT, ecPrvT, &ecPub, &ecPrv);
    dhPubT.Value(CKA_PRIME, harness::kDhPrime).Value(CKA_BASE, Bytes{2});
    dhPrvT.Flag(CKA_DERIVE, true);
    Generate(CKM_DH_PKCS_KEY_PAIR_GEN, dhPubT, dhPrvT, &dhPub, &dhPrv);

    // importedPub and hmac set no CKA_TOKEN, so they are session objects; the other created
    // objects are token objects.
    Template importedPub, importedEc, aes, hmac, data, cert;
    importedPub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Value(CKA_MODULUS, kN);
    importedPub.Value(CKA_PUBLIC_EXPONENT, kE);
    importedEc.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Flag(CKA_TOKEN, true);
    importedEc.Value(CKA_EC_PARAMS, kP256).Value(CKA_EC_POINT, kEcPoint);
    aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 0x11));
    aes.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, false);
    hmac.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Value(CKA_VALUE, Bytes(20, 0x22));
    hmac.Flag(CKA_PRIVATE, false);
    data.Ulong(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Value(CKA_VALUE, {'d'}).Value(CKA_APPLICATION, {'a'});
    // A fresh EC key and certificate on each run, with fixed dates. The script prints hex, which
    // Hex turns back into DER.
    const Bytes certificate =
        Hex(Python("import datetime\n"
                   "from cryptography import x509\n"
                   "from cryptography.x509.oid import NameOID\n"
                   "from cryptography.hazmat.primitives import hashes, serialization\n"
                   "from cryptography.hazmat.primitives.asymmetric import ec\n"
                   "k = ec.generate_private_key(ec.SECP256R1())\n"
                   "n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'attribute changes')])\n"
                   "t = datetime.datetime(2024, 1, 1)\n"
                   "c = x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())\\\n"
                   "    .serial_number(7).not_valid_before(t).not_valid_after(t + datetime.timedelta(days=30))\\\n"
                   "    .sign(k, hashes.SHA256())\n"
                   "print(c.public_bytes(serialization.Encoding.DER).hex())"));
    ASSERT_FALSE(certificate.empty());
    cert.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Flag(CKA_TOKEN, true);
    cert.Value(CKA_VALUE, certificate).Value(CKA_SUBJECT, {0x30, 0}).Value(CKA_LABEL, {'c'});

    // One row per object: the attributes that must be refused, and the ones that must change.
    const struct {
        const char* name;
        CK_OBJECT_HANDLE object;
        Types fixed, open;
    } rows[] = {
        {"generated RSA public key", rsaPub, Join(kPublicFixed, kRsaPublic), kPublicOpen},
        {"generated RSA private key", rsaPrv, Join(kPrivateFixed, kRsaPrivate), kPrivateOpen},
        {"generated EC public key", ecPub, Join(kPublicFixed, kEcPublic), kPublicOpen},
        {"generated EC private key", ecPrv, Join(kPrivateFixed, kEcPrivate), kPrivateOpen},
        {"generated DH public key", dhPub, Join(kPublicFixed, kDhPublic), kPublicOpen},
        {"generated DH private key", dhPrv, Join(kPrivateFixed, kDhPrivate), kPrivateOpen},
        {"created RSA public session key", Create(importedPub), Join(kPublicFixed, kRsaPublic), kPublicOpen},
        {"created EC public key", Create(importedEc), Join(kPublicFixed, kEcPublic), kPublicOpen},
        {"AES key", Create(aes), Join(kSecretFixed, {CKA_VALUE_LEN}), kSecretOpen},
        {"generic secret session key", Create(hmac), Join(kSecretFixed, {CKA_VALUE_LEN}), kSecretOpen},
        {"data object", Create(data), kStorageFixed, {CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE}},
        {"certificate",
         Create(cert),
         Join(kStorageFixed, {CKA_LABEL, CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_TRUSTED, CKA_SUBJECT,
                              CKA_VALUE, CKA_START_DATE, CKA_END_DATE}),
         {CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER}},
    };
    // The fixed ones first, while every value can still be read.
    for (const bool open : {false, true}) {
        // Each pass runs first with nobody logged in, then with the user logged in. Every object
        // is reachable from both because Generate made the private keys public.
        ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
        for (const auto& r : rows) SetEach("nobody logged in", r.name, r.object, open ? r.open : r.fixed, open);
        ASSERT_EQ(LogIn(), CKR_OK);
        for (const auto& r : rows) SetEach("user logged in", r.name, r.object, open ? r.open : r.fixed, open);
    }
}

// The templates a key was made with are the policy its owner gave it: no
// session changes or clears one, logged in or not, and each reads back as it
// was. A type the standard does not define and the object does not hold is
// unknown to a change as to a read; one of this module's own that a key holds
// stays read-only.
TEST_F(AttributeChangesEmu, KeysKeepTheTemplatesTheyWereMadeWithAndUndefinedTypesAreUnknown)
{
    // des3Policy is a one-entry template admitting only DES3 keys. aesPolicy is offered as a
    // widening and noPolicy, being empty, as a clearing.
    CK_ULONG des3Type = CKK_DES3, aesType = CKK_AES;
    const Bytes des3Policy = ArrayBytes({{CKA_KEY_TYPE, &des3Type, sizeof des3Type}});
    const Bytes aesPolicy = ArrayBytes({{CKA_KEY_TYPE, &aesType, sizeof aesType}});
    const Bytes noPolicy;
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    Template pubT, prvT, secretT, dataT;
    // The public key carries a wrap template, the private key unwrap and derive templates, and the
    // secret key all three.
    pubT.Ulong(CKA_MODULUS_BITS, 1024).Value(CKA_WRAP_TEMPLATE, des3Policy);
    prvT.Flag(CKA_UNWRAP, true).Value(CKA_UNWRAP_TEMPLATE, des3Policy).Value(CKA_DERIVE_TEMPLATE, des3Policy);
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pubT, prvT, &pub, &prv);
    secretT.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 0x33));
    secretT.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, false);
    for (CK_ATTRIBUTE_TYPE type : {CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE})
        secretT.Value(type, des3Policy);
    const CK_OBJECT_HANDLE secret = Create(secretT);
    dataT.Ulong(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Value(CKA_VALUE, {'d'}).Value(CKA_LABEL, {'u'});
    const CK_OBJECT_HANDLE data = Create(dataT);

    // The key type a template admits, read into the application's own entry.
    auto admitted = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        // Starts as CK_UNAVAILABLE_INFORMATION, so a template left unwritten never matches
        // CKK_DES3.
        CK_ULONG keyType = CK_UNAVAILABLE_INFORMATION;
        CK_ATTRIBUTE entry{CKA_KEY_TYPE, &keyType, sizeof keyType};
        CK_ATTRIBUTE read{type, &entry, sizeof entry};
        EXPECT_EQ(p11->C_GetAttributeValue(s_, h, &read, 1), CKR_OK);
        // The key type counts only when the module wrote exactly one entry and a CK_ULONG-sized
        // value into it.
        return read.ulValueLen == sizeof entry && entry.ulValueLen == sizeof keyType ? keyType
                                                                                     : CK_UNAVAILABLE_INFORMATION;
    };
    const struct {
        const char* name;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
    } policies[] = {
        {"public key, wrap", pub, CKA_WRAP_TEMPLATE},        {"private key, unwrap", prv, CKA_UNWRAP_TEMPLATE},
        {"private key, derive", prv, CKA_DERIVE_TEMPLATE},   {"secret key, wrap", secret, CKA_WRAP_TEMPLATE},
        {"secret key, unwrap", secret, CKA_UNWRAP_TEMPLATE}, {"secret key, derive", secret, CKA_DERIVE_TEMPLATE},
    };
    // Read while still logged in; both passes check that the private key keeps this value.
    const Bytes keyFile = Attr(prv, CKA_VENDOR_KEY_FID);
    ASSERT_FALSE(keyFile.empty());
    for (const bool loggedIn : {false, true}) {
        // The first pass logs out and the second logs in.
        ASSERT_EQ(loggedIn ? LogIn() : p11->C_Logout(s_), CKR_OK);
        const std::string session = loggedIn ? "user logged in, " : "nobody logged in, ";
        for (const auto& p : policies) {
            for (const Bytes* value : {&aesPolicy, &noPolicy}) {
                SCOPED_TRACE(session + p.name + (value->empty() ? ", cleared" : ", widened"));
                // Clearing passes a null pointer with length 0.
                CK_ATTRIBUTE change{p.type, value->empty() ? nullptr : const_cast<uint8_t*>(value->data()),
                                    value->size()};
                EXPECT_EQ(p11->C_SetAttributeValue(s_, p.object, &change, 1), CKR_ATTRIBUTE_READ_ONLY);
                EXPECT_EQ(admitted(p.object, p.type), CKK_DES3);
            }
        }
        SCOPED_TRACE(session + "types outside the standard");
        Bytes own = {'x'};
        CK_ATTRIBUTE undefined{0x1234, own.data(), own.size()};
        EXPECT_EQ(p11->C_SetAttributeValue(s_, data, &undefined, 1), CKR_ATTRIBUTE_TYPE_INVALID);
        // A valid label next to the undefined type: the call fails with CKR_ATTRIBUTE_TYPE_INVALID
        // yet still fills the label. The 'x' in own is overwritten with 'u' (length 1), and the
        // undefined entry gets CK_UNAVAILABLE_INFORMATION.
        CK_ATTRIBUTE readBoth[] = {{CKA_LABEL, own.data(), own.size()}, {0x1234, nullptr, 0}};
        EXPECT_EQ(p11->C_GetAttributeValue(s_, data, readBoth, 2), CKR_ATTRIBUTE_TYPE_INVALID);
        EXPECT_EQ(readBoth[0].ulValueLen, 1u);
        EXPECT_EQ(own, Bytes{'u'});
        EXPECT_EQ(readBoth[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        Bytes otherFile = keyFile;
        // Flipping the low bit of the first byte gives another well-formed file id to propose.
        otherFile[0] ^= 1;
        CK_ATTRIBUTE moveKey{CKA_VENDOR_KEY_FID, otherFile.data(), otherFile.size()};
        EXPECT_EQ(p11->C_SetAttributeValue(s_, prv, &moveKey, 1), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Attr(prv, CKA_VENDOR_KEY_FID), keyFile);
    }
}

TEST_F(AttributeChangesEmu, EcPublicKeyWithoutItsCurveOrPointIsIncompleteWhenCreatedOrUnwrapped)
{
    // FindAll counts objects with this label before and after each attempt, so an object made
    // despite the error would show.
    const Bytes label = {'n', 'o', '-', 'c', 'u', 'r', 'v', 'e'};
    auto ecPublic = [&](bool params, bool point) {
        Template t;
        t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Value(CKA_LABEL, label);
        if (params) t.Value(CKA_EC_PARAMS, kP256);
        if (point) t.Value(CKA_EC_POINT, kEcPoint);
        return t;
    };
    auto found = [&] {
        Template byLabel;
        byLabel.Value(CKA_LABEL, label);
        return harness::FindAll(p11, s_, byLabel.data(), byLabel.size()).size();
    };
    for (const bool token : {false, true}) {
        // The three incomplete combinations; the complete key made after them shows that the label
        // and the other attributes are accepted on their own.
        for (const auto& [params, point] : {std::pair{false, true}, {true, false}, {false, false}}) {
            SCOPED_TRACE(std::string(token ? "token" : "session") + (params ? " with" : " without") + " curve," +
                         (point ? " with" : " without") + " point");
            Template t = ecPublic(params, point);
            t.Flag(CKA_TOKEN, token);
            // Counted fresh each iteration, so keys made in earlier iterations do not affect the
            // check.
            const size_t before = found();
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(p11->C_CreateObject(s_, t.data(), t.size(), &h), CKR_TEMPLATE_INCOMPLETE);
            EXPECT_EQ(found(), before);
        }
        Template whole = ecPublic(true, true);
        whole.Flag(CKA_TOKEN, token);
        EXPECT_NE(Create(whole), 0u);
    }

    // Unwrapped, an EC public key would only ever get a CKA_VALUE.
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    Template pubT, prvT;
    pubT.Ulong(CKA_MODULUS_BITS, 1024);
    prvT.Flag(CKA_UNWRAP, true);
    Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pubT, prvT, &pub, &prv);
    Template secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 7));
    secret.Flag(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE aes = Create(secret);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    // A 1024-bit RSA modulus gives 1024 / 8 = 128 bytes of CKM_RSA_PKCS output.
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, pub, aes, wrapped.data(), &wrappedLength), CKR_OK);
    for (const bool token : {false, true}) {
        SCOPED_TRACE(token ? "token" : "session");
        // The curve is present but no point is; the unwrapped 16-byte AES value is all the key
        // would otherwise get.
        Template t = ecPublic(true, false);
        t.Flag(CKA_TOKEN, token);
        const size_t before = found();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_UnwrapKey(s_, &pkcs, prv, wrapped.data(), wrappedLength, t.data(), t.size(), &h),
                  CKR_TEMPLATE_INCOMPLETE);
        EXPECT_EQ(found(), before);
    }
}

}  // namespace
