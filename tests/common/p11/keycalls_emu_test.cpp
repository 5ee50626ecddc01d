// The key calls through the built module against the emulated token (this
// binary runs under "zarq-emu run"): secret keys and key pairs generated into
// card key files with their template and session rules, exhaustion of the key
// slots and of the file table with nothing left behind, a refused generation,
// wrapping checked by python3-cryptography, unwrapping with the card's private
// key, wrap templates as attribute arrays, Diffie-Hellman derivation against
// python3-cryptography, the access table of the key calls, templates naming a
// type twice in every call, and the base key's derive template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulator/card/key_store.h"
#include "emulator/card/state_codec.h"
#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The module's function list, shared by every helper and test. SetUpTestSuite fills it once, and
// TearDownTestSuite finalizes through it. The tests that reload the module call C_Finalize and
// C_Initialize on this same pointer rather than loading the library again.
CK_FUNCTION_LIST_PTR p11 = nullptr;
using harness::Hex;
using harness::kP256;
using harness::kSoPin;
using harness::kUserPin;
using harness::Template;
using harness::ToHex;

// Strips only trailing '\n' and ' ' characters, so a reply of "ok\n" compares equal to "ok".
// Carriage returns, tabs and leading blanks are kept, and an all-blank string becomes empty.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// python3-cryptography's answer to a script.
std::string Oracle(const std::string& code)
{
    // Runs the script with python3 -c in the foreign-client environment and waits for it to end. A
    // nonzero exit is recorded as a failure, but the trimmed output is still returned for the
    // caller's own comparison, so the Python error text shows up in the report.
    harness::Output out = harness::RunToEnd({"/usr/bin/python3", "-c", code}, harness::ForeignClientEnv(), true);
    EXPECT_EQ(out.exit, 0) << out.text;
    return Trim(out.text);
}

// DER-encoded curve parameters passed as CKA_EC_PARAMS. Pair generation is expected to succeed
// with the P-192 value. With the P-384 value it is expected to fail with CKR_ARGUMENTS_BAD, and no
// key file may be made.
const Bytes kP192 = Hex("06082A8648CE3D030101");
const Bytes kP384 = Hex("06052B81040022");

// Builds a CK_MECHANISM in the order {mechanism, pParameter, ulParameterLen}. The parameter
// pointer is stored as given, so the buffer it names must outlive every call that uses the
// mechanism, as peerValue does for the Diffie-Hellman derives.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG len = 0) { return {type, param, len}; }

// Fixture for every test below. There is one module load per suite. Each test gets a logged-in
// read-write session on slot 1, the set of token objects present at its start, and a temporary
// directory for saved card states.
class KeyCallsEmu : public ::testing::Test {
protected:
    // Load and C_Initialize run once for the suite, not per test. Each test opens and closes its
    // own sessions on the already initialized module.
    static void SetUpTestSuite()
    {
        std::string error;
        p11 = harness::LoadModule(&error);
        ASSERT_NE(p11, nullptr) << error;
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }

    // Each test starts logged in as the user on a read-write session, so token and private objects
    // can be made without further setup. baseline_ holds the token-object handles found at that
    // moment; NewTokenObjects counts against it and TearDown deletes everything outside it.
    void SetUp() override
    {
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
        ASSERT_EQ(LogIn(s_), CKR_OK);
        baseline_ = TokenObjects();
    }
    // Every test leaves the token as it found it.
    void TearDown() override
    {
        // Closing every session of slot 1 ends the user's login, and PKCS#11 destroys the session
        // objects the test made. Only token objects are left to remove, and that needs a fresh
        // logged-in session so private ones can be found.
        p11->C_CloseAllSessions(1);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        ASSERT_EQ(LogIn(s), CKR_OK);
        // Every token object whose handle is not in the baseline is destroyed, card key pairs
        // included. A failed destroy is recorded, but the loop goes on with the remaining handles.
        for (CK_OBJECT_HANDLE h : TokenObjects(s))
            if (baseline_.count(h) == 0) {
                EXPECT_EQ(p11->C_DestroyObject(s, h), CKR_OK);
            }
        p11->C_CloseAllSessions(1);
    }

    // Logs in with the type and PIN given, which default to the user and kUserPin. The length
    // comes from strlen, so no terminator is sent. The const_cast only matches C_Login's non-const
    // pointer parameter.
    static CK_RV LogIn(CK_SESSION_HANDLE s, CK_USER_TYPE type = CKU_USER, const char* pin = kUserPin)
    {
        return p11->C_Login(s, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    }

    // Session handle 0 selects s_. The search template holds only CKA_TOKEN=true, so private token
    // objects are included only while the session is logged in. Handles arrive in batches of 32
    // until C_FindObjects returns none or fails. The search is always finalized so the session can
    // start another one.
    std::set<CK_OBJECT_HANDLE> TokenObjects(CK_SESSION_HANDLE s = 0)
    {
        if (s == 0) s = s_;
        Template t;
        t.Flag(CKA_TOKEN, true);
        std::set<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(p11->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
        CK_OBJECT_HANDLE h[32];
        CK_ULONG n = 0;
        while (p11->C_FindObjects(s, h, 32, &n) == CKR_OK && n > 0) found.insert(h, h + n);
        p11->C_FindObjectsFinal(s);
        return found;
    }
    // Compares set sizes only, so it reports how many more token objects exist than at SetUp, not
    // which ones.
    size_t NewTokenObjects() { return TokenObjects().size() - baseline_.size(); }

    // Uses the two-call pattern: a first call with a null pValue learns the length, and a second
    // fills a buffer of that size. An empty result stands for a refused call (a sensitive value,
    // an invalid handle), an unavailable attribute, or a zero-length value. Callers cannot tell
    // these apart.
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE s = 0)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11->C_GetAttributeValue(s != 0 ? s : s_, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(p11->C_GetAttributeValue(s != 0 ? s : s_, h, &a, 1), CKR_OK);
        return v;
    }
    // A CK_ULONG or 4-byte attribute, little-endian as this machine stores it.
    CK_ULONG Number(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes v = Attr(h, type);
        // Bytes are folded from the last to the first. So {0x11, 0x05, 0, 0, 0, 0, 0, 0} yields
        // 0x0511, and a one-byte CK_BBOOL yields 0 or 1. An empty attribute yields 0.
        CK_ULONG n = 0;
        for (size_t i = v.size(); i-- > 0;) n = (n << 8) | v[i];
        return n;
    }

    // A wrap or unwrap template read back as an application reads one: the
    // array's length, then its entries' types and lengths, then their values.
    std::map<CK_ATTRIBUTE_TYPE, Bytes> TemplateAttr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        std::map<CK_ATTRIBUTE_TYPE, Bytes> read;
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
        // The first call reports the array's byte length. With 8-byte CK_ULONG and pointers, a
        // CK_ATTRIBUTE is 24 bytes, so a two-entry template reads as 48. A length that is
        // unavailable or not a whole number of entries yields an empty map, the same as a key
        // without the attribute.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen % sizeof(CK_ATTRIBUTE) != 0) return read;
        std::vector<CK_ATTRIBUTE> entries(a.ulValueLen / sizeof(CK_ATTRIBUTE), CK_ATTRIBUTE{0, nullptr, 0});
        a.pValue = entries.data();
        // The entries now carry null pValue, so this second call fills in only each entry's type
        // and value length.
        EXPECT_EQ(p11->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
        std::vector<Bytes> values;
        values.reserve(entries.size());
        // Each entry gets a buffer of the length just reported, and the third call copies the
        // values into those buffers.
        for (CK_ATTRIBUTE& e : entries) {
            values.emplace_back(e.ulValueLen);
            e.pValue = values.back().data();
        }
        EXPECT_EQ(p11->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
        // The map pairs each type with its bytes. A type listed twice in the array keeps only its
        // last value.
        for (size_t i = 0; i < entries.size(); ++i) read[entries[i].type] = values[i];
        return read;
    }

    // Thin wrappers over C_GenerateKey and C_GenerateKeyPair that pass the Template's entries and
    // count with a parameterless mechanism. Session 0 selects s_, so tests pass another session
    // only to check session rules.
    CK_RV GenerateKey(CK_MECHANISM_TYPE mechanism, const Template& t, CK_OBJECT_HANDLE* h, CK_SESSION_HANDLE s = 0)
    {
        CK_MECHANISM m = Mech(mechanism);
        return p11->C_GenerateKey(s != 0 ? s : s_, &m, t.data(), t.size(), h);
    }
    CK_RV GeneratePair(CK_MECHANISM_TYPE mechanism, const Template& pub, const Template& prv, CK_OBJECT_HANDLE* hPub,
                       CK_OBJECT_HANDLE* hPrv, CK_SESSION_HANDLE s = 0)
    {
        CK_MECHANISM m = Mech(mechanism);
        return p11->C_GenerateKeyPair(s != 0 ? s : s_, &m, pub.data(), pub.size(), prv.data(), prv.size(), hPub, hPrv);
    }
    // Expects success but does not stop the test. When creation fails it returns 0, and the caller
    // goes on with that handle.
    CK_OBJECT_HANDLE Create(const Template& t)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
        return h;
    }

    // Every file of the card's saved state.
    void WalkCard(const std::function<void(const zemu::FileNode&)>& visit)
    {
        // The emulator's control channel saves the whole card to a file in the fixture's
        // directory. A reply beginning with "error" fails the expectation. The file is decoded
        // with the emulator's own codec, and the walk visits the master file and then each child's
        // subtree, depth first.
        const std::string file = tmp_ / "card.state";
        EXPECT_EQ(Trim(harness::Emulator::Current().Control("save " + file)).rfind("error", 0), std::string::npos);
        const std::string raw = harness::ReadFile(file);
        zemu::PersistentState state;
        // A failed decode leaves WalkCard without visiting anything, so CardKeyFiles and
        // CardSecretKey then return an empty set or value.
        ASSERT_TRUE(zemu::DecodeCardState(zemu::Bytes(raw.begin(), raw.end()), &state) && state.mf);
        std::function<void(const zemu::FileNode&)> walk = [&](const zemu::FileNode& node) {
            visit(node);
            for (const auto& child : node.children) walk(*child);
        };
        walk(*state.mf);
    }
    // The card's key files (public 8xxx, private Axxx).
    std::set<uint16_t> CardKeyFiles()
    {
        std::set<uint16_t> fids;
        WalkCard([&](const zemu::FileNode& node) {
            // The masks take 0x8000–0x9FFF as public key files and 0xA000–0xAFFF as private ones.
            // For example, 0x8020 & 0xE000 is 0x8000 and 0xA040 & 0xF000 is 0xA000, while 0xB000
            // matches neither test.
            if ((node.fid & 0xE000) == 0x8000 || (node.fid & 0xF000) == 0xA000) fids.insert(node.fid);
        });
        return fids;
    }
    // The value the card holds in a secret key slot (empty when none).
    Bytes CardSecretKey(uint8_t id)
    {
        Bytes value;
        WalkCard([&](const zemu::FileNode& node) {
            // Only files carrying the secret-key extension are decoded. The tests pass the low
            // byte of a key's FID as the id, e.g. 0x11 for FID 0x0511. If several entries share
            // the id, the last one visited wins.
            if (node.ext.count(zemu::kExtSecretKeys) == 0) return;
            for (const zemu::SecretKeyEntry& key : zemu::LoadSecretKeys(node))
                if (key.id == id) value.assign(key.value.begin(), key.value.end());
        });
        return value;
    }

    // Replaced when a test reloads the module, so helpers that default to it follow the new
    // session.
    CK_SESSION_HANDLE s_ = 0;
    // Token-object handles present when SetUp ran; TearDown destroys whatever token object is not
    // among them.
    std::set<CK_OBJECT_HANDLE> baseline_;
    // Holds the card.state files WalkCard writes; each test gets its own directory.
    harness::TempDir tmp_{"qx_keycalls"};
};

// A token secret-key template. A length of 0 leaves CKA_VALUE_LEN out so the mechanism's own size
// applies: 16 bytes for AES, 8 for DES and 24 for DES3 in the cases below.
Template TokenSecret(CK_ULONG length = 0)
{
    Template t;
    t.Flag(CKA_TOKEN, true);
    if (length != 0) t.Ulong(CKA_VALUE_LEN, length);
    return t;
}

// The public half of an RSA pair, with a modulus size and the encrypt, verify and wrap uses. No
// CKA_PUBLIC_EXPONENT is given, so the exponent is the generator's choice; the tests expect
// 010001. RsaPrivateTemplate gives the matching decrypt, sign and unwrap uses.
Template RsaPublicTemplate(CK_ULONG bits, bool token)
{
    Template t;
    t.Flag(CKA_TOKEN, token).Ulong(CKA_MODULUS_BITS, bits).Flag(CKA_ENCRYPT, true).Flag(CKA_VERIFY, true);
    t.Flag(CKA_WRAP, true);
    return t;
}

Template RsaPrivateTemplate(bool token)
{
    Template t;
    t.Flag(CKA_TOKEN, token).Flag(CKA_DECRYPT, true).Flag(CKA_SIGN, true).Flag(CKA_UNWRAP, true);
    return t;
}

// A template attribute's value as an application writes it: the bytes of its
// CK_ATTRIBUTE array, whose entries point at the application's values.
Bytes ArrayBytes(const std::vector<CK_ATTRIBUTE>& entries)
{
    // Copies the entries' raw bytes, pointers included, not the values they point at. The
    // variables the entries name must therefore live until the call that passes these bytes
    // returns, which is why the tests keep them as locals of the test body. With 24-byte entries,
    // two entries give 48 bytes.
    const auto* p = reinterpret_cast<const uint8_t*>(entries.data());
    return Bytes(p, p + entries.size() * sizeof(CK_ATTRIBUTE));
}

Bytes UlongBytes(CK_ULONG value)
{
    // The native representation of a CK_ULONG, sizeof(CK_ULONG) bytes long. This is what
    // TemplateAttr reads back for a CKA_KEY_TYPE entry, so the expected maps compare byte for
    // byte.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof value);
}

TEST_F(KeyCallsEmu, AesTokenKeyIsDrawnIntoTheFirstCardSlotAndFoundAfterReload)
{
    // A 16-byte AES token key is expected in FID 0x0511, to read back as local and private, and to
    // have the same bytes in card slot 0x11 as its CKA_VALUE. CardSecretKey reads the slot by
    // saving and decoding the card, not through the module.
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(GenerateKey(CKM_AES_KEY_GEN, TokenSecret(16), &h), CKR_OK);
    EXPECT_EQ(Number(h, CKA_VENDOR_KEY_FID), 0x0511u);
    EXPECT_EQ(Number(h, CKA_VALUE_LEN), 16u);
    EXPECT_EQ(Number(h, CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(Attr(h, CKA_LOCAL), Bytes{1});
    EXPECT_EQ(Attr(h, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(CardSecretKey(0x11), Attr(h, CKA_VALUE));

    // A module loaded anew reads the key back from the token with its slot.
    p11->C_CloseAllSessions(1);
    // C_Finalize discards the module's sessions and handles. So s_ is reopened and logged in
    // again, and the key is located by search rather than by its old handle.
    p11->C_Finalize(nullptr);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
    ASSERT_EQ(LogIn(s_), CKR_OK);
    Template find;
    find.Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_TOKEN, true);
    ASSERT_EQ(p11->C_FindObjectsInit(s_, find.data(), find.size()), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(s_, found, 4, &n), CKR_OK);
    p11->C_FindObjectsFinal(s_);
    // Exactly one AES token key is expected, so the baseline must hold none, and its FID must be
    // unchanged after the reload.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(Number(found[0], CKA_VENDOR_KEY_FID), 0x0511u);
}

// What the generation classes and the session layer make of each template.
TEST_F(KeyCallsEmu, SecretKeyTemplatesAndSessionRules)
{
    // name labels the trace, rv is the expected result, and madeLength is the value size of a key
    // that was made.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG length;  // 0: no CKA_VALUE_LEN
        CK_RV rv;
        CK_ULONG madeLength;
    } cases[] = {
        {"DES of 7 bytes", CKM_DES_KEY_GEN, 7, CKR_TEMPLATE_INCONSISTENT, 0},
        {"DES", CKM_DES_KEY_GEN, 0, CKR_OK, 8},
        {"AES of 20 bytes", CKM_AES_KEY_GEN, 20, CKR_TEMPLATE_INCONSISTENT, 0},
        {"AES without length", CKM_AES_KEY_GEN, 0, CKR_OK, 16},
        {"AES of 32 bytes", CKM_AES_KEY_GEN, 32, CKR_OK, 32},
        {"DES3 of 8 bytes", CKM_DES3_KEY_GEN, 8, CKR_ARGUMENTS_BAD, 0},
        {"DES3 without length", CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
        {"a pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, 0, CKR_MECHANISM_INVALID, 0},
    };
    // Each key made is destroyed at once, so the ten slots of a kind never fill during the loop. A
    // refused template must leave the count of token objects as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = NewTokenObjects();
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(GenerateKey(c.mechanism, TokenSecret(c.length), &h), c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(NewTokenObjects(), before);
            continue;
        }
        EXPECT_EQ(Attr(h, CKA_VALUE).size(), c.madeLength);
        // Token secret keys live in the 0x05xx range: 0x0501–0x050A for DES and DES3, and
        // 0x0511–0x051A for AES, as the next test shows.
        EXPECT_EQ(Number(h, CKA_VENDOR_KEY_FID) & 0xFF00u, 0x0500u);
        EXPECT_EQ(p11->C_DestroyObject(s_, h), CKR_OK);
    }

    // A session key comes from the host class and is private by default in a
    // read-write session, public in a read-only one.
    CK_OBJECT_HANDLE h = 0;
    Template plain;
    plain.Ulong(CKA_VALUE_LEN, 24);
    ASSERT_EQ(GenerateKey(CKM_AES_KEY_GEN, plain, &h), CKR_OK);
    EXPECT_EQ(Attr(h, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Attr(h, CKA_VALUE).size(), 24u);
    // Either reading is accepted as "no card slot": an absent FID attribute or a FID of 0.
    EXPECT_TRUE(Attr(h, CKA_VENDOR_KEY_FID).empty() || Number(h, CKA_VENDOR_KEY_FID) == 0);

    CK_SESSION_HANDLE ro = 0, rwPublic = 0;
    // Logging out on s_ ends the user's login for every session of this application, so both new
    // sessions are public ones.
    p11->C_Logout(s_);
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rwPublic), CKR_OK);
    // Four cases by session and template. A token key in a read-only session is refused for the
    // session. An empty template in the public read-write session defaults to a private key and
    // needs the login. The same template in a read-only session defaults to public and succeeds.
    // An explicit CKA_PRIVATE false lets the read-write public session succeed too.
    EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, TokenSecret(), &h, ro), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, Template(), &h, rwPublic), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(GenerateKey(CKM_AES_KEY_GEN, Template(), &h, ro), CKR_OK);
    EXPECT_EQ(Attr(h, CKA_PRIVATE, ro), Bytes{0});
    Template open;
    open.Flag(CKA_PRIVATE, false);
    EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, open, &h, rwPublic), CKR_OK);
    // The login is restored on s_. The session keys made here go when TearDown closes all
    // sessions.
    ASSERT_EQ(LogIn(s_), CKR_OK);
}

TEST_F(KeyCallsEmu, TenKeysFillTheSlotsOfTheirKindAndTheEleventhLeavesNothing)
{
    // firstFid is the lowest FID the kind's ten keys must take.
    struct Kind {
        const char* name;
        std::vector<CK_MECHANISM_TYPE> mechanisms;  // ten keys, cycling through these
        CK_ULONG firstFid;
    } kinds[] = {{"AES", {CKM_AES_KEY_GEN}, 0x0511}, {"DES and DES3", {CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN}, 0x0501}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<CK_OBJECT_HANDLE> made;
        std::set<CK_ULONG> fids;
        // mechanisms[i % size] alternates DES and DES3 for the second kind, with DES at even i, so
        // both fill the same ten slots from 0x0501. AES alone fills ten from 0x0511.
        for (int i = 0; i < 10; ++i) {
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(GenerateKey(kind.mechanisms[i % kind.mechanisms.size()], TokenSecret(), &h), CKR_OK) << i;
            made.push_back(h);
            fids.insert(Number(h, CKA_VENDOR_KEY_FID));
        }
        // The set is sorted, so its first and last elements must be firstFid and firstFid + 9,
        // e.g. 0x0511 and 0x051A.
        EXPECT_EQ(*fids.begin(), kind.firstFid);
        EXPECT_EQ(*fids.rbegin(), kind.firstFid + 9);
        const size_t before = NewTokenObjects();
        CK_OBJECT_HANDLE h = 0;
        // The eleventh key of the kind must fail with CKR_FUNCTION_FAILED and leave no token
        // object behind.
        EXPECT_EQ(GenerateKey(kind.mechanisms.back(), TokenSecret(), &h), CKR_FUNCTION_FAILED);
        EXPECT_EQ(NewTokenObjects(), before);
        // Destroying the ten frees their slots before the next kind runs.
        for (CK_OBJECT_HANDLE m : made) EXPECT_EQ(p11->C_DestroyObject(s_, m), CKR_OK);
    }
}

TEST_F(KeyCallsEmu, RsaAndEcPairsAreMadeByTheCardInNewKeyFiles)
{
    const std::set<uint16_t> filesBefore = CardKeyFiles();
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    // The private template alone asks for the token: both keys go there.
    ASSERT_EQ(
        GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, false), RsaPrivateTemplate(true), &pub, &prv),
        CKR_OK);
    // The public template asked for a session key, yet the public key is on the token too. The
    // defaults give a non-private public key and a private, local private key.
    EXPECT_EQ(Attr(pub, CKA_TOKEN), Bytes{1});
    EXPECT_EQ(Attr(pub, CKA_PRIVATE), Bytes{0});
    EXPECT_EQ(Attr(prv, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Attr(prv, CKA_LOCAL), Bytes{1});
    // A 1024-bit modulus is 128 bytes. The exponent must be 65537, which the Python check below
    // also hard-codes.
    EXPECT_EQ(Attr(pub, CKA_MODULUS).size(), 128u);
    EXPECT_EQ(Attr(pub, CKA_PUBLIC_EXPONENT), Hex("010001"));
    const CK_ULONG pubFid = Number(pub, CKA_VENDOR_KEY_FID), prvFid = Number(prv, CKA_VENDOR_KEY_FID);
    // 0xE01F keeps the range bits and the low five bits, so 0x8020 passes while 0x8021 or 0xA020
    // fail. The private FID gets the same test with 0xF01F against 0xA000.
    EXPECT_EQ(pubFid & 0xE01F, 0x8000u);
    EXPECT_EQ(prvFid & 0xF01F, 0xA000u);
    std::set<uint16_t> files = CardKeyFiles();
    // Both FIDs must exist as files in the saved card state, not only as attributes.
    EXPECT_EQ(files.count(uint16_t(pubFid)), 1u);
    EXPECT_EQ(files.count(uint16_t(prvFid)), 1u);

    // The card signs with the new key; python3-cryptography verifies with the public values.
    CK_MECHANISM sha256 = Mech(CKM_SHA256_RSA_PKCS);
    // The bytes k, e, y, s are the b'keys' the script verifies, and 128 bytes hold a 1024-bit
    // signature. verify raises on a bad signature, so 'ok' is printed only when the card's
    // signature checks out.
    Bytes data{'k', 'e', 'y', 's'}, signature(128);
    CK_ULONG signatureLength = signature.size();
    ASSERT_EQ(p11->C_SignInit(s_, &sha256, prv), CKR_OK);
    ASSERT_EQ(p11->C_Sign(s_, data.data(), data.size(), signature.data(), &signatureLength), CKR_OK);
    EXPECT_EQ(Oracle("from cryptography.hazmat.primitives.asymmetric import rsa, padding\n"
                     "from cryptography.hazmat.primitives import hashes\n"
                     "k = rsa.RSAPublicNumbers(65537, int('" +
                     ToHex(Attr(pub, CKA_MODULUS)) +
                     "', 16)).public_key()\n"
                     "k.verify(bytes.fromhex('" +
                     ToHex(signature) + "'), b'keys', padding.PKCS1v15(), hashes.SHA256())\nprint('ok')"),
              "ok");

    // EC pairs: the parameters reach the private key, the point reads as a DER OCTET STRING.
    struct Curve {
        // coordinate is the byte length of one coordinate of the curve's points.
        const char* name;
        Bytes params;
        size_t coordinate;
    } curves[] = {{"P-256", kP256, 32}, {"P-192", kP192, 24}};
    for (const Curve& c : curves) {
        SCOPED_TRACE(c.name);
        Template ecPub, ecPrv;
        ecPub.Flag(CKA_TOKEN, true).Value(CKA_EC_PARAMS, c.params).Flag(CKA_VERIFY, true);
        ecPrv.Flag(CKA_TOKEN, true).Flag(CKA_SIGN, true);
        CK_OBJECT_HANDLE ecPubH = 0, ecPrvH = 0;
        ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, ecPub, ecPrv, &ecPubH, &ecPrvH), CKR_OK);
        EXPECT_EQ(Attr(ecPrvH, CKA_EC_PARAMS), c.params);
        const Bytes point = Attr(ecPubH, CKA_EC_POINT);
        // The expected layout is tag 0x04, a length byte of 2c+1, then an uncompressed point
        // starting with 0x04 and followed by both coordinates. For P-256 that is 67 bytes with a
        // length byte of 65; for P-192 it is 51 and 49.
        ASSERT_EQ(point.size(), 2 * c.coordinate + 3);
        EXPECT_EQ(point[0], 0x04);
        EXPECT_EQ(point[1], 2 * c.coordinate + 1);
        EXPECT_EQ(point[2], 0x04);
        // The Python check drops the two DER header bytes. from_encoded_point raises unless the
        // remaining bytes are a point of the named curve.
        const std::string curve = c.coordinate == 32 ? "SECP256R1" : "SECP192R1";
        EXPECT_EQ(
            Oracle("from cryptography.hazmat.primitives.asymmetric import ec\n"
                   "ec.EllipticCurvePublicKey.from_encoded_point(ec." +
                   curve + "(), bytes.fromhex('" + ToHex(Bytes(point.begin() + 2, point.end())) + "'))\nprint('ok')"),
            "ok");
    }

    // A curve the card cannot make is refused before any file is made.
    files = CardKeyFiles();
    // The transcript is cleared first, so the command check sees only the refused generation. No
    // command in it may have E0 as the second byte of its header.
    harness::Emulator::Current().ClearTranscript();
    Template p384Pub, p384Prv;
    p384Pub.Flag(CKA_TOKEN, true).Value(CKA_EC_PARAMS, kP384);
    // p384Prv is empty, so the public template alone carries the curve and the token flag.
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, p384Pub, p384Prv, &pub, &prv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CardKeyFiles(), files);
    for (const harness::CardCommand& c : harness::Emulator::Current().Commands())
        EXPECT_NE(c.Header().substr(2, 2), "E0") << c.Header();
    (void)filesBefore;
}

TEST_F(KeyCallsEmu, PairTemplatesAndSessionRules)
{
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    Template noParams, prvOnly;
    // Neither template names a curve, so the pair is refused as inconsistent.
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, noParams, prvOnly, &pub, &prv), CKR_TEMPLATE_INCONSISTENT);
    Template params;
    params.Value(CKA_EC_PARAMS, kP256);
    // The curve is in the public template only and CKA_TOKEN appears nowhere. The result is a
    // session pair whose private key still receives the curve parameters.
    ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, params, Template(), &pub, &prv), CKR_OK);
    EXPECT_EQ(Attr(prv, CKA_EC_PARAMS), kP256);
    EXPECT_EQ(Attr(prv, CKA_TOKEN), Bytes{0});
    EXPECT_EQ(Number(prv, CKA_KEY_TYPE), CKK_EC);

    // Not private, yet to be authenticated at every use: refused.
    Template alwaysAuth;
    alwaysAuth.Flag(CKA_PRIVATE, false).Flag(CKA_ALWAYS_AUTHENTICATE, true);
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, params, alwaysAuth, &pub, &prv), CKR_TEMPLATE_INCONSISTENT);
    // A private public key makes no difference to the private key's default.
    Template privatePublic;
    privatePublic.Value(CKA_EC_PARAMS, kP256).Flag(CKA_PRIVATE, true);
    ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, privatePublic, Template(), &pub, &prv), CKR_OK);
    EXPECT_EQ(Attr(pub, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Attr(prv, CKA_PRIVATE), Bytes{1});

    // An RSA pair without a size allocates nothing.
    const std::set<uint16_t> files = CardKeyFiles();
    // Without CKA_MODULUS_BITS the pair is refused, and the saved card's key files are compared
    // before and after. Every key made so far in this test is a session key, so no new token
    // object may exist.
    Template noBits, tokenPrv;
    noBits.Flag(CKA_TOKEN, true);
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, noBits, tokenPrv, &pub, &prv), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(CardKeyFiles(), files);
    EXPECT_EQ(NewTokenObjects(), 0u);

    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    // The public template alone asks for the token, which a read-only session may not receive.
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), Template(), &pub, &prv, ro),
              CKR_SESSION_READ_ONLY);
    // After the logout, s_ is a public read-write session. The EC private key defaults to private,
    // so even a session pair needs the login.
    p11->C_Logout(s_);
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, params, Template(), &pub, &prv), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(s_), CKR_OK);
}

TEST_F(KeyCallsEmu, RefusedCardGenerationLeavesNoFilesAndNoObjects)
{
    const std::set<uint16_t> files = CardKeyFiles();
    // The harness's handle on the emulator this binary runs under; Control sends it text commands
    // and returns the reply.
    const harness::Emulator emu = harness::Emulator::Current();
    // GENERATE KEY PAIR refused by the card.
    ASSERT_EQ(Trim(emu.Control("card-fault inject 0x46 6F00 1")), "");
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    // The card's refusal surfaces as CKR_DEVICE_ERROR. Neither the card's key files nor the
    // token's objects may have grown.
    EXPECT_EQ(
        GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &pub, &prv),
        CKR_DEVICE_ERROR);
    emu.Control("card-fault inject-clear");
    EXPECT_EQ(CardKeyFiles(), files);
    EXPECT_EQ(NewTokenObjects(), 0u);
}

// The card refuses to delete a destroyed key's key file, or its answer is
// lost: the object file went first, so the key is gone and the answer is
// CKR_OK (the handle then invalid, the pair's other key destroyed as well).
// The key file the card kept goes at the next pair's clean-up.
TEST_F(KeyCallsEmu, DestroyedKeyIsGoneWhateverTheCardAnswersForItsKeyFile)
{
    const std::set<uint16_t> files = CardKeyFiles();
    const harness::Emulator emu = harness::Emulator::Current();
    // Each status word gets a fresh pair. Every iteration ends with no new token object, so the
    // next one starts from the same count.
    for (const char* sw : {"6581", "6A84"}) {
        SCOPED_TRACE(sw);
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &pub,
                               &prv),
                  CKR_OK);
        // The private key's FID is read before the destroy, since the handle is invalid
        // afterwards.
        const uint16_t keyFile = uint16_t(Number(prv, CKA_VENDOR_KEY_FID));
        // The object file's DELETE FILE, then the key file's.
        ASSERT_EQ(Trim(emu.Control(std::string("card-fault inject 0xE4 ") + sw + " 2")), "");
        EXPECT_EQ(p11->C_DestroyObject(s_, prv), CKR_OK);
        emu.Control("card-fault inject-clear");
        EXPECT_EQ(CardKeyFiles().count(keyFile), 1u) << "the card deleted the key file: the case proves nothing";
        CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
        // Any attribute call tests the handle. CKA_LABEL with a null buffer asks only for the
        // length.
        EXPECT_EQ(p11->C_GetAttributeValue(s_, prv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
        // Destroying the public half still answers CKR_OK, and afterwards no new token object may
        // remain.
        EXPECT_EQ(p11->C_DestroyObject(s_, pub), CKR_OK);
        EXPECT_EQ(NewTokenObjects(), 0u);
    }

    // The next pair frees the files left: the card holds only those of the
    // token's keys.
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(
        GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &pub, &prv),
        CKR_OK);
    // The expected set is the files from before the test plus exactly the new pair's two FIDs. The
    // two key files left by the injected answers must therefore be gone.
    std::set<uint16_t> named = files;
    named.insert({uint16_t(Number(pub, CKA_VENDOR_KEY_FID)), uint16_t(Number(prv, CKA_VENDOR_KEY_FID))});
    EXPECT_EQ(CardKeyFiles(), named);
}

// A card that fails the read of its free memory has not said it is full:
// the generations answer the read's own failure, and make nothing.
TEST_F(KeyCallsEmu, FailedFreeMemoryReadIsTheCardsFailureNotAFullToken)
{
    const std::set<uint16_t> files = CardKeyFiles();
    const harness::Emulator emu = harness::Emulator::Current();
    Template ecPublic;
    ecPublic.Flag(CKA_TOKEN, true).Value(CKA_EC_PARAMS, kP256);
    // One round for a secret key and one for an EC pair, each preceded by its own data object so
    // that the card's free memory is read again.
    for (bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "key pair" : "secret key");
        // A token file written since the last read, so that the memory is read afresh.
        Template data;
        data.Ulong(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Value(CKA_VALUE, Bytes{uint8_t(pair)});
        Create(data);
        // before is taken after the data object is made, so only objects from the failing
        // generation would raise the count.
        const size_t before = NewTokenObjects();
        // GET DATA refused.
        ASSERT_EQ(Trim(emu.Control("card-fault inject 0xCA 6F00 1")), "");
        CK_OBJECT_HANDLE h = 0, hPrv = 0;
        // The AES key asks for 16 bytes on the token, and the EC pair takes the token flag from
        // ecPublic. Both must give CKR_DEVICE_ERROR, the read's own failure, and not a memory-full
        // code.
        const CK_RV rv = pair ? GeneratePair(CKM_EC_KEY_PAIR_GEN, ecPublic, Template(), &h, &hPrv)
                              : GenerateKey(CKM_AES_KEY_GEN, TokenSecret(16), &h);
        emu.Control("card-fault inject-clear");
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        EXPECT_EQ(NewTokenObjects(), before);
    }
    // Neither attempt may have left a key file on the card.
    EXPECT_EQ(CardKeyFiles(), files);
}

// The objects of a pair need two records of the file table; the key files
// of a pair that cannot be stored are deleted with whatever was stored.
TEST_F(KeyCallsEmu, PairThatCannotBeStoredTakesItsKeyFilesWithIt)
{
    const std::set<uint16_t> files = CardKeyFiles();
    std::vector<CK_OBJECT_HANDLE> fillers;
    // Data objects are added until the file table answers CKR_DEVICE_MEMORY; any other failure
    // ends the test. The two ASSERTs require at least one filler and a table that filled before
    // 60, so the full state is actually reached.
    for (int i = 0; i < 60; ++i) {
        Template data;
        data.Ulong(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Value(CKA_VALUE, Bytes{uint8_t(i)});
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = p11->C_CreateObject(s_, data.data(), data.size(), &h);
        if (rv != CKR_OK) {
            ASSERT_EQ(rv, CKR_DEVICE_MEMORY);
            break;
        }
        fillers.push_back(h);
    }
    ASSERT_FALSE(fillers.empty());
    ASSERT_LT(fillers.size(), 60u);
    // The number of new token objects while the table is full.
    const size_t full = NewTokenObjects();

    // No room at all, then room for the public key only.
    for (int room = 0; room < 2; ++room) {
        SCOPED_TRACE(room);
        // Freeing one filler leaves room for one record, the public key's, while a pair needs two.
        if (room == 1) {
            ASSERT_EQ(p11->C_DestroyObject(s_, fillers.back()), CKR_OK);
        }
        const size_t before = NewTokenObjects();
        struct Pair {
            CK_MECHANISM_TYPE mechanism;
            Template pub, prv;
        } pairs[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true)},
                     {CKM_EC_KEY_PAIR_GEN, Template(), Template()}};
        // The EC pair's public template is filled after the array is built, so it asks for the
        // token and P-256. Its private template stays empty.
        pairs[1].pub.Flag(CKA_TOKEN, true).Value(CKA_EC_PARAMS, kP256);
        for (Pair& p : pairs) {
            CK_OBJECT_HANDLE pub = 0, prv = 0;
            // The transcript is cleared per pair so the check below sees only this generation's
            // commands. 46 is the instruction byte that the refused-generation test above blocks
            // as GENERATE KEY PAIR.
            harness::Emulator::Current().ClearTranscript();
            EXPECT_EQ(GeneratePair(p.mechanism, p.pub, p.prv, &pub, &prv), CKR_DEVICE_MEMORY);
            // The card made the pair before the store ran out of room.
            bool generated = false;
            for (const harness::CardCommand& c : harness::Emulator::Current().Commands())
                generated = generated || c.Header().substr(2, 2) == "46";
            EXPECT_TRUE(generated);
            // Even though the card made the keys, their key files must be deleted again and no
            // object kept. The key files must equal the set from the start of the test.
            EXPECT_EQ(CardKeyFiles(), files);
            EXPECT_EQ(NewTokenObjects(), before);
        }
    }
    // One filler was destroyed for the second round, so the count is one below full. TearDown
    // removes the rest.
    EXPECT_EQ(NewTokenObjects() + 1, full);
}

// The card's free memory that a generation weighs its templates against
// follows the card: memory that another process's token object took is
// missing for the next session pair, and found again once it is freed.
TEST_F(KeyCallsEmu, SessionPairIsWeighedAgainstMemoryAnotherProcessTook)
{
    // ulFreePublicMemory is the card's free memory as the token reports it. Generation weighs
    // templates against this figure.
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    const CK_ULONG before = info.ulFreePublicMemory;
    ASSERT_GT(before, 4096u);
    Template pub, prv;
    // A session pair whose label takes all but 512 bytes of the free memory. With 20000 bytes
    // free, the label is 19488 bytes and must still fit. The 4096 floor keeps that size well above
    // zero.
    pub.Value(CKA_EC_PARAMS, kP256).Value(CKA_LABEL, Bytes(before - 512, 'x'));
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv, &hPub, &hPrv), CKR_OK);
    // The pair is destroyed at once, so only the other process's object changes the memory between
    // the attempts.
    EXPECT_EQ(p11->C_DestroyObject(s_, hPub), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s_, hPrv), CKR_OK);

    const harness::TempDir dir;
    const std::string file = dir / "filler";
    {
        // A 3000-byte file for pkcs11-tool to store. 3000 bytes is more than the 512-byte margin
        // the label leaves.
        std::ofstream out(file, std::ios::binary);
        out << std::string(3000, 'f');
    }
    const harness::Emulator emu = harness::Emulator::Current();
    const std::vector<std::string> tool = {
        "/usr/bin/pkcs11-tool", "--module", harness::BuildPath("quarnix.so"), "--login", "--pin", kUserPin};
    std::vector<std::string> write = tool;
    write.insert(write.end(), {"--write-object", file, "--type", "data", "--label", "filler"});
    // pkcs11-tool runs as a process of its own under the emulator, with its own login. This
    // process sees the change only through the card.
    harness::Output out = emu.Run(write, harness::ForeignClientEnv());
    ASSERT_EQ(out.exit, 0) << out.text;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    // The token must now report less than before − 512 free, the size of the label.
    ASSERT_LT(info.ulFreePublicMemory, before - 512);
    // The same session pair is now refused with CKR_DEVICE_MEMORY, even though neither template
    // asks for the token.
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv, &hPub, &hPrv), CKR_DEVICE_MEMORY);

    std::vector<std::string> remove = tool;
    // The filler is deleted by type and label, again from another process, and the pair must then
    // fit once more.
    remove.insert(remove.end(), {"--delete-object", "--type", "data", "--label", "filler"});
    out = emu.Run(remove, harness::ForeignClientEnv());
    ASSERT_EQ(out.exit, 0) << out.text;
    ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv, &hPub, &hPrv), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s_, hPub), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s_, hPrv), CKR_OK);
}

TEST_F(KeyCallsEmu, WrappedKeyOpensWithThePrivateKeyInPythonAndOnTheCard)
{
    // A session AES key wrapped under a token RSA public key (host class).
    const Bytes aes = Hex("00112233445566778899aabbccddeeff");
    // An extractable session AES key with a known value, so the Python side can compare the
    // unwrapped bytes with it.
    Template secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, aes);
    secret.Flag(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE key = Create(secret);
    Template rsaPub;
    // The wrapping key is the harness's fixed RSA public key, stored as a token object allowed to
    // wrap. The matching private exponent harness::testkey::kD is given only to the Python check.
    rsaPub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true);
    rsaPub.Value(CKA_MODULUS, harness::testkey::kN).Value(CKA_PUBLIC_EXPONENT, Hex("010001")).Flag(CKA_WRAP, true);
    rsaPub.Flag(CKA_ENCRYPT, true);
    const CK_OBJECT_HANDLE wrapping = Create(rsaPub);

    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    CK_ULONG length = 0;
    // A null output buffer asks only for the length, which must be 128 bytes.
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, wrapping, key, nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 128u);
    // With a buffer one byte short, the call must answer CKR_BUFFER_TOO_SMALL and still report the
    // 128 bytes needed.
    Bytes wrapped(length - 1);
    CK_ULONG shortLength = wrapped.size();
    EXPECT_EQ(p11->C_WrapKey(s_, &pkcs, wrapping, key, wrapped.data(), &shortLength), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, 128u);
    wrapped.resize(length);
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, wrapping, key, wrapped.data(), &length), CKR_OK);
    // Python rebuilds the private key from n, e and d by recovering p, q and the CRT values, then
    // decrypts with PKCS#1 v1.5 padding. The printed hex must be the AES key's value.
    EXPECT_EQ(Oracle("from cryptography.hazmat.primitives.asymmetric import rsa, padding\n"
                     "n = int('" +
                     ToHex(harness::testkey::kN) + "', 16); d = int('" + ToHex(harness::testkey::kD) +
                     "', 16); e = 65537\n"
                     "p, q = rsa.rsa_recover_prime_factors(n, e, d)\n"
                     "k = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),\n"
                     "    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n)).private_key()\n"
                     "print(k.decrypt(bytes.fromhex('" +
                     ToHex(wrapped) + "'), padding.PKCS1v15()).hex())"),
              ToHex(aes));

    // A pair made by the card: wrapped under its public key, opened by the card.
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(
        GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &pub, &prv),
        CKR_OK);
    // An encryption started earlier goes on undisturbed by the key calls' ciphers.
    const CK_OBJECT_HANDLE running = Create(secret);
    // One block goes through C_EncryptUpdate before the wrap and unwrap and one after. The second
    // update and the final must still succeed on the same operation.
    CK_MECHANISM ecb = Mech(CKM_AES_ECB);
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, running), CKR_OK);
    Bytes block(16, 0x5A), part(16);
    CK_ULONG partLength = part.size();
    ASSERT_EQ(p11->C_EncryptUpdate(s_, block.data(), block.size(), part.data(), &partLength), CKR_OK);

    // length is reset to the buffer's size before wrapping under the card's public key.
    length = 128;
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, pub, key, wrapped.data(), &length), CKR_OK);
    Template unwrapped;
    // The unwrap template names only class, type and extractability. The value comes from the
    // card's decryption with the private key and must equal the original 16 bytes.
    unwrapped.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE opened = 0;
    ASSERT_EQ(p11->C_UnwrapKey(s_, &pkcs, prv, wrapped.data(), length, unwrapped.data(), unwrapped.size(), &opened),
              CKR_OK);
    EXPECT_EQ(Attr(opened, CKA_VALUE), aes);

    partLength = part.size();
    ASSERT_EQ(p11->C_EncryptUpdate(s_, block.data(), block.size(), part.data(), &partLength), CKR_OK);
    CK_ULONG lastLength = 16;
    // ECB over two full 16-byte blocks leaves nothing buffered, so the final writes 0 bytes.
    ASSERT_EQ(p11->C_EncryptFinal(s_, part.data(), &lastLength), CKR_OK);
    EXPECT_EQ(lastLength, 0u);
}

// CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE and CKA_LOCAL say how a key
// came to be, CKA_VALUE_LEN how long its value is, whatever the template held.
TEST_F(KeyCallsEmu, KeyOriginFlagsAndValueLengthTellTheTruth)
{
    const Bytes aes = Hex("00112233445566778899AABBCCDDEEFF");
    // Created keys ask to be sensitive and unextractable. That must not turn on
    // CKA_ALWAYS_SENSITIVE or CKA_NEVER_EXTRACTABLE, which follow from how the key came to be.
    auto secret = [&](CK_KEY_TYPE type, const Bytes& value, bool token) {
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Value(CKA_VALUE, value).Flag(CKA_TOKEN, token);
        t.Flag(CKA_SENSITIVE, true).Flag(CKA_EXTRACTABLE, false);
        return t;
    };
    // length 0 omits CKA_VALUE_LEN, which leaves AES's default of 16 bytes.
    auto generated = [&](bool token, CK_ULONG length, bool sensitive, bool extractable) {
        Template t;
        t.Flag(CKA_TOKEN, token).Flag(CKA_SENSITIVE, sensitive).Flag(CKA_EXTRACTABLE, extractable);
        if (length != 0) t.Ulong(CKA_VALUE_LEN, length);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, t, &h), CKR_OK);
        return h;
    };
    // The card's RSA pair to wrap and unwrap with.
    CK_OBJECT_HANDLE wrapPub = 0, wrapPrv = 0;
    ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &wrapPub,
                           &wrapPrv),
              CKR_OK);
    // A created AES key without CKA_EXTRACTABLE in its template is wrapped once under the card's
    // public key. The unwrapped lambda opens those same bytes each time it runs.
    Template extractable;
    extractable.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, aes);
    const CK_OBJECT_HANDLE plain = Create(extractable);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, wrapPub, plain, wrapped.data(), &wrappedLength), CKR_OK);
    auto unwrapped = [&]() {
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_SENSITIVE, true);
        t.Flag(CKA_EXTRACTABLE, false);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_UnwrapKey(s_, &pkcs, wrapPrv, wrapped.data(), wrappedLength, t.data(), t.size(), &h), CKR_OK);
        return h;
    };
    // Returns the private half of a P-256 EC pair or an RSA-1024 pair, with the public template
    // chosen by mechanism.
    auto pairPrivate = [&](CK_MECHANISM_TYPE mechanism, bool token, const Template& prv) {
        Template pub;
        if (mechanism == CKM_EC_KEY_PAIR_GEN)
            pub.Flag(CKA_TOKEN, token).Value(CKA_EC_PARAMS, kP256).Flag(CKA_VERIFY, true);
        else
            pub = RsaPublicTemplate(1024, token);
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        EXPECT_EQ(GeneratePair(mechanism, pub, prv, &hPub, &hPrv), CKR_OK);
        return hPrv;
    };
    // A session EC private key that may sign and asks not to be sensitive.
    Template openPrivate;
    openPrivate.Flag(CKA_TOKEN, false).Flag(CKA_SIGN, true).Flag(CKA_SENSITIVE, false);

    // flags joins the hex of the three attributes with slashes. For example, 01/00/01 is always
    // sensitive, not never-extractable, and made by the token.
    const struct {
        const char* name;
        std::function<CK_OBJECT_HANDLE()> make;
        const char* flags;  // always sensitive / never extractable / local
        CK_ULONG valueLen;  // 0: the key has none
    } cases[] = {
        {"created session key", [&] { return Create(secret(CKK_AES, aes, false)); }, "00/00/00", 16},
        {"created token key", [&] { return Create(secret(CKK_AES, aes, true)); }, "00/00/00", 16},
        {"created generic secret", [&] { return Create(secret(CKK_GENERIC_SECRET, Bytes(40, 7), false)); }, "00/00/00",
         40},
        {"unwrapped", unwrapped, "00/00/00", 16},
        {"generated sensitive and unextractable", [&] { return generated(false, 32, true, false); }, "01/01/01", 32},
        {"generated with the defaults' flags", [&] { return generated(false, 0, false, true); }, "00/00/01", 16},
        {"generated on the card, extractable", [&] { return generated(true, 24, true, true); }, "01/00/01", 24},
        {"card RSA private key", [&] { return pairPrivate(CKM_RSA_PKCS_KEY_PAIR_GEN, true, RsaPrivateTemplate(true)); },
         "01/01/01", 0},
        {"session EC private key, not sensitive", [&] { return pairPrivate(CKM_EC_KEY_PAIR_GEN, false, openPrivate); },
         "00/01/01", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_OBJECT_HANDLE h = c.make();
        ASSERT_NE(h, 0u);
        EXPECT_EQ(ToHex(Attr(h, CKA_ALWAYS_SENSITIVE)) + "/" + ToHex(Attr(h, CKA_NEVER_EXTRACTABLE)) + "/" +
                      ToHex(Attr(h, CKA_LOCAL)),
                  c.flags);
        // The value length is read straight into a CK_ULONG. ulValueLen must equal
        // sizeof(CK_ULONG), so a shorter integer would fail. Keys with valueLen 0 skip this read.
        CK_ULONG length = 0;
        CK_ATTRIBUTE valueLen{CKA_VALUE_LEN, &length, sizeof length};
        if (c.valueLen == 0) continue;
        ASSERT_EQ(p11->C_GetAttributeValue(s_, h, &valueLen, 1), CKR_OK);
        EXPECT_EQ(valueLen.ulValueLen, sizeof(CK_ULONG));
        EXPECT_EQ(length, c.valueLen);
    }

    // A key made sensitive later was not always sensitive; the flags are not the application's to set.
    const CK_OBJECT_HANDLE later = generated(false, 0, false, true);
    // Turning CKA_SENSITIVE on afterwards succeeds, yet CKA_ALWAYS_SENSITIVE must stay 00 because
    // the value was once readable.
    Template on;
    on.Flag(CKA_SENSITIVE, true);
    ASSERT_EQ(p11->C_SetAttributeValue(s_, later, on.data(), on.size()), CKR_OK);
    EXPECT_EQ(ToHex(Attr(later, CKA_SENSITIVE)) + "/" + ToHex(Attr(later, CKA_ALWAYS_SENSITIVE)), "01/00");
    for (CK_ATTRIBUTE_TYPE type : {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
        Template t;
        t.Flag(type, true);
        EXPECT_EQ(p11->C_SetAttributeValue(s_, later, t.data(), t.size()), CKR_ATTRIBUTE_READ_ONLY) << type;
    }
    // CKA_VALUE_LEN follows from the value, so setting it is refused as well.
    Template length;
    length.Ulong(CKA_VALUE_LEN, 32);
    EXPECT_EQ(p11->C_SetAttributeValue(s_, later, length.data(), length.size()), CKR_ATTRIBUTE_READ_ONLY);

    // Templates: a flag that contradicts the key's history, a length that contradicts its value.
    Template claimsSensitive = secret(CKK_AES, aes, false);
    claimsSensitive.Flag(CKA_ALWAYS_SENSITIVE, true);
    Template agreeingLength = secret(CKK_AES, aes, false), otherLength = secret(CKK_AES, aes, false);
    // 16 agrees with the 16-byte value and passes; 32 contradicts it and is refused.
    agreeingLength.Ulong(CKA_VALUE_LEN, 16);
    otherLength.Ulong(CKA_VALUE_LEN, 32);
    Template generatedClaim;
    // A generated key that asks to be not sensitive yet always sensitive is refused.
    generatedClaim.Flag(CKA_SENSITIVE, false).Flag(CKA_ALWAYS_SENSITIVE, true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(p11->C_CreateObject(s_, claimsSensitive.data(), claimsSensitive.size(), &h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(p11->C_CreateObject(s_, agreeingLength.data(), agreeingLength.size(), &h), CKR_OK);
    EXPECT_EQ(p11->C_CreateObject(s_, otherLength.data(), otherLength.size(), &h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, generatedClaim, &h), CKR_TEMPLATE_INCONSISTENT);
    // A key from outside cannot claim the token made it; saying it did not is no claim.
    Template claimsLocal = secret(CKK_AES, aes, false), notLocal = secret(CKK_AES, aes, false);
    claimsLocal.Flag(CKA_LOCAL, true);
    notLocal.Flag(CKA_LOCAL, false);
    EXPECT_EQ(p11->C_CreateObject(s_, claimsLocal.data(), claimsLocal.size(), &h), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(p11->C_CreateObject(s_, notLocal.data(), notLocal.size(), &h), CKR_OK);
    Template unwrapLocal;
    unwrapLocal.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_LOCAL, true);
    EXPECT_EQ(
        p11->C_UnwrapKey(s_, &pkcs, wrapPrv, wrapped.data(), wrappedLength, unwrapLocal.data(), unwrapLocal.size(), &h),
        CKR_ATTRIBUTE_READ_ONLY);

    // A search by length finds the 40-byte key by its value.
    Template byLength;
    byLength.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_VALUE_LEN, 40);
    ASSERT_EQ(p11->C_FindObjectsInit(s_, byLength.data(), byLength.size()), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_FindObjects(s_, found, 4, &count), CKR_OK);
    // Only the 40-byte generic secret from the cases must match. Its template never named
    // CKA_VALUE_LEN, so the search matches the length the token takes from the value.
    EXPECT_EQ(count, 1u);
    p11->C_FindObjectsFinal(s_);
}

// Wrap and unwrap templates go in and come out as arrays of CK_ATTRIBUTE: a
// token key keeps its template across a new load of the module, and against
// its owner's change, and wraps only the keys it describes; created,
// generated and unwrapped keys take one, and a malformed one is refused with
// nothing made or changed.
TEST_F(KeyCallsEmu, WrapTemplatesAreAttributeArrays)
{
    // The values the arrays point at. They stay alive in the test body as long as any call reads
    // onlyAes or onlyDes3.
    CK_ULONG aesType = CKK_AES, des3Type = CKK_DES3;
    CK_BBOOL yes = CK_TRUE;
    // onlyAes admits only extractable AES keys. aesRead is how TemplateAttr must read it back: the
    // key type as a native CK_ULONG and the flag as one byte.
    const std::vector<CK_ATTRIBUTE> onlyAes = {{CKA_KEY_TYPE, &aesType, sizeof aesType}, {CKA_EXTRACTABLE, &yes, 1}};
    const std::vector<CK_ATTRIBUTE> onlyDes3 = {{CKA_KEY_TYPE, &des3Type, sizeof des3Type}};
    const std::map<CK_ATTRIBUTE_TYPE, Bytes> aesRead = {{CKA_KEY_TYPE, UlongBytes(CKK_AES)}, {CKA_EXTRACTABLE, {1}}};
    const std::map<CK_ATTRIBUTE_TYPE, Bytes> des3Read = {{CKA_KEY_TYPE, UlongBytes(CKK_DES3)}};
    const Bytes label = {'w', 'r', 'a', 'p'};
    Template rsaPub;
    rsaPub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true).Value(CKA_LABEL, label);
    rsaPub.Value(CKA_MODULUS, harness::testkey::kN).Value(CKA_PUBLIC_EXPONENT, Hex("010001")).Flag(CKA_WRAP, true);
    // The wrapping key is a token key, so its template is stored with it on the token and must
    // survive the reload below.
    rsaPub.Flag(CKA_ENCRYPT, true).Value(CKA_WRAP_TEMPLATE, ArrayBytes(onlyAes));
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(p11->C_CreateObject(s_, rsaPub.data(), rsaPub.size(), &wrapping), CKR_OK);

    // A module loaded anew reads the template from the token.
    p11->C_CloseAllSessions(1);
    p11->C_Finalize(nullptr);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
    ASSERT_EQ(LogIn(s_), CKR_OK);
    Template byLabel;
    byLabel.Value(CKA_LABEL, label);
    // The old handle is void after C_Finalize. The key is found again by its label, which must
    // match exactly one object.
    const std::vector<CK_OBJECT_HANDLE> found = harness::FindAll(p11, s_, byLabel.data(), byLabel.size());
    ASSERT_EQ(found.size(), 1u);
    wrapping = found[0];
    EXPECT_EQ(TemplateAttr(wrapping, CKA_WRAP_TEMPLATE), aesRead);

    // Extractable session keys filled with 5s, 16 bytes for AES and 24 for DES3, so only the
    // template's key type decides each wrap.
    auto secretKey = [](CK_KEY_TYPE type, size_t length) {
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Value(CKA_VALUE, Bytes(length, 5));
        t.Flag(CKA_EXTRACTABLE, true);
        return t;
    };
    const CK_OBJECT_HANDLE aes = Create(secretKey(CKK_AES, 16)), des3 = Create(secretKey(CKK_DES3, 24));
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    auto wrap = [&](CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) {
        Bytes out(128);
        CK_ULONG length = out.size();
        return p11->C_WrapKey(s_, &pkcs, wrappingKey, key, out.data(), &length);
    };
    // AES matches both entries of onlyAes. DES3 fails on key type and is refused as not wrappable.
    EXPECT_EQ(wrap(wrapping, aes), CKR_OK);
    EXPECT_EQ(wrap(wrapping, des3), CKR_KEY_NOT_WRAPPABLE);

    // The template stays as the key was made, even for its owner.
    Template change;
    change.Value(CKA_WRAP_TEMPLATE, ArrayBytes(onlyDes3));
    EXPECT_EQ(p11->C_SetAttributeValue(s_, wrapping, change.data(), change.size()), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(TemplateAttr(wrapping, CKA_WRAP_TEMPLATE), aesRead);
    EXPECT_EQ(wrap(wrapping, aes), CKR_OK);
    EXPECT_EQ(wrap(wrapping, des3), CKR_KEY_NOT_WRAPPABLE);

    // A card pair, an unwrapped token key and a generated key made with templates.
    Template pub = RsaPublicTemplate(1024, true), prv = RsaPrivateTemplate(true);
    pub.Value(CKA_WRAP_TEMPLATE, ArrayBytes(onlyAes));
    prv.Value(CKA_UNWRAP_TEMPLATE, ArrayBytes(onlyAes));
    CK_OBJECT_HANDLE cardPub = 0, cardPrv = 0;
    ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv, &cardPub, &cardPrv), CKR_OK);
    EXPECT_EQ(TemplateAttr(cardPub, CKA_WRAP_TEMPLATE), aesRead);
    EXPECT_EQ(TemplateAttr(cardPrv, CKA_UNWRAP_TEMPLATE), aesRead);
    // The card's public key enforces its wrap template as the created key did.
    EXPECT_EQ(wrap(cardPub, des3), CKR_KEY_NOT_WRAPPABLE);
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, cardPub, aes, wrapped.data(), &wrappedLength), CKR_OK);
    auto unwrapTemplate = [] {
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_TOKEN, true);
        return t;
    };
    // The unwrapped key goes to the token with its own DES3-only wrap template, which must read
    // back as des3Read. The unwrap itself names AES, which the private key's unwrap template
    // admits.
    Template opened = unwrapTemplate();
    opened.Value(CKA_WRAP_TEMPLATE, ArrayBytes(onlyDes3));
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(
        p11->C_UnwrapKey(s_, &pkcs, cardPrv, wrapped.data(), wrappedLength, opened.data(), opened.size(), &unwrapped),
        CKR_OK);
    EXPECT_EQ(TemplateAttr(unwrapped, CKA_WRAP_TEMPLATE), des3Read);
    // A generated token AES key keeps its unwrap template as well.
    Template generated;
    generated.Flag(CKA_TOKEN, true).Value(CKA_UNWRAP_TEMPLATE, ArrayBytes(onlyDes3));
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(GenerateKey(CKM_AES_KEY_GEN, generated, &secret), CKR_OK);
    EXPECT_EQ(TemplateAttr(secret, CKA_UNWRAP_TEMPLATE), des3Read);

    // Malformed arrays.
    Bytes partEntry = ArrayBytes(onlyAes);
    // Dropping the last byte leaves 2 × sizeof(CK_ATTRIBUTE) − 1 bytes, which is not a whole
    // number of entries.
    partEntry.pop_back();
    // The key type entry claims 4 bytes, fewer than the sizeof aesType the well-formed arrays
    // give.
    const std::vector<CK_ATTRIBUTE> narrowType = {{CKA_KEY_TYPE, &aesType, 4}};
    // An entry that is itself a wrap template, pointing at the two entries of onlyAes.
    const std::vector<CK_ATTRIBUTE> nested = {
        {CKA_WRAP_TEMPLATE, const_cast<CK_ATTRIBUTE*>(onlyAes.data()), 2 * sizeof(CK_ATTRIBUTE)}};
    // An entry that claims 4 bytes of value behind a null pointer.
    const std::vector<CK_ATTRIBUTE> noValue = {{CKA_LABEL, nullptr, 4}};
    // Each malformed array goes to five calls. The trace shows the array's byte size.
    for (const Bytes& bad : {partEntry, ArrayBytes(narrowType), ArrayBytes(nested), ArrayBytes(noValue)}) {
        SCOPED_TRACE(bad.size());
        const struct {
            const char* name;
            std::function<CK_RV()> call;
            CK_RV rv;
        } calls[] = {
            {"create",
             [&] {
                 Template t = secretKey(CKK_AES, 16);
                 t.Flag(CKA_TOKEN, true).Value(CKA_WRAP_TEMPLATE, bad);
                 CK_OBJECT_HANDLE h = 0;
                 return p11->C_CreateObject(s_, t.data(), t.size(), &h);
             },
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"generate",
             [&] {
                 Template t = TokenSecret(16);
                 t.Value(CKA_UNWRAP_TEMPLATE, bad);
                 CK_OBJECT_HANDLE h = 0;
                 return GenerateKey(CKM_AES_KEY_GEN, t, &h);
             },
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"pair",
             [&] {
                 Template t = RsaPublicTemplate(1024, true);
                 t.Value(CKA_WRAP_TEMPLATE, bad);
                 CK_OBJECT_HANDLE p = 0, h = 0;
                 return GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, t, RsaPrivateTemplate(true), &p, &h);
             },
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"unwrap",
             [&] {
                 Template t = unwrapTemplate();
                 t.Value(CKA_WRAP_TEMPLATE, bad);
                 CK_OBJECT_HANDLE h = 0;
                 return p11->C_UnwrapKey(s_, &pkcs, cardPrv, wrapped.data(), wrappedLength, t.data(), t.size(), &h);
             },
             CKR_ATTRIBUTE_VALUE_INVALID},
            // No template can be changed, whatever its form.
            {"change",
             [&] {
                 // The label travels with the bad template, so the check after the loop shows that
                 // no entry of the refused change was applied.
                 Template t;
                 t.Value(CKA_LABEL, {'x'}).Value(CKA_WRAP_TEMPLATE, bad);
                 return p11->C_SetAttributeValue(s_, wrapping, t.data(), t.size());
             },
             CKR_ATTRIBUTE_READ_ONLY},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(c.name);
            // The token objects are counted around each call, so a refused call may not leave one
            // behind.
            const size_t before = NewTokenObjects();
            EXPECT_EQ(c.call(), c.rv);
            EXPECT_EQ(NewTokenObjects(), before);
        }
        // After all five calls, the wrapping key must keep its AES template and its label "wrap",
        // not "x".
        EXPECT_EQ(TemplateAttr(wrapping, CKA_WRAP_TEMPLATE), aesRead);
        EXPECT_EQ(Attr(wrapping, CKA_LABEL), label);
    }
}

// A program that never logs in cannot widen what its owner's token public key
// wraps: PyKCS11 in a process of its own, in a public session, asks for AES
// keys in place of DES3 ones and is refused, and the owner's wrap of an AES
// key is still refused while a DES3 key goes through.
TEST_F(KeyCallsEmu, OutsiderWithoutThePinCannotWidenWhatAKeyWraps)
{
    // The owner's token public key wraps only DES3 keys. It is not private, so a session that
    // never logged in can find it.
    CK_ULONG des3Type = CKK_DES3;
    const std::vector<CK_ATTRIBUTE> onlyDes3 = {{CKA_KEY_TYPE, &des3Type, sizeof des3Type}};
    const std::map<CK_ATTRIBUTE_TYPE, Bytes> des3Read = {{CKA_KEY_TYPE, UlongBytes(CKK_DES3)}};
    const std::string label = "owner-policy";
    Template rsaPub;
    rsaPub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true);
    rsaPub.Value(CKA_LABEL, Bytes(label.begin(), label.end())).Value(CKA_MODULUS, harness::testkey::kN);
    rsaPub.Value(CKA_PUBLIC_EXPONENT, Hex("010001")).Flag(CKA_WRAP, true);
    rsaPub.Value(CKA_WRAP_TEMPLATE, ArrayBytes(onlyDes3));
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(p11->C_CreateObject(s_, rsaPub.data(), rsaPub.size(), &wrapping), CKR_OK);

    // The owner's log-in ends first, so the outsider's session is a public one
    // whether or not the token shares one process's log-in with another.
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    // The script opens a read-write session on slot 1 without logging in and prints the session
    // state and the number of keys with the label. It then tries to make the wrap template admit
    // AES and prints the name of the result. If the search finds nothing, key[0] raises outside
    // the try and the exit is nonzero.
    const std::string outsider =
        "import PyKCS11 as P\n"
        "lib = P.PyKCS11Lib()\n"
        "lib.load('" +
        harness::BuildPath("quarnix.so") +
        "')\n"
        "s = lib.openSession(1, P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)\n"
        "print('state=' + s.getSessionInfo().state2text())\n"
        "key = s.findObjects([(P.CKA_LABEL, '" +
        label +
        "')])\n"
        "print('found=%d' % len(key))\n"
        "try:\n"
        "    s.setAttributeValue(key[0], [(P.CKA_WRAP_TEMPLATE, [(P.CKA_KEY_TYPE, P.CKK_AES)])])\n"
        "    print('set=CKR_OK')\n"
        "except P.PyKCS11Error as e:\n"
        "    print('set=' + P.CKR[e.value])\n";
    // Run under the emulator as a process of its own. LineValues turns the printed name=value
    // lines into a map.
    const harness::Output out =
        harness::Emulator::Current().Run({"/usr/bin/python3", "-c", outsider}, harness::ForeignClientEnv());
    ASSERT_EQ(out.exit, 0) << out.text;
    auto said = harness::LineValues(out.text);
    EXPECT_EQ(said["state"], "CKS_RW_PUBLIC_SESSION") << out.text;
    EXPECT_EQ(said["found"], "1") << out.text;
    EXPECT_EQ(said["set"], "CKR_ATTRIBUTE_READ_ONLY") << out.text;

    // Back under the owner's login, the stored template must still admit only DES3. So an AES key
    // stays unwrappable and a DES3 key wraps.
    ASSERT_EQ(LogIn(s_), CKR_OK);
    EXPECT_EQ(TemplateAttr(wrapping, CKA_WRAP_TEMPLATE), des3Read);
    auto secretKey = [&](CK_KEY_TYPE type, size_t length) {
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Value(CKA_VALUE, Bytes(length, 5));
        t.Flag(CKA_EXTRACTABLE, true);
        return Create(t);
    };
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes wrapped(128);
    CK_ULONG length = wrapped.size();
    EXPECT_EQ(p11->C_WrapKey(s_, &pkcs, wrapping, secretKey(CKK_AES, 16), wrapped.data(), &length),
              CKR_KEY_NOT_WRAPPABLE);
    length = wrapped.size();
    EXPECT_EQ(p11->C_WrapKey(s_, &pkcs, wrapping, secretKey(CKK_DES3, 24), wrapped.data(), &length), CKR_OK);
}

// A CK_ULONG or CK_BBOOL value of the wrong size is refused by every call
// that takes a template, and nothing is made or changed.
TEST_F(KeyCallsEmu, WrongSizedValuesAreRefusedAndChangeNothing)
{
    const Bytes label = {'w', 'r', 'o', 'n', 'g'};
    // two is 2 bytes, too short for a CK_ULONG. eight is 8 bytes of 1, too long for a one-byte
    // CK_BBOOL.
    const Bytes two = {4, 0}, eight(8, 1);
    // With an 8-byte little-endian CK_ULONG and CKO_DATA equal to 0, wide holds 1 << 32. The width
    // is right, but the value does not fit in 32 bits.
    Bytes wide(sizeof(CK_ULONG), 0);
    wide[0] = CKO_DATA;
    wide[4] = 1;  // a class past 32 bits
    CK_OBJECT_HANDLE wrapPub = 0, wrapPrv = 0, h = 0;
    // A session RSA pair, and a session AES key wrapped under it, give the unwrap case real
    // wrapped bytes to open.
    ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, false), RsaPrivateTemplate(false),
                           &wrapPub, &wrapPrv),
              CKR_OK);
    Template key;
    key.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 3));
    const CK_OBJECT_HANDLE aes = Create(key);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, wrapPub, aes, wrapped.data(), &wrappedLength), CKR_OK);

    // Every case's template carries the label "wrong". A search for that label after each case
    // must find nothing, which also covers the session objects the token count misses.
    auto labelled = [&]() {
        Template t;
        t.Value(CKA_LABEL, label);
        return t;
    };
    const struct {
        const char* name;
        std::function<CK_RV()> call;
    } cases[] = {
        {"create, class of 2 bytes",
         [&] {
             Template t = labelled();
             t.Value(CKA_CLASS, two);
             return p11->C_CreateObject(s_, t.data(), t.size(), &h);
         }},
        {"create, class past 32 bits",
         [&] {
             Template t = labelled();
             t.Value(CKA_CLASS, wide);
             return p11->C_CreateObject(s_, t.data(), t.size(), &h);
         }},
        {"create, token flag of 8 bytes",
         [&] {
             Template t = labelled();
             t.Ulong(CKA_CLASS, CKO_DATA).Value(CKA_TOKEN, eight);
             return p11->C_CreateObject(s_, t.data(), t.size(), &h);
         }},
        {"create, private flag of 8 bytes",
         [&] {
             Template t = labelled();
             t.Ulong(CKA_CLASS, CKO_DATA).Value(CKA_PRIVATE, eight);
             return p11->C_CreateObject(s_, t.data(), t.size(), &h);
         }},
        {"generate, length of 2 bytes",
         [&] {
             Template t = labelled();
             // The number 16 given in only two bytes, {16, 0}.
             t.Value(CKA_VALUE_LEN, Bytes{16, 0});
             return GenerateKey(CKM_AES_KEY_GEN, t, &h);
         }},
        {"generate, sensitive flag of 8 bytes",
         [&] {
             Template t = labelled();
             t.Value(CKA_SENSITIVE, eight);
             return GenerateKey(CKM_AES_KEY_GEN, t, &h);
         }},
        {"pair, modulus bits of 2 bytes",
         [&] {
             Template pub = labelled();
             // {0, 4} read as a 2-byte little-endian number is 1024, a valid modulus size given in
             // the wrong width.
             pub.Value(CKA_MODULUS_BITS, Bytes{0, 4});
             CK_OBJECT_HANDLE p = 0;
             return GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, labelled(), &p, &h);
         }},
        {"pair, sign flag of 8 bytes",
         [&] {
             Template prv = labelled();
             prv.Value(CKA_SIGN, eight);
             CK_OBJECT_HANDLE p = 0;
             return GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, false), prv, &p, &h);
         }},
        {"unwrap, key type of 2 bytes",
         [&] {
             Template t = labelled();
             t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Value(CKA_KEY_TYPE, Bytes{0x1F, 0});
             return p11->C_UnwrapKey(s_, &pkcs, wrapPrv, wrapped.data(), wrappedLength, t.data(), t.size(), &h);
         }},
    };
    // Each case must answer CKR_ATTRIBUTE_VALUE_INVALID, make no token object, and leave no object
    // labelled "wrong" visible to s_.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = NewTokenObjects();
        EXPECT_EQ(c.call(), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(NewTokenObjects(), before);
        Template t = labelled();
        ASSERT_EQ(p11->C_FindObjectsInit(s_, t.data(), t.size()), CKR_OK);
        CK_OBJECT_HANDLE found[2];
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_FindObjects(s_, found, 2, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        p11->C_FindObjectsFinal(s_);
    }

    // A change with one wrong-sized entry applies none of its entries.
    const struct {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } changes[] = {{aes, CKA_ENCRYPT, eight}, {wrapPub, CKA_MODULUS_BITS, two}, {wrapPrv, CKA_SIGN, Bytes{}}};
    for (const auto& c : changes) {
        // The attribute's bytes before the change, compared again after the refusal.
        const Bytes before = Attr(c.object, c.type);
        Template t = labelled();
        t.Value(c.type, c.value);
        EXPECT_EQ(p11->C_SetAttributeValue(s_, c.object, t.data(), t.size()), CKR_ATTRIBUTE_VALUE_INVALID) << c.type;
        EXPECT_EQ(Attr(c.object, c.type), before) << c.type;
        EXPECT_TRUE(Attr(c.object, CKA_LABEL).empty()) << c.type;
    }
}

TEST_F(KeyCallsEmu, DiffieHellmanBothPartiesGetTheSameValueAndATokenKeyLandsInACardSlot)
{
    // A 512-bit prime with generator 2 from Python, printed as bare hex. An odd-length string gets
    // a leading 0 so Hex sees whole bytes: "abc" becomes "0abc".
    const std::string params = Oracle(
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "n = dh.generate_parameters(2, 512).parameter_numbers()\n"
        "print('%x' % n.p)");
    std::string primeHex = params.size() % 2 ? "0" + params : params;
    Template pubT, prvT;
    pubT.Value(CKA_PRIME, Hex(primeHex)).Value(CKA_BASE, Bytes{2});
    prvT.Flag(CKA_DERIVE, true);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    // The token makes a session DH pair over that prime. ours is its public value, which the peer
    // script uses for its exchange.
    ASSERT_EQ(GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, pubT, prvT, &pub, &prv), CKR_OK);
    const Bytes ours = Attr(pub, CKA_VALUE);
    ASSERT_FALSE(ours.empty());
    // The peer: its public value and the shared secret.
    const std::string peer = Oracle(
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "pn = dh.DHParameterNumbers(int('" +
        primeHex +
        "', 16), 2)\n"
        "k = pn.parameters().generate_private_key()\n"
        "y = k.public_key().public_numbers().y\n"
        "s = k.exchange(dh.DHPublicNumbers(int('" +
        ToHex(ours) +
        "', 16), pn).public_key())\n"
        "print('%x' % y, s.hex())");
    // The reply is "y secret", split at the first space. y is printed without padding and gets the
    // same leading 0 when its length is odd; s.hex() always has an even length.
    const size_t space = peer.find(' ');
    ASSERT_NE(space, std::string::npos) << peer;
    std::string peerHex = peer.substr(0, space);
    if (peerHex.size() % 2) peerHex = "0" + peerHex;
    const std::string secret = peer.substr(space + 1);
    Bytes peerValue = Hex(peerHex);
    // CKM_DH_PKCS_DERIVE takes the peer's public value as its parameter, so peerValue stays in
    // scope for every derive below.
    CK_MECHANISM derive = Mech(CKM_DH_PKCS_DERIVE, peerValue.data(), peerValue.size());

    struct Case {
        const char* name;
        bool token;
    } cases[] = {{"session key", false}, {"token key", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Template t;
        // A 16-byte AES key is 32 hex digits, so its value is compared with the last 32 characters
        // of the peer's secret.
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16);
        t.Flag(CKA_TOKEN, c.token).Flag(CKA_EXTRACTABLE, true).Flag(CKA_ENCRYPT, true);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11->C_DeriveKey(s_, &derive, prv, t.data(), t.size(), &h), CKR_OK);
        // Both parties hold the same secret; the key keeps its trailing bytes.
        EXPECT_EQ(ToHex(Attr(h, CKA_VALUE)), secret.substr(secret.size() - 32));
        EXPECT_EQ(Attr(h, CKA_TOKEN), Bytes{uint8_t(c.token)});
        if (c.token) {
            // A token key must land in the AES slot range: fid & 0xFFF0 == 0x0510 accepts 0x0510
            // through 0x051F. The FID's low byte, e.g. 0x11, names the card slot that must hold
            // the same 16 bytes.
            const CK_ULONG fid = Number(h, CKA_VENDOR_KEY_FID);
            EXPECT_EQ(fid & 0xFFF0u, 0x0510u);
            EXPECT_EQ(ToHex(CardSecretKey(uint8_t(fid))), secret.substr(secret.size() - 32));
        }
    }

    Template data;
    data.Ulong(CKA_CLASS, CKO_DATA);
    CK_OBJECT_HANDLE h = 0;
    // The data class is not one a derive can make, so it is refused as inconsistent.
    EXPECT_EQ(p11->C_DeriveKey(s_, &derive, prv, data.data(), data.size(), &h), CKR_TEMPLATE_INCONSISTENT);
    Template aes;
    aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES);
    // 0x7FFF0000 is used as a base handle that no object is expected to have. The derive must
    // report it as an invalid object handle.
    EXPECT_EQ(p11->C_DeriveKey(s_, &derive, 0x7FFF0000, aes.data(), aes.size(), &h), CKR_OBJECT_HANDLE_INVALID);
    // A derived key was not made by the token, as a created or unwrapped one.
    Template claimsLocal;
    claimsLocal.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16);
    claimsLocal.Flag(CKA_LOCAL, true);
    EXPECT_EQ(p11->C_DeriveKey(s_, &derive, prv, claimsLocal.data(), claimsLocal.size(), &h), CKR_ATTRIBUTE_READ_ONLY);
}

// Templates given to a call that makes a key under a template another key
// imposes (an unextractable AES key): what the caller's template may say.
struct ImposedTemplateCase {
    const char* name;
    bool token;
    int extractable;  // -1: not in the template
    CK_KEY_TYPE keyType;
    CK_RV expected;
};
// Silent templates and an agreeing CKA_EXTRACTABLE false pass. Asking for an extractable key, or
// for DES3, contradicts the imposed template and is refused.
const ImposedTemplateCase kImposedTemplateCases[] = {
    {"silent session key", false, -1, CKK_AES, CKR_OK},
    {"silent token key", true, -1, CKK_AES, CKR_OK},
    {"agreeing", false, 0, CKK_AES, CKR_OK},
    {"extractable", false, 1, CKK_AES, CKR_TEMPLATE_INCONSISTENT},
    {"other key type", false, -1, CKK_DES3, CKR_TEMPLATE_INCONSISTENT},
};

// An unwrapping key's CKA_UNWRAP_TEMPLATE holds for every key it unwraps: the
// key takes its attributes (an unextractable key stays so), an application
// template that agrees passes, one that contradicts it is refused.
TEST_F(KeyCallsEmu, UnwrapTemplateIsTheUnwrappedKeysAndAContradictionIsRefused)
{
    CK_ULONG aesType = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    const std::vector<CK_ATTRIBUTE> unextractableAes = {{CKA_KEY_TYPE, &aesType, sizeof aesType},
                                                        {CKA_EXTRACTABLE, &no, 1}};
    // The card's private key imposes an unextractable AES key on every key it unwraps.
    Template pub = RsaPublicTemplate(1024, true), prv = RsaPrivateTemplate(true);
    prv.Value(CKA_UNWRAP_TEMPLATE, ArrayBytes(unextractableAes));
    CK_OBJECT_HANDLE cardPub = 0, cardPrv = 0;
    ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv, &cardPub, &cardPrv), CKR_OK);
    // An extractable AES key is wrapped once under the card's public key, and each case unwraps
    // the same bytes.
    Template secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 7));
    secret.Flag(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE aes = Create(secret);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, cardPub, aes, wrapped.data(), &wrappedLength), CKR_OK);

    for (const ImposedTemplateCase& c : kImposedTemplateCases) {
        SCOPED_TRACE(c.name);
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.keyType).Flag(CKA_TOKEN, c.token);
        if (c.extractable >= 0) t.Flag(CKA_EXTRACTABLE, c.extractable == 1);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11->C_UnwrapKey(s_, &pkcs, cardPrv, wrapped.data(), wrappedLength, t.data(), t.size(), &h),
                  c.expected);
        if (c.expected != CKR_OK) continue;
        // Even a template silent on CKA_EXTRACTABLE yields an unextractable key, and wrapping it
        // is refused. Each key is destroyed so the token case leaves nothing behind.
        EXPECT_EQ(Attr(h, CKA_EXTRACTABLE), Bytes{0});
        Bytes out(128);
        CK_ULONG length = out.size();
        EXPECT_EQ(p11->C_WrapKey(s_, &pkcs, cardPub, h, out.data(), &length), CKR_KEY_UNEXTRACTABLE);
        EXPECT_EQ(p11->C_DestroyObject(s_, h), CKR_OK);
    }
}

// Who may wrap, unwrap and derive what, and arguments that change nothing.
TEST_F(KeyCallsEmu, AccessTableOfTheKeyCalls)
{
    // privateKey is a private, extractable token key. sealed is a session AES key that may not be
    // extracted. noWrap is a session RSA public key with CKA_WRAP false.
    Template secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 0x33));
    secret.Flag(CKA_EXTRACTABLE, true).Flag(CKA_PRIVATE, true).Flag(CKA_TOKEN, true);
    const CK_OBJECT_HANDLE privateKey = Create(secret);
    Template sealedT;
    sealedT.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 0x44));
    sealedT.Flag(CKA_EXTRACTABLE, false);
    const CK_OBJECT_HANDLE sealed = Create(sealedT);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(
        GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublicTemplate(1024, true), RsaPrivateTemplate(true), &pub, &prv),
        CKR_OK);
    Template noWrapT;
    noWrapT.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Value(CKA_MODULUS, harness::testkey::kN);
    noWrapT.Value(CKA_PUBLIC_EXPONENT, Hex("010001")).Flag(CKA_WRAP, false);
    const CK_OBJECT_HANDLE noWrap = Create(noWrapT);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    // One wrap under the card's public key gives real bytes for the unwrap rows. objectsBefore is
    // the count every row must leave unchanged.
    Bytes wrapped(256);
    CK_ULONG length = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, pub, privateKey, wrapped.data(), &length), CKR_OK);
    const CK_ULONG wrappedLength = length;
    const size_t objectsBefore = NewTokenObjects();

    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    Template tokenAes, privateAes, sessionAes;
    tokenAes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_TOKEN, true);
    privateAes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Flag(CKA_PRIVATE, true);
    sessionAes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES);
    CK_MECHANISM aesWrap = Mech(CKM_AES_KEY_WRAP);
    // The derive rows pass the first 64 bytes of the wrap buffer as the mechanism parameter. Each
    // of those rows expects a refusal for its session or its arguments.
    CK_MECHANISM dhDerive = Mech(CKM_DH_PKCS_DERIVE, wrapped.data(), 64);
    CK_OBJECT_HANDLE h = 0;
    // l is shared by the wrap rows, so each row resets it to the buffer size before its call.
    CK_ULONG l = wrapped.size();

    // rv is the one answer each row's call must give. Rows with loggedOut run while the user is
    // logged out, so ro is then a public session.
    struct Row {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV rv;
        bool loggedOut = false;
    } rows[] = {
        {"wrap with a mechanism no class offers",
         [&] {
             l = wrapped.size();
             return p11->C_WrapKey(s_, &aesWrap, pub, privateKey, wrapped.data(), &l);
         },
         CKR_MECHANISM_INVALID},
        {"wrap of an unextractable key",
         [&] {
             l = wrapped.size();
             return p11->C_WrapKey(s_, &pkcs, pub, sealed, wrapped.data(), &l);
         },
         CKR_KEY_UNEXTRACTABLE},
        {"wrap under a key not allowed to wrap",
         [&] {
             l = wrapped.size();
             return p11->C_WrapKey(s_, &pkcs, noWrap, privateKey, wrapped.data(), &l);
         },
         CKR_GENERAL_ERROR},
        {"wrap with a missing key",
         [&] {
             l = wrapped.size();
             // As the key to be wrapped, the unused handle 0x7FFF0000 must be reported as an
             // invalid key handle.
             return p11->C_WrapKey(s_, &pkcs, pub, 0x7FFF0000, wrapped.data(), &l);
         },
         CKR_KEY_HANDLE_INVALID},
        {"wrap of a private key in a public session",
         [&] {
             l = wrapped.size();
             return p11->C_WrapKey(ro, &pkcs, pub, privateKey, wrapped.data(), &l);
         },
         CKR_USER_NOT_LOGGED_IN, true},
        {"wrap without a length", [&] { return p11->C_WrapKey(s_, &pkcs, pub, privateKey, wrapped.data(), nullptr); },
         CKR_ARGUMENTS_BAD},
        {"wrap without a mechanism", [&] { return p11->C_WrapKey(s_, nullptr, pub, privateKey, wrapped.data(), &l); },
         CKR_ARGUMENTS_BAD},
        {"unwrap of a token key in a read-only session",
         [&] {
             return p11->C_UnwrapKey(ro, &pkcs, prv, wrapped.data(), wrappedLength, tokenAes.data(), tokenAes.size(),
                                     &h);
         },
         CKR_SESSION_READ_ONLY},
        {"unwrap of a private key in a public session",
         [&] {
             return p11->C_UnwrapKey(ro, &pkcs, prv, wrapped.data(), wrappedLength, privateAes.data(),
                                     privateAes.size(), &h);
         },
         CKR_USER_NOT_LOGGED_IN, true},
        {"unwrap without an out handle",
         [&] {
             return p11->C_UnwrapKey(s_, &pkcs, prv, wrapped.data(), wrappedLength, sessionAes.data(),
                                     sessionAes.size(), nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"unwrap of no bytes with a length",
         [&] { return p11->C_UnwrapKey(s_, &pkcs, prv, nullptr, 16, sessionAes.data(), sessionAes.size(), &h); },
         CKR_ARGUMENTS_BAD},
        {"unwrap with a template without entries",
         [&] { return p11->C_UnwrapKey(s_, &pkcs, prv, wrapped.data(), wrappedLength, nullptr, 2, &h); },
         CKR_ARGUMENTS_BAD},
        {"derive of a token key in a read-only session",
         [&] { return p11->C_DeriveKey(ro, &dhDerive, prv, tokenAes.data(), tokenAes.size(), &h); },
         CKR_SESSION_READ_ONLY},
        {"derive of a private key in a public session",
         [&] { return p11->C_DeriveKey(ro, &dhDerive, prv, privateAes.data(), privateAes.size(), &h); },
         CKR_USER_NOT_LOGGED_IN, true},
        {"derive without an out handle",
         [&] { return p11->C_DeriveKey(s_, &dhDerive, prv, sessionAes.data(), sessionAes.size(), nullptr); },
         CKR_ARGUMENTS_BAD},
        {"generate without a mechanism",
         [&] { return p11->C_GenerateKey(s_, nullptr, sessionAes.data(), sessionAes.size(), &h); }, CKR_ARGUMENTS_BAD},
        {"pair without out handles",
         [&] {
             CK_MECHANISM m = Mech(CKM_EC_KEY_PAIR_GEN);
             return p11->C_GenerateKeyPair(s_, &m, nullptr, 0, nullptr, 0, &h, nullptr);
         },
         CKR_ARGUMENTS_BAD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The read-only session is a public one while the user is logged out.
        if (r.loggedOut) p11->C_Logout(s_);
        EXPECT_EQ(r.call(), r.rv);
        if (r.loggedOut) {
            ASSERT_EQ(LogIn(s_), CKR_OK);
        }
        // Every row must leave the number of token objects as it was before the table.
        EXPECT_EQ(NewTokenObjects(), objectsBefore);
    }
}

// Every call that takes a template holds it to one value for each type: a type
// named twice with two values is refused and nothing is made or changed (the
// call must not check one value and keep the other: an unextractable key
// unwrapped extractable, a token object from a read-only session); named twice
// with one value it is taken as named once.
TEST_F(KeyCallsEmu, TypeNamedTwiceIsRefusedWithTwoValuesAndTakenOnceWithOne)
{
    // The unwrapping key imposes an unextractable key and cannot be changed.
    CK_BBOOL no = CK_FALSE;
    const std::vector<CK_ATTRIBUTE> unextractable = {{CKA_EXTRACTABLE, &no, 1}};
    Template pub = RsaPublicTemplate(1024, true), prv = RsaPrivateTemplate(true);
    prv.Value(CKA_UNWRAP_TEMPLATE, ArrayBytes(unextractable)).Flag(CKA_MODIFIABLE, false);
    CK_OBJECT_HANDLE cardPub = 0, cardPrv = 0;
    ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv, &cardPub, &cardPrv), CKR_OK);
    // The AES key labelled "twice" is wrapped for the unwrap row, changed by the set row, and
    // sought by the search at the end.
    Template secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 7));
    secret.Flag(CKA_EXTRACTABLE, true).Value(CKA_LABEL, {'t', 'w', 'i', 'c', 'e'});
    const CK_OBJECT_HANDLE aes = Create(secret);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_WrapKey(s_, &pkcs, cardPub, aes, wrapped.data(), &wrappedLength), CKR_OK);
    // A DH pair over the harness prime. Its own public value serves as the peer value for the
    // derive row.
    Template dhPub, dhPrv;
    dhPub.Value(CKA_PRIME, harness::kDhPrime).Value(CKA_BASE, Bytes{2});
    dhPrv.Flag(CKA_DERIVE, true);
    CK_OBJECT_HANDLE dhPubKey = 0, dhPrvKey = 0;
    ASSERT_EQ(GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, dhPub, dhPrv, &dhPubKey, &dhPrvKey), CKR_OK);
    Bytes peer = Attr(dhPubKey, CKA_VALUE);
    CK_MECHANISM dhDerive = Mech(CKM_DH_PKCS_DERIVE, peer.data(), peer.size());
    // A read-only session for the CKA_TOKEN rows. A second value of true there would make a token
    // object from a read-only session.
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);

    // Each row's call with its template, which names the type twice.
    using Call = std::function<CK_RV(Template&, CK_OBJECT_HANDLE*)>;
    // Each row names the type it repeats and a call that adds its own entries to the template. The
    // call writes what it made through h; the set row writes aes, so the check reads the changed
    // key.
    const struct {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        Call call;
    } rows[] = {
        {"create", CKA_EXTRACTABLE,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Value(CKA_VALUE, Bytes(16, 1));
             return p11->C_CreateObject(s_, t.data(), t.size(), h);
         }},
        {"create in a read-only session", CKA_TOKEN,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_CLASS, CKO_DATA);
             return p11->C_CreateObject(ro, t.data(), t.size(), h);
         }},
        {"generate in a read-only session", CKA_TOKEN,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_VALUE_LEN, 16);
             return GenerateKey(CKM_AES_KEY_GEN, t, h, ro);
         }},
        {"generate", CKA_EXTRACTABLE,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_VALUE_LEN, 16);
             return GenerateKey(CKM_AES_KEY_GEN, t, h);
         }},
        {"pair, public template in a read-only session", CKA_TOKEN,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Value(CKA_EC_PARAMS, kP256);
             CK_OBJECT_HANDLE other = 0;
             return GeneratePair(CKM_EC_KEY_PAIR_GEN, t, Template(), h, &other, ro);
         }},
        {"pair, private template", CKA_EXTRACTABLE,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             Template ecPub;
             ecPub.Value(CKA_EC_PARAMS, kP256);
             CK_OBJECT_HANDLE other = 0;
             return GeneratePair(CKM_EC_KEY_PAIR_GEN, ecPub, t, &other, h);
         }},
        {"unwrap against an unwrap template", CKA_EXTRACTABLE,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES);
             return p11->C_UnwrapKey(s_, &pkcs, cardPrv, wrapped.data(), wrappedLength, t.data(), t.size(), h);
         }},
        {"derive", CKA_EXTRACTABLE,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Ulong(CKA_VALUE_LEN, 16);
             return p11->C_DeriveKey(s_, &dhDerive, dhPrvKey, t.data(), t.size(), h);
         }},
        {"set", CKA_ENCRYPT,
         [&](Template& t, CK_OBJECT_HANDLE* h) {
             *h = aes;
             return p11->C_SetAttributeValue(s_, aes, t.data(), t.size());
         }},
    };
    for (const auto& r : rows) {
        for (const bool twoValues : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (twoValues ? ", two values" : ", one value twice"));
            const size_t tokenObjects = NewTokenObjects();
            // FindAll with no template counts every object visible to s_, including session
            // objects that the token count misses.
            const size_t objects = harness::FindAll(p11, s_, nullptr, 0).size();
            const Bytes before = Attr(aes, CKA_ENCRYPT);
            Template t;
            // With twoValues the type reads false and then true; without it, false twice. For
            // example, the create row with two values asks for a key that is both unextractable
            // and extractable. The two-value run comes first, so the set row's before still holds
            // the key's original CKA_ENCRYPT.
            t.Flag(r.type, false).Flag(r.type, twoValues);
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = r.call(t, &h);
            // After a refusal, the token count, the count of all objects visible to s_, and aes's
            // CKA_ENCRYPT must all be unchanged. After success, the object h names must hold false
            // for the type.
            if (twoValues) {
                EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
                EXPECT_EQ(NewTokenObjects(), tokenObjects);
                EXPECT_EQ(harness::FindAll(p11, s_, nullptr, 0).size(), objects);
                EXPECT_EQ(Attr(aes, CKA_ENCRYPT), before);
            } else {
                ASSERT_EQ(rv, CKR_OK);
                EXPECT_EQ(Attr(h, r.type), Bytes{0});
            }
        }
    }

    // A search for a type with two values finds nothing; with one value twice
    // it finds as with the value once.
    for (const bool twoValues : {true, false}) {
        Template t;
        // The label picks out aes alone. With two values the search asks for a key both
        // extractable and not, and must find nothing. With one value twice it must find exactly
        // aes.
        t.Value(CKA_LABEL, {'t', 'w', 'i', 'c', 'e'}).Flag(CKA_EXTRACTABLE, true).Flag(CKA_EXTRACTABLE, !twoValues);
        const std::vector<CK_OBJECT_HANDLE> found = harness::FindAll(p11, s_, t.data(), t.size());
        EXPECT_EQ(found, twoValues ? std::vector<CK_OBJECT_HANDLE>{} : std::vector<CK_OBJECT_HANDLE>{aes});
    }
}

// A base key's CKA_DERIVE_TEMPLATE holds for every key derived from it, as an
// unwrapping key's CKA_UNWRAP_TEMPLATE for the keys it unwraps.
TEST_F(KeyCallsEmu, DeriveTemplateIsTheDerivedKeysAndAContradictionIsRefused)
{
    CK_ULONG aesType = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    const std::vector<CK_ATTRIBUTE> unextractableAes = {{CKA_KEY_TYPE, &aesType, sizeof aesType},
                                                        {CKA_EXTRACTABLE, &no, 1}};
    // The DH private key imposes an unextractable AES key on every key derived from it. The pair
    // is a session pair over the harness prime.
    Template pub, prv;
    pub.Value(CKA_PRIME, harness::kDhPrime).Value(CKA_BASE, Bytes{2});
    prv.Flag(CKA_DERIVE, true).Value(CKA_DERIVE_TEMPLATE, ArrayBytes(unextractableAes));
    CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
    ASSERT_EQ(GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, pub, prv, &pubKey, &prvKey), CKR_OK);
    // The pair's own public value is the peer value for every derive in the loop.
    Bytes peer = Attr(pubKey, CKA_VALUE);
    CK_MECHANISM derive = Mech(CKM_DH_PKCS_DERIVE, peer.data(), peer.size());

    for (const ImposedTemplateCase& c : kImposedTemplateCases) {
        SCOPED_TRACE(c.name);
        const size_t tokenObjects = NewTokenObjects();
        Template t;
        t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.keyType).Ulong(CKA_VALUE_LEN, 16);
        t.Flag(CKA_TOKEN, c.token);
        if (c.extractable >= 0) t.Flag(CKA_EXTRACTABLE, c.extractable == 1);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11->C_DeriveKey(s_, &derive, prvKey, t.data(), t.size(), &h), c.expected);
        // A refused case must leave the token objects as they were, which the token case checks.
        if (c.expected != CKR_OK) {
            EXPECT_EQ(NewTokenObjects(), tokenObjects);
            continue;
        }
        // Silent or agreeing templates give unextractable keys whose CKA_VALUE cannot be read
        // (CKR_ATTRIBUTE_SENSITIVE). Each key is destroyed before the next case.
        EXPECT_EQ(Attr(h, CKA_EXTRACTABLE), Bytes{0});
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(s_, h, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(p11->C_DestroyObject(s_, h), CKR_OK);
    }
}

}  // namespace
