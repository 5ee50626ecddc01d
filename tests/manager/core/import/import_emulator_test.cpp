// The import services on the built module and the emulated token (this binary
// runs under "zarq-emu run"): PKCS#12 files of both roads, PKCS#7 bundles and
// certificate files made by the openssl command line become token objects,
// or give their code and leave the token's objects as they were. A wrapped
// function list records every template and fails a chosen C_CreateObject;
// PyKCS11 reads the objects back and signs, openssl verifies. A token pulled
// amid an import is told as removed.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "manager/core/import/cert_file_import.h"
#include "manager/core/import/import_id.h"
#include "manager/core/import/import_message_choice.h"
#include "manager/core/import/p12_import.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using importtest::Bytes;
using importtest::Fixture;
using importtest::kP12Password;

using harness::kUserPin;
// The curve parameters the EC case expects to read back as CKA_EC_PARAMS of the public key made
// from ec256.p12.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// The module's own function list and the one read-write session, both set by SetUpTestSuite; every
// helper and case shares them, and PlugBack replaces the session after a pull.
CK_FUNCTION_LIST_PTR p11 = nullptr;
CK_SESSION_HANDLE session = 0;

// The list the services get: C_CreateObject recorded, and failed on its Nth call.
CK_FUNCTION_LIST wrapped;
// One recorded template entry; the value is copied into owned bytes so the record outlives the
// caller's buffers.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};
// Every template passed to the wrapped C_CreateObject since the last Row was built or the last
// explicit clear, in call order.
std::vector<std::vector<Attribute>> creates;
// The call number, counted from 1, that RecordingCreate fails; 0 never matches because the count
// is at least 1 once the call is recorded.
size_t failAt = 0;
// The code a failed call returns; Row resets it to CKR_OK with failAt.
CK_RV failWith = CKR_OK;

// Records the template before deciding, so the failed call is counted too. With failAt 3, calls
// one and two reach the module, and call three is recorded and returns failWith with a zero handle
// without reaching the token. Tests then expect creates.size() to equal failAt, which shows the
// import made no further calls after the failure.
CK_RV RecordingCreate(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h)
{
    std::vector<Attribute> record;
    for (CK_ULONG i = 0; i < n; ++i) {
        // A null pValue with a zero length gives an empty value here.
        const auto* p = static_cast<const unsigned char*>(t[i].pValue);
        record.push_back({t[i].type, Bytes(p, p + t[i].ulValueLen)});
    }
    creates.push_back(record);
    if (creates.size() == failAt) {
        *h = 0;
        return failWith;
    }
    return p11->C_CreateObject(s, t, n, h);
}

// Collects each message the import services show, keeping ids and texts in the same order, so
// tests can check both the count and the wording.
class RecordingSink : public mgr::MessageSink {
public:
    void ShowMessage(unsigned long id, const std::string& text) override
    {
        ids.push_back(id);
        texts.push_back(text);
    }
    std::vector<unsigned long> ids;
    std::vector<std::string> texts;
};

// Lists every object the session can see by searching with an empty template, 16 handles per call,
// until a call returns none.
std::set<CK_OBJECT_HANDLE> AllObjects()
{
    std::set<CK_OBJECT_HANDLE> found;
    // A failed search gives a set holding only the all-ones handle rather than an empty set, so it
    // is not read as a token with no objects.
    if (p11->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return {~CK_OBJECT_HANDLE(0)};
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(session, h, 16, &n) == CKR_OK && n != 0) found.insert(h, h + n);
    p11->C_FindObjectsFinal(session);
    return found;
}

// Uses the usual two-call read: the first call with a null buffer learns the length, the second
// fills it. Any failure, or an attribute marked unavailable, gives empty bytes, which tests
// compare as a value.
Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (p11->C_GetAttributeValue(session, h, &a, 1) != CKR_OK) return {};
    // The second call may report a shorter length than the first, so the buffer is trimmed to it.
    v.resize(a.ulValueLen);
    return v;
}

// Gives the object's class, or the all-ones value when the attribute is missing or not exactly one
// CK_ULONG wide. That value matches no CKO_ constant, so callers treat the object as none of the
// classes they look for.
CK_ULONG ClassOf(CK_OBJECT_HANDLE h)
{
    const Bytes v = Attr(h, CKA_CLASS);
    CK_ULONG c = ~CK_ULONG(0);
    if (v.size() == sizeof c) std::memcpy(&c, v.data(), sizeof c);
    return c;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The objects an import made, removed again when the row ends.
class Row {
public:
    // The snapshot must be taken before the import runs, because New and Unchanged compare against
    // it. The recording state is reset here, so each case counts its creates from 1 and nothing
    // fails unless the case sets failAt.
    Row() : before_(AllObjects())
    {
        creates.clear();
        failAt = 0;
        failWith = CKR_OK;
    }
    // Destroys whatever appeared since the snapshot, so the next case starts from the same token
    // contents; this also covers objects made outside the wrapped list.
    ~Row()
    {
        for (CK_OBJECT_HANDLE h : New()) p11->C_DestroyObject(session, h);
    }
    // Handles present now but absent from the snapshot, in the set's ascending order, not in
    // creation order.
    std::vector<CK_OBJECT_HANDLE> New() const
    {
        std::vector<CK_OBJECT_HANDLE> made;
        for (CK_OBJECT_HANDLE h : AllObjects())
            if (before_.count(h) == 0) made.push_back(h);
        return made;
    }
    // True only when the visible handle set is exactly the snapshot: nothing added, and nothing
    // destroyed.
    bool Unchanged() const { return AllObjects() == before_; }

private:
    std::set<CK_OBJECT_HANDLE> before_;
};

// The road the import dialog takes for the file.
int ImportP12File(const std::string& path, const char* password, const mgr::vvCertValue& cache, RecordingSink& sink)
{
    // IsECCPfx returning 0 selects the EC road; any other result sends the file to the RSA road. A
    // file that can't be read as EC, such as ec256.p12 with a wrong password, therefore gets the
    // RSA road's code.
    if (mgr::IsECCPfx(path.c_str(), password) == 0)
        return mgr::ImportEC(&wrapped, session, path.c_str(), password, cache, sink);
    return mgr::ImportP12(&wrapped, session, path.c_str(), password, cache, sink);
}

// Only the order of types is kept, so tests can compare whole templates against the expected lists
// below.
std::vector<CK_ATTRIBUTE_TYPE> Types(const std::vector<Attribute>& t)
{
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const Attribute& a : t) types.push_back(a.type);
    return types;
}

// Every CK_ULONG value 8 bytes, every flag 1 byte.
void ExpectValueSizes(const std::vector<Attribute>& t)
{
    // Types not named in the switch are left unchecked, whatever their length.
    for (const Attribute& a : t) {
        switch (a.type) {
            case CKA_CLASS:
            case CKA_KEY_TYPE:
            case CKA_CERTIFICATE_TYPE:
                EXPECT_EQ(a.value.size(), 8u) << std::hex << a.type;
                break;
            case CKA_TOKEN:
            case CKA_PRIVATE:
            case CKA_LOCAL:
            case CKA_DERIVE:
            case CKA_DECRYPT:
            case CKA_SIGN:
            case CKA_ENCRYPT:
            case CKA_VERIFY:
                EXPECT_EQ(a.value.size(), 1u) << std::hex << a.type;
                break;
            default:
                break;
        }
    }
}

// Gives the first entry of that type, or null. Callers dereference it at once, so a missing
// attribute ends the test with a crash rather than a failed expectation.
const Attribute* Find(const std::vector<Attribute>& t, CK_ATTRIBUTE_TYPE type)
{
    for (const Attribute& a : t)
        if (a.type == type) return &a;
    return nullptr;
}

// Accepts only the 36-character textual UUID form in lower case: dashes at 8, 13, 18 and 23, hex
// digits elsewhere. For example, "0123abcd-4567-89ef-0123-456789abcdef" passes, while the same id
// with "ABCD" fails the upper-case check.
bool LooksLikeKeyPairId(const Bytes& id)
{
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        // A dash is required at exactly these positions and rejected anywhere else.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && !std::isxdigit(id[i])) return false;
        if (!dash && std::isupper(id[i])) return false;
    }
    return true;
}

// The point of an EC key file as openssl prints it: the last 65 bytes of the
// DER public key.
Bytes OpensslEcPoint(const std::string& keyFile)
{
    // The temporary directory holds the DER public key that openssl writes. It is read back before
    // the function returns.
    harness::TempDir dir("qx_import_point");
    harness::Output out = harness::RunToEnd(
        {"openssl", "ec", "-in", Fixture(keyFile), "-pubout", "-outform", "DER", "-out", dir / "pub.der"}, {}, true);
    EXPECT_EQ(out.exit, 0) << out.text;
    const Bytes der = importtest::FileBytes(dir / "pub.der");
    // A file shorter than 65 bytes gives empty bytes, so the point comparison in the caller fails
    // instead of reading out of range.
    return der.size() < 65 ? Bytes{} : Bytes(der.end() - 65, der.end());
}

// PyKCS11 reads the objects under `id` and signs with the private key;
// openssl verifies the signature with the certificate file's public key.
void CheckWithClients(const Bytes& id, const std::string& certPem)
{
    // A data file is signed by PyKCS11 through the built module with the user PIN, under the hex
    // form of the id. The script prints key=value lines, and the parsed values are checked here.
    harness::TempDir dir("qx_import_check");
    {
        // The braces close the stream, so the data is flushed before the script reads it.
        std::ofstream(dir / "data") << "data signed on the token";
    }
    harness::Output py =
        harness::RunToEnd({"/usr/bin/python3", harness::SourcePath("tests/manager/core/import/check_pykcs11.py"),
                           harness::BuildPath("quarnix.so"), kUserPin, importtest::Hex(id), dir / "data", dir / "sig"},
                          harness::ForeignClientEnv(), true);
    ASSERT_EQ(py.exit, 0) << py.text;
    const auto values = harness::LineValues(py.text);
    // The script reports the classes it found under the id, sorted by name; exactly one
    // certificate, one private key and one public key are expected.
    EXPECT_EQ(values.at("classes"), "certificate,private,public") << py.text;
    EXPECT_EQ(values.at("certificate.value"), importtest::Hex(importtest::CertDer(certPem)));
    harness::Output pub = harness::RunToEnd(
        {"openssl", "x509", "-in", Fixture(certPem), "-pubkey", "-noout", "-out", dir / "pub.pem"}, {}, true);
    ASSERT_EQ(pub.exit, 0) << pub.text;
    // Verification uses only the public key taken from the certificate fixture, so it passes only
    // if the token's private key matches that certificate.
    harness::Output verified = harness::RunToEnd(
        {"openssl", "dgst", "-sha256", "-verify", dir / "pub.pem", "-signature", dir / "sig", dir / "data"}, {}, true);
    EXPECT_EQ(verified.exit, 0) << verified.text;
    EXPECT_NE(verified.text.find("Verified OK"), std::string::npos) << verified.text;
    // The client's log-in and log-out may have been the token's.
    const CK_RV rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, CK_ULONG(std::strlen(kUserPin)));
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
}

class ImportEmu : public ::testing::Test {
protected:
    // Loads the module from QX_BUILD_DIR, or from the working directory when that variable is
    // unset. It opens one read-write session on slot 1 and logs in as user. Every case then runs
    // in that logged-in session.
    static void SetUpTestSuite()
    {
        const char* dir = std::getenv("QX_BUILD_DIR");
        const std::string path = std::string(dir != nullptr ? dir : ".") + "/quarnix.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&p11), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, CK_ULONG(std::strlen(kUserPin))), CKR_OK);
        // The copy is taken after initialisation, so every entry except C_CreateObject calls the
        // module directly.
        wrapped = *p11;
        wrapped.C_CreateObject = RecordingCreate;
        // Every case reads fixture files, so the suite stops here if Fixture points rsa.p12 under
        // "/nonexistent".
        ASSERT_NE(Fixture("rsa.p12").rfind("/nonexistent", 0), 0u);
    }
    static void TearDownTestSuite()
    {
        // Slot 1 is the only slot the suite opens sessions on.
        p11->C_CloseAllSessions(1);
        p11->C_Finalize(nullptr);
    }
};

// The template order the RSA road must send for the private key. Whole-vector equality also checks
// that no attribute is added, dropped or repeated.
const std::vector<CK_ATTRIBUTE_TYPE> kRsaPrivate = {
    CKA_CLASS,   CKA_TOKEN,      CKA_PRIVATE,    CKA_LABEL,           CKA_KEY_TYPE,         CKA_ID,
    CKA_LOCAL,   CKA_SUBJECT,    CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
// The certificate template, shared by the RSA road, the PKCS#7 bundles and the certificate files.
const std::vector<CK_ATTRIBUTE_TYPE> kCert = {
    CKA_CLASS,   CKA_TOKEN,  CKA_PRIVATE,       CKA_LABEL, CKA_CERTIFICATE_TYPE,
    CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_ID};
const std::vector<CK_ATTRIBUTE_TYPE> kRsaPublic = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL,   CKA_KEY_TYPE,
                                                   CKA_ID,    CKA_LOCAL, CKA_SUBJECT, CKA_MODULUS, CKA_PUBLIC_EXPONENT};
// The EC road sends these with no CKA_LOCAL, and its certificate template below has no
// CKA_PRIVATE, unlike the RSA lists.
const std::vector<CK_ATTRIBUTE_TYPE> kEcPublic = {CKA_CLASS,    CKA_TOKEN,   CKA_PRIVATE, CKA_LABEL,
                                                  CKA_KEY_TYPE, CKA_ID,      CKA_SUBJECT, CKA_EC_PARAMS,
                                                  CKA_EC_POINT, CKA_ENCRYPT, CKA_VERIFY};
const std::vector<CK_ATTRIBUTE_TYPE> kEcPrivate = {CKA_CLASS, CKA_TOKEN,     CKA_PRIVATE, CKA_LABEL,    CKA_KEY_TYPE,
                                                   CKA_ID,    CKA_SUBJECT,   CKA_DERIVE,  CKA_EC_POINT, CKA_DECRYPT,
                                                   CKA_SIGN,  CKA_EC_PARAMS, CKA_VALUE};
const std::vector<CK_ATTRIBUTE_TYPE> kEcCert = {CKA_CLASS,   CKA_TOKEN,  CKA_LABEL,         CKA_CERTIFICATE_TYPE,
                                                CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,
                                                CKA_ID};

// Each case gives a file, a password and the codes it may return. Files that should import must
// add exactly one private key, one public key and one certificate, sharing an id in the key-pair
// form. Every other file must leave the token unchanged, including the EC file whose certificate
// step fails after its keys were made.
TEST_F(ImportEmu, Pkcs12FilesBecomeAKeyPairAndCertificateOrLeaveNothing)
{
    enum Kind { kNone, kRsa, kEc };
    struct Case {
        const char* file;
        const char* password;
        // Truncated and garbage files may give either code, depending on how far parsing gets.
        std::vector<int> codes;  // accepted results
        Kind kind;
        const char* certPem = nullptr;
        const char* label = nullptr;
        bool viaClients = false;
    };
    const Case cases[] = {
        {"rsa.p12", kP12Password, {0}, kRsa, "rsa.pem", "Alice Example's Example CA ID", true},
        {"rsa_legacy.p12", kP12Password, {0}, kRsa, "rsa.pem", "Alice Example's Example CA ID", false},
        {"rsa_empty.p12", "", {0}, kRsa, "rsa.pem", "Alice Example's Example CA ID", false},
        {"rsa_nomac.p12", kP12Password, {0}, kRsa, "rsa.pem", "Alice Example's Example CA ID", false},
        {"noname.p12", kP12Password, {0}, kRsa, "noname.pem", "Only Org's Example CA ID", false},
        {"ec256.p12", kP12Password, {0}, kEc, "ec256.pem", "Bob Curve's Example CA ID", true},
        {"ec384.p12", kP12Password, {4}, kNone},
        {"dsa.p12", kP12Password, {4}, kNone},
        {"rsa.p12", "wrong", {1}, kNone},
        {"rsa_legacy.p12", "wrong", {1}, kNone},
        {"rsa.p12", "", {1}, kNone},
        {"rsa_empty.p12", "wrong", {1}, kNone},
        {"ec256.p12", "wrong", {1}, kNone},  // not known as EC: the RSA road gives 1
        {"truncated.p12", kP12Password, {1, 4}, kNone},
        {"garbage.p12", kP12Password, {1, 4}, kNone},
        {"rsa.pem", kP12Password, {4}, kNone},
        {"missing.p12", kP12Password, {3}, kNone},
        // The certificate step needs a common name: created keys are destroyed again.
        {"ecnoname.p12", kP12Password, {2}, kNone},
    };
    for (const Case& c : cases) {
        // The trace prints the password too, so cases that share a file can be told apart.
        SCOPED_TRACE(std::string(c.file) + " / " + c.password);
        Row row;
        RecordingSink sink;
        const int rc = ImportP12File(Fixture(c.file), c.password, {}, sink);
        // No case of this table shows a message; duplicate-certificate messages need a cache, and
        // every case here passes an empty one.
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), rc), c.codes.end()) << rc;
        EXPECT_TRUE(sink.ids.empty());
        if (c.kind == kNone) {
            EXPECT_TRUE(row.Unchanged());
            continue;
        }
        const std::vector<CK_OBJECT_HANDLE> made = row.New();
        ASSERT_EQ(made.size(), 3u);
        CK_OBJECT_HANDLE priv = 0, pub = 0, cert = 0;
        for (CK_OBJECT_HANDLE h : made)
            (ClassOf(h) == CKO_PRIVATE_KEY ? priv : ClassOf(h) == CKO_PUBLIC_KEY ? pub : cert) = h;
        ASSERT_TRUE(priv && pub && cert);
        const Bytes id = Attr(cert, CKA_ID);
        EXPECT_TRUE(LooksLikeKeyPairId(id)) << Text(id);
        EXPECT_EQ(Attr(priv, CKA_ID), id);
        EXPECT_EQ(Attr(pub, CKA_ID), id);
        EXPECT_EQ(Attr(cert, CKA_VALUE), importtest::CertDer(c.certPem));
        EXPECT_EQ(Text(Attr(cert, CKA_LABEL)), c.label);
        // The RSA keys take the certificate's label, while the EC road gives both keys the fixed
        // label "acan".
        const std::string keyLabel = c.kind == kRsa ? c.label : "acan";
        EXPECT_EQ(Text(Attr(priv, CKA_LABEL)), keyLabel);
        EXPECT_EQ(Text(Attr(pub, CKA_LABEL)), keyLabel);

        // The templates show the order of creation: for RSA, private key, certificate, public key;
        // for EC, public key, private key, certificate. The indices below depend on that order.
        ASSERT_EQ(creates.size(), 3u);
        for (const auto& t : creates) ExpectValueSizes(t);
        if (c.kind == kRsa) {
            EXPECT_EQ(Types(creates[0]), kRsaPrivate);
            EXPECT_EQ(Types(creates[1]), kCert);
            EXPECT_EQ(Types(creates[2]), kRsaPublic);
            // Both RSA keys must carry the same modulus bytes, so the public key made last belongs
            // to the private key made first.
            EXPECT_EQ(Find(creates[0], CKA_MODULUS)->value, Find(creates[2], CKA_MODULUS)->value);
        } else {
            EXPECT_EQ(Types(creates[0]), kEcPublic);
            EXPECT_EQ(Types(creates[1]), kEcPrivate);
            EXPECT_EQ(Types(creates[2]), kEcCert);
            EXPECT_EQ(Attr(pub, CKA_EC_PARAMS), kP256);
            // The expected point is the 65-byte point from openssl behind a two-byte header whose
            // second byte, 0x41, is 65. Both EC keys must send exactly this value.
            Bytes point = {0x04, 0x41};
            const Bytes xy = OpensslEcPoint("ec256.key");
            point.insert(point.end(), xy.begin(), xy.end());
            EXPECT_EQ(Find(creates[0], CKA_EC_POINT)->value, point);
            EXPECT_EQ(Find(creates[1], CKA_EC_POINT)->value, point);
            // The EC private value must be 32 bytes long.
            EXPECT_EQ(Find(creates[1], CKA_VALUE)->value.size(), 32u);
            EXPECT_EQ(Find(creates[1], CKA_ID)->value, id);
        }
        if (c.viaClients) CheckWithClients(id, c.certPem);
    }
}

// Two files that differ in where the CA certificate's bag sits must both import the end-entity
// certificate from rsa.pem, not the CA, with the matching key.
TEST_F(ImportEmu, Pkcs12KeyPairsWithTheirOwnCertificateWhateverTheBagOrder)
{
    for (const char* file : {"bag_order_ca_first.p12", "bag_order_ca_last.p12"}) {
        SCOPED_TRACE(file);
        Row row;
        RecordingSink sink;
        // Only the private key and the certificate are picked out; other new objects are left to
        // the Row to destroy.
        ASSERT_EQ(ImportP12File(Fixture(file), kP12Password, {}, sink), 0);
        CK_OBJECT_HANDLE priv = 0, cert = 0;
        for (CK_OBJECT_HANDLE h : row.New()) {
            if (ClassOf(h) == CKO_PRIVATE_KEY) priv = h;
            if (ClassOf(h) == CKO_CERTIFICATE) cert = h;
        }
        ASSERT_TRUE(priv && cert);
        EXPECT_EQ(Attr(cert, CKA_VALUE), importtest::CertDer("rsa.pem"));
        // The private key's modulus is the certificate's.
        EXPECT_EQ(Find(creates[0], CKA_MODULUS)->value, Find(creates[2], CKA_MODULUS)->value);
    }
}

// rsa.p12 is imported once for real; then a cache holding its certificate makes both RSA files
// give 0 with one duplicate message, no create call and no new object.
TEST_F(ImportEmu, Pkcs12AlreadyOnTheTokenIsRefusedWithOneMessage)
{
    Row row;
    RecordingSink sink;
    ASSERT_EQ(ImportP12File(Fixture("rsa.p12"), kP12Password, {}, sink), 0);
    const size_t after = row.New().size();
    ASSERT_EQ(after, 3u);
    // The cache stands for the certificates the dialog already read from the token; order plays no
    // part in this check.
    const mgr::vvCertValue cache = {importtest::CertDer("ca.pem"), importtest::CertDer("rsa.pem")};
    for (const char* file : {"rsa.p12", "rsa_legacy.p12"}) {
        SCOPED_TRACE(file);
        RecordingSink again;
        // creates is cleared by hand because no new Row is made inside the loop.
        creates.clear();
        EXPECT_EQ(ImportP12File(Fixture(file), kP12Password, cache, again), 0);
        // g_bNoSaveCert is global state of the module, set by the duplicate check.
        EXPECT_TRUE(mgr::g_bNoSaveCert);
        EXPECT_EQ(again.ids, std::vector<unsigned long>{5033});
        EXPECT_EQ(again.texts, std::vector<std::string>{"The certificate already exists, cannot import!"});
        EXPECT_TRUE(creates.empty());
        EXPECT_EQ(row.New().size(), after);
    }
    // The next check clears the flag.
    RecordingSink ec;
    // The cache holds no EC certificate, so the EC import goes ahead and the global flag must drop
    // back to false.
    EXPECT_EQ(ImportP12File(Fixture("ec256.p12"), kP12Password, cache, ec), 0);
    EXPECT_FALSE(mgr::g_bNoSaveCert);
}

// Each case fails one chosen create with a chosen code and checks the mapped result. For PKCS#12,
// for example, CKR_DEVICE_MEMORY gives 2 and CKR_USER_NOT_LOGGED_IN gives 11, while bundles and
// certificate files return the CK_RV itself as their code. The import must stop at the failed call
// and destroy what it had already made.
TEST_F(ImportEmu, AFailedObjectStepLeavesNothingOfTheImport)
{
    enum Kind { kP12, kP7, kCer };
    struct Case {
        Kind kind;
        const char* file;
        size_t failAt;
        CK_RV rv;
        int code;
    };
    const Case cases[] = {
        {kP12, "rsa.p12", 1, CKR_DEVICE_MEMORY, 2},
        {kP12, "rsa.p12", 2, CKR_TEMPLATE_INCONSISTENT, 4},
        {kP12, "rsa.p12", 3, CKR_DEVICE_MEMORY, 2},
        {kP12, "rsa.p12", 3, CKR_USER_NOT_LOGGED_IN, 11},
        {kP12, "rsa.p12", 1, CKR_KEY_SIZE_RANGE, 7},
        {kP12, "rsa.p12", 2, CKR_MECHANISM_PARAM_INVALID, 7},
        {kP12, "rsa.p12", 2, CKR_KEY_TYPE_INCONSISTENT, 8},
        {kP12, "rsa.p12", 3, CKR_PIN_INCORRECT, 1},
        {kP12, "rsa.p12", 3, CKR_DEVICE_ERROR, 4},
        {kP12, "rsa.p12", 3, CKR_ATTRIBUTE_VALUE_INVALID, 2},
        {kP12, "ec256.p12", 2, CKR_DEVICE_MEMORY, 2},
        {kP12, "ec256.p12", 3, CKR_TEMPLATE_INCONSISTENT, 4},
        {kP7, "three.p7b", 2, CKR_DEVICE_MEMORY, 2},
        {kP7, "three.p7b", 3, CKR_TEMPLATE_INCONSISTENT, int(CKR_TEMPLATE_INCONSISTENT)},
        {kCer, "rsa.cer", 1, CKR_USER_NOT_LOGGED_IN, int(CKR_USER_NOT_LOGGED_IN)},
    };
    for (const Case& c : cases) {
        // failAt and rv are printed because several cases share a file.
        SCOPED_TRACE(std::string(c.file) + " create " + std::to_string(c.failAt) + " rv " + std::to_string(c.rv));
        Row row;
        // Set after the Row, whose constructor would reset them.
        failAt = c.failAt;
        failWith = c.rv;
        RecordingSink sink;
        int rc = -1;
        if (c.kind == kP12) {
            rc = ImportP12File(Fixture(c.file), kP12Password, {}, sink);
        } else if (c.kind == kP7) {
            mgr::CImportP7 p7({});
            // The third argument is a size limit; 1 << 20 is 1048576 here, and the bundle-size
            // test passes the token's free memory instead.
            rc = p7.ImportP7(&wrapped, session, 1 << 20, Fixture(c.file).c_str(), sink);
        } else {
            mgr::CImportCer cer({});
            rc = cer.ImportCer(&wrapped, session, 1 << 20, Fixture(c.file).c_str(), sink);
        }
        EXPECT_EQ(rc, c.code);
        // Equality means no create was tried after the failing one.
        EXPECT_EQ(creates.size(), c.failAt);
        // Passing requires that the objects made before the failure were destroyed again by the
        // import itself, not by the Row.
        EXPECT_TRUE(row.Unchanged());
    }
}

// Runs bundles and single certificate files against a cache of certificates said to be on the
// token. Each cached certificate is skipped with one 5033 message, and the others are stored in
// file order with the certificate template. Every stored id is 52 bytes and starts with the
// 36-byte certificate prefix.
TEST_F(ImportEmu, BundlesAndCertificateFilesStoreEachCertificateOnce)
{
    enum Kind { kP7, kCer };
    struct Case {
        Kind kind;
        const char* file;
        // DER values built from PEM fixture names.
        std::vector<std::string> onToken;  // the cache
        int code;
        std::vector<std::string> stored;  // PEM fixtures stored, in order
        size_t messages;
        bool duplicateFlag;
    };
    const std::vector<std::string> three = {"ca.pem", "rsa.pem", "ec256.pem"};
    const Case cases[] = {
        {kP7, "three.p7b", {}, 0, three, 0, false},
        {kP7, "three_pkcs7.p7b", {}, 0, three, 0, false},
        {kP7, "three_certlabel.p7b", {}, 0, three, 0, false},
        {kP7, "ca_in_middle.p7b", {"ca.pem"}, 0, {"rsa.pem", "ec256.pem"}, 1, false},
        {kP7, "ca_at_end.p7b", {"ca.pem"}, 0, {"rsa.pem", "ec256.pem"}, 1, true},
        {kP7, "three.p7b", three, 0, {}, 3, true},
        {kP7, "rsa.cer", {}, 4, {}, 0, false},
        {kP7, "garbage.p12", {}, 4, {}, 0, false},
        {kP7, "missing.p7b", {}, 3, {}, 0, false},
        {kCer, "rsa.cer", {}, 0, {"rsa.pem"}, 0, false},
        {kCer, "rsa_b64.cer", {}, 0, {"rsa.pem"}, 0, false},
        {kCer, "ec256_bare.cer", {}, 0, {"ec256.pem"}, 0, false},
        {kCer, "tiny.cer", {}, 0, {"tiny"}, 0, false},
        {kCer, "rsa.cer", {"rsa.pem"}, 0, {}, 1, true},
        {kCer, "unnamed.pem", {}, 5, {}, 0, false},
        {kCer, "three.p7b", {}, 4, {}, 0, false},
        {kCer, "truncated.p12", {}, 4, {}, 0, false},
        {kCer, "missing.cer", {}, 3, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Row row;
        mgr::vvCertValue cache;
        for (const std::string& pem : c.onToken) cache.push_back(importtest::CertDer(pem));
        RecordingSink sink;
        int rc = -1;
        bool flag = false;
        if (c.kind == kP7) {
            mgr::CImportP7 p7(cache);
            rc = p7.ImportP7(&wrapped, session, 1 << 20, Fixture(c.file).c_str(), sink);
            // The flag is read from the importer object, not from the global g_bNoSaveCert.
            flag = p7.IsNoSaveSameCert();
        } else {
            mgr::CImportCer cer(cache);
            rc = cer.ImportCer(&wrapped, session, 1 << 20, Fixture(c.file).c_str(), sink);
            flag = cer.IsNoSaveSameCert();
        }
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(sink.ids, std::vector<unsigned long>(c.messages, 5033));
        EXPECT_EQ(flag, c.duplicateFlag);
        // The template count and the count of new objects must both match the stored list, so no
        // create was made that failed silently.
        ASSERT_EQ(creates.size(), c.stored.size());
        const std::vector<CK_OBJECT_HANDLE> made = row.New();
        ASSERT_EQ(made.size(), c.stored.size());
        for (size_t i = 0; i < creates.size(); ++i) {
            ExpectValueSizes(creates[i]);
            EXPECT_EQ(Types(creates[i]), kCert);
            const Bytes value = Find(creates[i], CKA_VALUE)->value;
            // "tiny" names no PEM fixture: the stored value must be the raw bytes of tiny.cer,
            // which is under 256 bytes.
            if (c.stored[i] == "tiny") {
                EXPECT_EQ(value, importtest::FileBytes(Fixture("tiny.cer")));
                EXPECT_LT(value.size(), 256u);
            } else {
                EXPECT_EQ(value, importtest::CertDer(c.stored[i]));
            }
            const Bytes id = Find(creates[i], CKA_ID)->value;
            ASSERT_EQ(id.size(), 52u);
            // The id's first 36 bytes must equal kCertIdPrefix; what follows the prefix is not
            // checked.
            EXPECT_EQ(Text(Bytes(id.begin(), id.begin() + 36)), mgr::kCertIdPrefix);
        }
    }
}

// Reads the RSA public numbers of a PEM certificate with libcrypto.
void RsaNumbers(const std::string& pem, Bytes& n, Bytes& e)
{
    // Both numbers are big-endian bytes without leading zeros, as BN_bn2bin writes them. A failed
    // ASSERT returns from this function only, leaving n and e as they were.
    X509* cert = importtest::LoadCert(pem);
    ASSERT_NE(cert, nullptr);
    // One loop reads the modulus and then the exponent through the OpenSSL 3 parameter names.
    for (auto [param, out] : {std::pair<const char*, Bytes*>{OSSL_PKEY_PARAM_RSA_N, &n}, {OSSL_PKEY_PARAM_RSA_E, &e}}) {
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), param, &bn), 1);
        out->resize(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out->data());
        BN_free(bn);
    }
    X509_free(cert);
}

// A public key made directly on the token with a binary id must lend that whole id to the RSA
// certificate imported later, zero bytes included, while an EC certificate with no matching key
// keeps the certificate-only id.
TEST_F(ImportEmu, CertificateFileTakesTheWholeIdOfItsPublicKeyOnTheToken)
{
    Row row;
    Bytes n, e;
    RsaNumbers("rsa.pem", n, e);
    // A binary id of another tool, with zero bytes inside.
    const Bytes id = {0x01, 0x00, 0x02, 0x03, 0x00, 0x05, 0x06, 0x07, 0x08, 0x09,
                      0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x00};
    CK_ULONG cls = CKO_PUBLIC_KEY, type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_ID, const_cast<unsigned char*>(id.data()), CK_ULONG(id.size())},
                        {CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                        {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
    CK_OBJECT_HANDLE key = 0;
    // Made through p11 and not through the wrapped list, so creates stays empty until the import.
    ASSERT_EQ(p11->C_CreateObject(session, t, 6, &key), CKR_OK);

    RecordingSink sink;
    mgr::CImportCer rsa({});
    ASSERT_EQ(rsa.ImportCer(&wrapped, session, 1 << 20, Fixture("rsa.cer").c_str(), sink), 0);
    ASSERT_EQ(creates.size(), 1u);
    // Byte equality over all 20 bytes shows the id was not cut at its first zero byte.
    EXPECT_EQ(Find(creates[0], CKA_ID)->value, id);
    // An EC certificate keeps the certificate-only id.
    mgr::CImportCer ec({});
    ASSERT_EQ(ec.ImportCer(&wrapped, session, 1 << 20, Fixture("ec256_bare.cer").c_str(), sink), 0);
    ASSERT_EQ(creates.size(), 2u);
    // Only the first 36 bytes are compared with the prefix.
    EXPECT_EQ(Text(Bytes(Find(creates[1], CKA_ID)->value.begin(), Find(creates[1], CKA_ID)->value.begin() + 36)),
              mgr::kCertIdPrefix);
    // Objects made with the key's id pair in the module too.
    CK_ATTRIBUTE byId[] = {{CKA_ID, const_cast<unsigned char*>(id.data()), CK_ULONG(id.size())}};
    ASSERT_EQ(p11->C_FindObjectsInit(session, byId, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    // At most 4 handles are asked for; exactly two must share the id, the key and the certificate
    // made with it.
    EXPECT_EQ(p11->C_FindObjects(session, found, 4, &count), CKR_OK);
    p11->C_FindObjectsFinal(session);
    EXPECT_EQ(count, 2u);
}

// Free public memory in bytes on slot 1, as the token reports it.
CK_ULONG FreePublicMemory()
{
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    return info.ulFreePublicMemory;
}

// A PKCS#7 bundle larger than the limit passed to ImportP7 must give 2 before any create. Both the
// DER and the PEM form of the same bundle are tried.
TEST_F(ImportEmu, BundleLargerThanTheTokensFreeMemoryIsRefusedBeforeAnyObject)
{
    const CK_ULONG free = FreePublicMemory();
    ASSERT_GT(free, 0u);
    // A bundle of enough copies of the three certificates, by openssl.
    harness::TempDir dir("qx_import_big");
    const Bytes pem = importtest::FileBytes(Fixture("three.pem"));
    {
        // Copies are written while the written size is at most twice the free memory. With free
        // 10000 and a 3000-byte PEM, seven copies give 21000 bytes, so the DER form, near three
        // quarters of that, still exceeds free.
        std::ofstream out(dir / "many.pem", std::ios::binary);
        // DER is about three quarters of PEM: twice the memory in PEM is enough for both.
        for (size_t size = 0; size <= 2 * free; size += pem.size())
            out.write(reinterpret_cast<const char*>(pem.data()), std::streamsize(pem.size()));
    }
    for (const char* form : {"DER", "PEM"}) {
        SCOPED_TRACE(form);
        const std::string file = dir / (std::string("many.") + form);
        harness::Output made = harness::RunToEnd(
            {"openssl", "crl2pkcs7", "-nocrl", "-certfile", dir / "many.pem", "-outform", form, "-out", file}, {},
            true);
        ASSERT_EQ(made.exit, 0) << made.text;
        // Checks the premise: the file built must itself exceed the limit.
        ASSERT_GT(importtest::FileBytes(file).size(), free);
        Row row;
        RecordingSink sink;
        mgr::CImportP7 p7({});
        EXPECT_EQ(p7.ImportP7(&wrapped, session, free, file.c_str(), sink), 2);
        EXPECT_TRUE(creates.empty());
        EXPECT_TRUE(row.Unchanged());
    }
}

// The card's memory is shrunk by profile, so that the file fits but its objects don't. The import
// must then fail with 2 after at least two creates, and leave the token as it was. The 64 KB
// profile is set again at the end.
TEST_F(ImportEmu, FullTokenRefusesAnObjectAndTheImportLeavesNothing)
{
    // Shrink the card so that a key pair no longer fits, as a token nearly
    // full of objects would be.
    const CK_ULONG freeBefore = FreePublicMemory();
    // The card is taken as 64 KB; the used part is rounded up to whole kilobytes. With freeBefore
    // 60000, 65536 - 60000 = 5536, and (5536 + 1023) / 1024 = 6 KB used.
    const CK_ULONG usedKb = (64 * 1024 - freeBefore + 1023) / 1024;
    harness::Emulator emu = harness::Emulator::Current();
    // Room for a file of the three certificates but not for their objects.
    for (auto [file, roomKb] : {std::pair<const char*, CK_ULONG>{"rsa.p12", 2}, {"three.p7b", 3}}) {
        SCOPED_TRACE(file);
        // Control replies that start with "error" count as failure; anything else is accepted.
        ASSERT_EQ(emu.Control("profile memory-kb=" + std::to_string(usedKb + roomKb)).rfind("error", 0),
                  std::string::npos);
        Row row;
        RecordingSink sink;
        int rc;
        if (std::string(file).find(".p12") != std::string::npos) {
            rc = ImportP12File(Fixture(file), kP12Password, {}, sink);
        } else {
            mgr::CImportP7 p7({});
            // The limit passed is the shrunken free memory, so the bundle passes the size check
            // and fails only at object creation.
            rc = p7.ImportP7(&wrapped, session, FreePublicMemory(), Fixture(file).c_str(), sink);
        }
        EXPECT_EQ(rc, 2);
        // The free memory is printed to show how much room was left when fewer creates were made.
        EXPECT_GE(creates.size(), 2u) << FreePublicMemory();
        EXPECT_TRUE(row.Unchanged());
    }
    EXPECT_EQ(emu.Control("profile memory-kb=64").rfind("error", 0), std::string::npos);
}

// The token plugged back after a pull, with the suite's session opened and
// logged in again.
void PlugBack(const harness::Emulator& emu)
{
    // The unplug knob is cleared first, so that the re-login writes after plugging don't pull the
    // reader again.
    ASSERT_EQ(emu.Control("knob unplug-on-write 0").rfind("error", 0), std::string::npos);
    ASSERT_EQ(emu.Control("plug").rfind("error", 0), std::string::npos);
    // Opening a session is retried every 50 ms for up to 60 seconds while the module notices the
    // token again; the new handle replaces the suite's shared session.
    CK_RV rv = CKR_GENERAL_ERROR;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < bound) {
        rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rv, CKR_OK);
    rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, CK_ULONG(std::strlen(kUserPin)));
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
}

// A token pulled amid an import: the card command it cut fails before the
// module's monitor has seen the removal, and the message, chosen after asking
// the module, says the token is removed, not that the file is unsupported.
// A failure with the token in place keeps the file's message, also when the
// card fails every command.
TEST_F(ImportEmu, ATokenPulledAmidTheImportIsToldAsRemoved)
{
    // Two failures with the token in place must keep message 5030. Then, for each case, the reader
    // is pulled at a chosen write, and the message chosen by asking the module afterwards must be
    // 5020.
    const harness::Emulator emu = harness::Emulator::Current();
    {
        Row row;
        // The second create fails with CKR_DEVICE_ERROR while the token stays present.
        failAt = 2;
        failWith = CKR_DEVICE_ERROR;
        RecordingSink sink;
        const int rc = ImportP12File(Fixture("rsa.p12"), kP12Password, {}, sink);
        EXPECT_EQ(mgr::ChooseImportMessage(rc, p11, 1).id, 5030u);
    }
    {
        Row row;
        // The card fails its commands with the injected status until the fault is cleared below;
        // the import must fail, and the message must still not be the removal one.
        ASSERT_EQ(emu.Control("card-fault inject any 6F00 1 1000000").rfind("error", 0), std::string::npos);
        RecordingSink sink;
        const int rc = ImportP12File(Fixture("rsa.p12"), kP12Password, {}, sink);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(mgr::ChooseImportMessage(rc, p11, 1).id, 5030u) << "result " << rc;
        ASSERT_EQ(emu.Control("card-fault inject-clear").rfind("error", 0), std::string::npos);
    }
    struct Case {
        const char* file;
        // Counts start at the beginning of the import.
        int write;  // the reader is pulled at this message from the import's start
    };
    for (const Case& c : {Case{"rsa.p12", 1}, Case{"rsa.p12", 12}, Case{"ec256.p12", 8}, Case{"rsa.cer", 3}}) {
        SCOPED_TRACE(std::string(c.file) + " pulled at " + std::to_string(c.write));
        // Set before the import starts, so the pull lands inside it; no Row is made, because the
        // token is gone when the case ends.
        ASSERT_EQ(emu.Control("knob unplug-on-write " + std::to_string(c.write)).rfind("error", 0), std::string::npos);
        RecordingSink sink;
        int rc = 0;
        if (std::string(c.file).find(".p12") != std::string::npos) {
            rc = ImportP12File(Fixture(c.file), kP12Password, {}, sink);
        } else {
            mgr::CImportCer cer({});
            rc = cer.ImportCer(&wrapped, session, 1 << 20, Fixture(c.file).c_str(), sink);
        }
        EXPECT_NE(rc, 0);
        EXPECT_EQ(mgr::ChooseImportMessage(rc, p11, 1).id, 5020u) << "result " << rc;
        // Runs after each case so the next import finds the token plugged in, with a logged-in
        // session.
        PlugBack(emu);
    }
}

}  // namespace
