// Attribute rules of the object calls as tables: CKA_PRIVATE defaults, the
// read-out precedence with every entry filled, CK_ULONG widening, the
// CKA_EC_POINT forms, the container name entry, the change refusals and the
// search match.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/objects/obj_factory.h"
#include "platform/qx_result.h"
#include "common/objmgr/cont_mgr.h"
#include "common/p11/container_name.h"
#include "common/p11/object_rules.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// One attribute for Make: its type plus the bytes it owns, so the CK_ATTRIBUTE entries built from
// a vector of these stay valid for as long as that vector is neither resized nor destroyed.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Copies a CK_ULONG into a byte vector in native byte order, sizeof(CK_ULONG) bytes long; the
// checks below expect that size to be 8.
Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A one-byte boolean value, 1 or 0, as a flag attribute holds it.
Bytes Flag(bool v) { return {uint8_t(v ? 1 : 0)}; }

// Builds an object of class cls through ObjFactory::CreateObject. attrs is taken by value so that
// CKA_CLASS can be appended and the pointers into its bytes live until the call returns. Callers
// assert the result, because a template the factory rejects yields an empty pointer.
IObjPtr Make(CK_OBJECT_CLASS cls, std::vector<Attr> attrs)
{
    attrs.push_back({CKA_CLASS, Ulong(cls)});
    std::vector<CK_ATTRIBUTE> t;
    // Each entry points into a.value, so nothing may be pushed to attrs after this loop, or these
    // pointers could dangle.
    for (auto& a : attrs) t.push_back({a.type, a.value.data(), a.value.size()});
    return ObjFactory::CreateObject(t.data(), t.size());
}

// Raw point coordinates: 64 bytes of distinct values. Point and Der wrap it, and the 67-byte and
// 66-byte lengths used below follow from this size.
Bytes Coordinates()
{
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x30 + i);
    return b;
}
// The same coordinates with a leading 0x04 byte, 65 bytes in all.
Bytes Point()
{
    Bytes b = Coordinates();
    b.insert(b.begin(), 0x04);
    return b;
}
// The point as a DER octet string: tag 0x04 and length 0x41 (65), then the 65-byte point, 67 bytes
// in all. This is the form every read-out is expected to give.
Bytes Der()
{
    Bytes b = Point();
    b.insert(b.begin(), {0x04, 0x41});
    return b;
}

// A public EC key with fixed curve parameters and the point in whichever of the three forms is
// passed, so the tests can compare the stored forms.
IObjPtr EcKey(const Bytes& point)
{
    return Make(CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, Ulong(CKK_EC)},
                                 {CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
                                 {CKA_EC_POINT, point}});
}

// Name callback for objects with no container name. It returns the module's not-found code as a
// CK_RV, which the object calls report either as an unknown type or as no match.
const ContainerNameFn kNoName = [](std::string*) { return CK_RV(QXR_NOT_FOUND); };

// DefaultPrivate reports whether it assigns a default CKA_PRIVATE for the session state and class.
// Only then does it write the value: true in the table only for a private key in a read-write user
// session and a secret key in a read-write SO session.
TEST(ObjectRules, PrivateDefaultsBySessionStateAndClass)
{
    const struct {
        CK_STATE state;
        CK_OBJECT_CLASS cls;
        bool set, value;
    } cases[] = {
        {CKS_RO_PUBLIC_SESSION, CKO_SECRET_KEY, true, false},
        {CKS_RO_USER_FUNCTIONS, CKO_PRIVATE_KEY, true, false},
        {CKS_RW_PUBLIC_SESSION, CKO_DATA, true, false},
        {CKS_RW_USER_FUNCTIONS, CKO_CERTIFICATE, true, false},
        {CKS_RW_USER_FUNCTIONS, CKO_PUBLIC_KEY, true, false},
        {CKS_RW_USER_FUNCTIONS, CKO_PRIVATE_KEY, true, true},
        {CKS_RW_SO_FUNCTIONS, CKO_SECRET_KEY, true, true},
        {CKS_RW_USER_FUNCTIONS, CKO_DOMAIN_PARAMETERS, false, false},
    };
    for (const auto& c : cases) {
        // Starts at the opposite of the expected value, so the check below fails unless
        // DefaultPrivate really writes when it says it does.
        bool value = !c.value;
        EXPECT_EQ(DefaultPrivate(c.state, c.cls, &value), c.set) << c.state << " " << c.cls;
        if (c.set) {
            EXPECT_EQ(value, c.value) << c.state << " " << c.cls;
        }
    }
}

// Each entry is filled whatever the others gave; the result is the most
// important failure among them.
TEST(ObjectRules, ReadOutPrecedenceWithEveryEntryFilled)
{
    // A sensitive AES key with a 3-byte label. The three cases mix its unreadable value, an absent
    // modulus, an unknown type, a fitting or short label and the readable class.
    IObjPtr key = Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_AES)},
                                        {CKA_VALUE, Bytes(16, 7)},
                                        {CKA_SENSITIVE, Flag(true)},
                                        {CKA_LABEL, {'a', 'b', 'c'}}});
    ASSERT_TRUE(key);
    // value (32 bytes) is large enough for any entry given it; label fits the 3-byte label
    // exactly; shortLabel is one byte short and is used only in the BUFFER_TOO_SMALL case.
    uint8_t value[32], label[3], shortLabel[2];
    CK_ULONG cls = 0;
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    const struct {
        const char* name;
        std::vector<CK_ATTRIBUTE_TYPE> types;
        CK_RV rv;
    } cases[] = {
        {"sensitive beats all", {CKA_VALUE, CKA_MODULUS, CKA_LABEL, CKA_CLASS}, CKR_ATTRIBUTE_SENSITIVE},
        {"absent beats short", {CKA_MODULUS, CKA_LABEL + 0x10000000, CKA_CLASS}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"short buffer", {CKA_LABEL, CKA_CLASS}, CKR_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        std::vector<CK_ATTRIBUTE> t;
        for (CK_ATTRIBUTE_TYPE type : c.types) {
            // Routes each entry to its buffer. CKA_MODULUS and the made-up type CKA_LABEL +
            // 0x10000000 fall to the last branch and share value, since they are expected to get
            // nothing written.
            if (type == CKA_VALUE)
                t.push_back({type, value, sizeof value});
            else if (type == CKA_CLASS)
                t.push_back({type, &cls, sizeof cls});
            else if (type == CKA_LABEL)
                t.push_back({type, c.rv == CKR_BUFFER_TOO_SMALL ? shortLabel : label,
                             c.rv == CKR_BUFFER_TOO_SMALL ? sizeof shortLabel : sizeof label});
            else
                t.push_back({type, value, sizeof value});
        }
        // Cleared before each call, so the class check reads this call's write and not one left by
        // an earlier case.
        cls = 0;
        // One result for the whole template, chosen by rank: a sensitive entry outranks an absent
        // or unknown type, and that outranks a short buffer.
        EXPECT_EQ(FillAttributes(*key, t.data(), t.size(), kNoName), c.rv) << c.name;
        for (const CK_ATTRIBUTE& e : t) {
            if (e.type == CKA_CLASS) {
                // CKA_CLASS is expected to be filled with 8 bytes in every case, even when another
                // entry failed.
                EXPECT_EQ(e.ulValueLen, 8u) << c.name;
                EXPECT_EQ(cls, CK_ULONG(CKO_SECRET_KEY)) << c.name;
            } else if (e.type == CKA_LABEL) {
                // The label reports its 3 bytes when its buffer fits, and
                // CK_UNAVAILABLE_INFORMATION when it is too short.
                EXPECT_EQ(e.ulValueLen, c.rv == CKR_BUFFER_TOO_SMALL ? unavailable : 3u) << c.name;
            } else {
                // The sensitive value, the absent modulus and the unknown type all read back as
                // CK_UNAVAILABLE_INFORMATION.
                EXPECT_EQ(e.ulValueLen, unavailable) << c.name;
            }
        }
    }
    // An RSA private key that is not extractable keeps its private parts back.
    IObjPtr rsa = Make(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                         {CKA_MODULUS, Bytes(128, 0xC1)},
                                         {CKA_PRIVATE_EXPONENT, Bytes(128, 3)},
                                         {CKA_PRIME_1, Bytes(64, 5)},
                                         {CKA_EXTRACTABLE, Flag(false)}});
    ASSERT_TRUE(rsa);
    uint8_t buf[3][256];
    // Three 256-byte buffers; only the 128-byte modulus is expected to be written.
    CK_ATTRIBUTE t[] = {{CKA_PRIVATE_EXPONENT, buf[0], 256}, {CKA_PRIME_1, buf[1], 256}, {CKA_MODULUS, buf[2], 256}};
    // The private exponent and prime are refused as sensitive because the key is not extractable.
    // The modulus in the same call still comes out.
    EXPECT_EQ(FillAttributes(*rsa, t, 3, kNoName), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(t[0].ulValueLen, unavailable);
    EXPECT_EQ(t[1].ulValueLen, unavailable);
    EXPECT_EQ(t[2].ulValueLen, 128u);
}

// CK_ULONG attributes are expected to be handed out at their full 8 bytes, and never cut down to
// fit a smaller buffer.
TEST(ObjectRules, UlongAttributesComeOutAsEightBytesAndNeverIntoShortBuffers)
{
    IObjPtr key = Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 1)}});
    ASSERT_TRUE(key);
    // A null pValue asks only for the length: CKR_OK with 8.
    CK_ATTRIBUTE query{CKA_CLASS, nullptr, 0};
    EXPECT_EQ(FillAttributes(*key, &query, 1, kNoName), CKR_OK);
    EXPECT_EQ(query.ulValueLen, 8u);

    // Filled with 0xEE so that any partial write into the 4-byte buffer is caught by the loop
    // below.
    uint8_t guard[8];
    std::memset(guard, 0xEE, sizeof guard);
    CK_ATTRIBUTE narrow{CKA_KEY_TYPE, guard, 4};
    // A 4-byte buffer for an 8-byte CK_ULONG is refused outright; the length is set to unavailable
    // and no byte is touched.
    EXPECT_EQ(FillAttributes(*key, &narrow, 1, kNoName), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(narrow.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    for (uint8_t b : guard) EXPECT_EQ(b, 0xEE);

    // Starts as all ones, so reading 16 proves that all 8 bytes were overwritten and not just the
    // low ones.
    CK_ULONG wide = ~CK_ULONG(0);
    CK_ATTRIBUTE full{CKA_VALUE_LEN, &wide, sizeof wide};
    EXPECT_EQ(FillAttributes(*key, &full, 1, kNoName), CKR_OK);
    EXPECT_EQ(full.ulValueLen, 8u);
    // CKA_VALUE_LEN is not in the template; it is derived from the 16-byte CKA_VALUE.
    EXPECT_EQ(wide, 16u);
}

TEST(ObjectRules, EcPointIsHandedOutAsDerWhateverTheStoredForm)
{
    // The stored point as 67-byte DER, 65-byte 04-prefixed point, or 64 bare coordinates. Each
    // must read out identically.
    for (const Bytes& stored : {Der(), Point(), Coordinates()}) {
        IObjPtr key = EcKey(stored);
        ASSERT_TRUE(key);
        CK_ATTRIBUTE query{CKA_EC_POINT, nullptr, 0};
        ASSERT_EQ(FillAttributes(*key, &query, 1, kNoName), CKR_OK);
        // 67 = 2 bytes of octet-string header + 65-byte point, whatever form is stored.
        EXPECT_EQ(query.ulValueLen, 67u) << stored.size();
        Bytes out(query.ulValueLen);
        CK_ATTRIBUTE fill{CKA_EC_POINT, out.data(), out.size()};
        ASSERT_EQ(FillAttributes(*key, &fill, 1, kNoName), CKR_OK);
        EXPECT_EQ(out, Der()) << stored.size();
        // One byte short of the 67 needed.
        Bytes small(66);
        CK_ATTRIBUTE shortFill{CKA_EC_POINT, small.data(), small.size()};
        EXPECT_EQ(FillAttributes(*key, &shortFill, 1, kNoName), CKR_BUFFER_TOO_SMALL);
    }
}

// CKA_CONTAINER_NAME is taken from the ContainerNameFn callback, not from the object, so the same
// key answers differently per callback.
TEST(ObjectRules, ContainerNameEntry)
{
    IObjPtr key = EcKey(Coordinates());
    ASSERT_TRUE(key);
    const std::string guid = "0011AABB-CCDD-EEFF-0011-223344556677";
    // Stands in for a container holding the key: it writes the 36-character GUID text and
    // succeeds.
    const ContainerNameFn named = [&](std::string* name) {
        *name = guid;
        return CK_RV(CKR_OK);
    };
    CK_ATTRIBUTE query{CKA_CONTAINER_NAME, nullptr, 0};
    EXPECT_EQ(FillAttributes(*key, &query, 1, named), CKR_OK);
    // The length is that of the text alone, 36, with no terminating zero counted.
    EXPECT_EQ(query.ulValueLen, guid.size());
    char text[64];
    CK_ATTRIBUTE fill{CKA_CONTAINER_NAME, text, sizeof text};
    EXPECT_EQ(FillAttributes(*key, &fill, 1, named), CKR_OK);
    EXPECT_EQ(std::string(text, fill.ulValueLen), guid);
    // Only 5 of the 36 bytes fit, so the call fails. Unlike the label above, the needed length 36
    // is still reported.
    CK_ATTRIBUTE small{CKA_CONTAINER_NAME, text, 5};
    EXPECT_EQ(FillAttributes(*key, &small, 1, named), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.ulValueLen, guid.size());
    CK_ATTRIBUTE none{CKA_CONTAINER_NAME, text, sizeof text};
    // A not-found callback makes the attribute unknown, while any other failure of the callback,
    // as with broken, is passed through as it is.
    EXPECT_EQ(FillAttributes(*key, &none, 1, kNoName), CKR_ATTRIBUTE_TYPE_INVALID);
    const ContainerNameFn broken = [](std::string*) { return CK_RV(CKR_GENERAL_ERROR); };
    EXPECT_EQ(FillAttributes(*key, &none, 1, broken), CKR_GENERAL_ERROR);
    // A change is refused as the read-out answers: read-only where the name is
    // given, unknown where it is not.
    CK_ATTRIBUTE rename{CKA_CONTAINER_NAME, text, 4};
    // A change of the name is refused as read-only whenever the callback does not report
    // not-found, including when it fails.
    EXPECT_EQ(CheckSetTemplate(*key, &rename, 1, named), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(CheckSetTemplate(*key, &rename, 1, broken), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(CheckSetTemplate(*key, &rename, 1, kNoName), CKR_ATTRIBUTE_TYPE_INVALID);

    // The expected text is the first sixteen bytes as upper-case hex, in order and grouped
    // 8-4-4-4-12; the seventeenth byte does not appear in it.
    EXPECT_EQ(GuidText({0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88}),
              guid);
}

// The computed name: the container's, or for a certificate outside any
// container the GUID text of its pairing value (here its value, which holds
// no parsable certificate); other objects outside containers have none.
TEST(ObjectRules, ContainerNameOfKeysAndCertificates)
{
    // CreateContainer writes the new container's index into index, which AddObj then uses to file
    // the key under it.
    ContMgrImpl containers;
    uint32_t index = 0;
    ASSERT_EQ(containers.CreateContainer(L"my-container", index), CKR_OK);
    IObjPtr key = EcKey(Coordinates());
    const QX_OBJ_USAGE_E usage = QX_USAGE_SIGNATURE;
    const QX_OBJ_TYPE_E type = QX_OBJ_PUBLIC_KEY;
    ASSERT_EQ(containers.AddObj(key, &index, &usage, &type), CKR_OK);
    Bytes value;
    for (uint8_t i = 0; i < 20; ++i) value.push_back(uint8_t(0xA0 + i));
    IObjPtr cert = Make(CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, value}});
    IObjPtr data = Make(CKO_DATA, {{CKA_VALUE, value}});
    ASSERT_TRUE(key && cert && data);
    std::string name;
    EXPECT_EQ(GetContainerNameOf(&containers, key, &name), CKR_OK);
    EXPECT_EQ(name, "my-container");
    EXPECT_EQ(GetContainerNameOf(&containers, cert, &name), CKR_OK);
    EXPECT_EQ(name, "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    // A data object is in no container and is not a certificate, so it has no name.
    EXPECT_EQ(GetContainerNameOf(&containers, data, &name), QXR_NOT_FOUND);
    // With no container manager the call fails with CKR_GENERAL_ERROR instead of reporting
    // not-found.
    EXPECT_EQ(GetContainerNameOf(nullptr, key, &name), CKR_GENERAL_ERROR);
}

TEST(ObjectRules, ChangeRefusalsLeaveTheObjectAlone)
{
    IObjPtr cert =
        Make(CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, Bytes(40, 1)}, {CKA_ID, {1}}});
    // A non-private, sensitive, unextractable EC private key carrying a vendor key-file id, which
    // many of the refusal cases below target.
    IObjPtr prv = Make(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, Ulong(CKK_EC)},
                                         {CKA_VALUE, Bytes(32, 1)},
                                         {CKA_PRIVATE, Flag(false)},
                                         {CKA_SENSITIVE, Flag(true)},
                                         {CKA_EXTRACTABLE, Flag(false)},
                                         {CKA_WRAP_WITH_TRUSTED, Flag(true)},
                                         {CKA_VENDOR_KEY_FID, Ulong(0xA041)}});
    IObjPtr ec = EcKey(Coordinates());
    IObjPtr secret = Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 3)}});
    IObjPtr data = Make(CKO_DATA, {{CKA_VALUE, {'d'}}});
    IObjPtr dataWithOwn = Make(CKO_DATA, {{0x1234, {'o'}}});
    ASSERT_TRUE(cert && prv && ec && secret && data && dataWithOwn);
    // fid is an 8-byte CK_ULONG and doubles as any well-sized 8-byte value. two is a 2-byte value;
    // empty has no bytes.
    const Bytes one = Flag(true), zero = Flag(false), label = {'x'}, fid = Ulong(0xA040), two = {0, 4}, empty;
    // 33 bytes starting with 2, a compressed point, which is refused just as the uncompressed DER
    // form is.
    Bytes compressed(33, 5);
    compressed[0] = 2;
    const Bytes point = Der();
    // A wrap, unwrap or derive template admitting AES keys only, as an array
    // of CK_ATTRIBUTE.
    CK_ULONG aesType = CKK_AES;
    const CK_ATTRIBUTE aesOnly[] = {{CKA_KEY_TYPE, &aesType, sizeof aesType}};
    // The policy value is the raw bytes of that one-entry array, including its pointer to aesType,
    // so aesType must outlive every use of policy.
    const Bytes policy(reinterpret_cast<const uint8_t*>(aesOnly), reinterpret_cast<const uint8_t*>(aesOnly + 1));
    const struct {
        const char* name;
        IObjPtr object;
        CK_ATTRIBUTE_TYPE type;
        const Bytes* value;
        CK_RV rv;
    } cases[] = {
        {"certificate label", cert, CKA_LABEL, &label, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate id", cert, CKA_ID, &label, CKR_OK},
        {"always-authenticate on a public private key", prv, CKA_ALWAYS_AUTHENTICATE, &one,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"sensitive off", prv, CKA_SENSITIVE, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"extractable on", prv, CKA_EXTRACTABLE, &one, CKR_ATTRIBUTE_READ_ONLY},
        {"token", prv, CKA_TOKEN, &one, CKR_ATTRIBUTE_READ_ONLY},
        {"private", prv, CKA_PRIVATE, &one, CKR_ATTRIBUTE_READ_ONLY},
        {"modifiable", prv, CKA_MODIFIABLE, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"class", prv, CKA_CLASS, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"key type", prv, CKA_KEY_TYPE, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate type", cert, CKA_CERTIFICATE_TYPE, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"key file", prv, CKA_VENDOR_KEY_FID, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"compressed point", ec, CKA_EC_POINT, &compressed, CKR_ATTRIBUTE_READ_ONLY},
        {"point", ec, CKA_EC_POINT, &point, CKR_ATTRIBUTE_READ_ONLY},
        {"curve of a public key", ec, CKA_EC_PARAMS, &label, CKR_ATTRIBUTE_READ_ONLY},
        {"wrap-with-trusted off", prv, CKA_WRAP_WITH_TRUSTED, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"trusted", ec, CKA_TRUSTED, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"generation mechanism", ec, CKA_KEY_GEN_MECHANISM, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"verify of a public key", ec, CKA_VERIFY, &zero, CKR_OK},
        {"always sensitive", prv, CKA_ALWAYS_SENSITIVE, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", prv, CKA_NEVER_EXTRACTABLE, &zero, CKR_ATTRIBUTE_READ_ONLY},
        {"local", prv, CKA_LOCAL, &one, CKR_ATTRIBUTE_READ_ONLY},
        {"value length", prv, CKA_VALUE_LEN, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"flag of 8 bytes", prv, CKA_SIGN, &fid, CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty flag", prv, CKA_DERIVE, &empty, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_ULONG of 2 bytes", ec, CKA_MODULUS_BITS, &two, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_ULONG of 8 bytes", ec, CKA_MODULUS_BITS, &fid, CKR_ATTRIBUTE_READ_ONLY},
        {"label of a key", prv, CKA_LABEL, &label, CKR_OK},
        // The policy a key was made with: whoever may open a session could
        // otherwise widen what it wraps, unwraps or derives.
        {"wrap template of a public key", ec, CKA_WRAP_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"wrap template of a public key cleared", ec, CKA_WRAP_TEMPLATE, &empty, CKR_ATTRIBUTE_READ_ONLY},
        {"unwrap template of a private key", prv, CKA_UNWRAP_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"derive template of a private key", prv, CKA_DERIVE_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"wrap template of a secret key", secret, CKA_WRAP_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"unwrap template of a secret key", secret, CKA_UNWRAP_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"derive template of a secret key", secret, CKA_DERIVE_TEMPLATE, &policy, CKR_ATTRIBUTE_READ_ONLY},
        {"malformed template", secret, CKA_WRAP_TEMPLATE, &label, CKR_ATTRIBUTE_READ_ONLY},
        {"wrap flag of a secret key", secret, CKA_WRAP, &zero, CKR_OK},
        {"always-authenticate off", prv, CKA_ALWAYS_AUTHENTICATE, &zero, CKR_OK},
        {"value of a data object", data, CKA_VALUE, &label, CKR_OK},
        // A type the standard does not define is unknown unless the object
        // holds it; this module's own that an object holds stay as they are.
        {"undefined type", data, 0x1234, &label, CKR_ATTRIBUTE_TYPE_INVALID},
        {"undefined type the object holds", dataWithOwn, 0x1234, &label, CKR_ATTRIBUTE_READ_ONLY},
        {"key file of a data object", data, CKA_VENDOR_KEY_FID, &fid, CKR_ATTRIBUTE_TYPE_INVALID},
        // A type of the standard outside the class stays read-only.
        {"modulus of a data object", data, CKA_MODULUS, &label, CKR_ATTRIBUTE_READ_ONLY},
    };
    // Each case checks a two-entry template; the result must be the refusal of the second entry
    // even though the label before it is acceptable.
    for (const auto& c : cases) {
        // A harmless entry first: a refusal further on must not apply it.
        Bytes newLabel = {9, 9};
        CK_ATTRIBUTE t[] = {{CKA_LABEL, newLabel.data(), newLabel.size()},
                            {c.type, const_cast<uint8_t*>(c.value->data()), c.value->size()}};
        // A certificate's label is itself read-only, so its cases pass only the entry under test;
        // a leading label would make every certificate case refuse.
        const bool certificate = c.object == cert;
        CK_ATTRIBUTE* first = certificate ? &t[1] : t;
        const CK_ULONG n = certificate ? 1 : 2;
        // The test calls CheckSetTemplate only; ApplySetTemplate is never run here.
        EXPECT_EQ(CheckSetTemplate(*c.object, first, n, kNoName), c.rv) << c.name;
    }
    // Null values: a flag read from nowhere, a length without bytes.
    CK_ATTRIBUTE nullFlag{CKA_SENSITIVE, nullptr, 0};
    CK_ATTRIBUTE nullBytes{CKA_LABEL, nullptr, 4};
    // A flag with no bytes, a label length without a pointer, and a null template with a count of
    // 1 are each refused as bad arguments.
    EXPECT_EQ(CheckSetTemplate(*prv, &nullFlag, 1, kNoName), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CheckSetTemplate(*prv, &nullBytes, 1, kNoName), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CheckSetTemplate(*prv, nullptr, 1, kNoName), CKR_ARGUMENTS_BAD);
}

// Template values of the wrong size for their type, as every call that takes
// a template checks them first.
TEST(ObjectRules, ValueSizesOfUlongAndFlagAttributes)
{
    // two and four are too short for a CK_ULONG. high sets bit 32 besides the 4, so it is 8 bytes
    // but refused for CKA_VALUE_LEN. one is a valid flag.
    const Bytes two = {4, 0}, four = {4, 0, 0, 0}, eight = Ulong(4), high = Ulong(CK_ULONG(1) << 32 | 4),
                one = Flag(true);
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const Bytes* value;
        CK_RV rv;
    } cases[] = {
        {CKA_CLASS, &eight, CKR_OK},
        {CKA_CLASS, &two, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_CLASS, &four, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VALUE_LEN, &high, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_VENDOR_KEY_FID, &two, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_SENSITIVE, &one, CKR_OK},
        {CKA_SENSITIVE, &eight, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_WRAP_WITH_TRUSTED, &two, CKR_ATTRIBUTE_VALUE_INVALID},
        {CKA_LABEL, &eight, CKR_OK},
        {CKA_VALUE, &two, CKR_OK},
    };
    // CheckValueSizes checks only sizes, so plain byte attributes like CKA_LABEL and CKA_VALUE
    // pass at any length.
    for (const auto& c : cases) {
        // A valid label first, so any refusal comes from the entry under test and not from the
        // template's start.
        const CK_ATTRIBUTE ok{CKA_LABEL, const_cast<uint8_t*>(one.data()), 1};
        const CK_ATTRIBUTE t[] = {ok, {c.type, const_cast<uint8_t*>(c.value->data()), c.value->size()}};
        EXPECT_EQ(CheckValueSizes(t, 2), c.rv) << std::hex << c.type << " " << std::dec << c.value->size();
    }
    // An empty template, even with a null pointer, passes.
    EXPECT_EQ(CheckValueSizes(nullptr, 0), CKR_OK);
}

// A variable-length secret key's CKA_VALUE_LEN is its value's length, also
// when the key is sensitive and whatever an object file holds for it.
TEST(ObjectRules, ValueLengthOfSecretKeysComesFromTheValue)
{
    // Expected CKA_VALUE_LEN per key type. DES has no such attribute, so reading it is an unknown
    // type.
    const struct {
        const char* name;
        CK_KEY_TYPE type;
        std::vector<Attr> attrs;
        CK_RV rv;
        CK_ULONG length;
    } cases[] = {
        {"AES", CKK_AES, {{CKA_VALUE, Bytes(32, 1)}}, CKR_OK, 32},
        {"generic, sensitive",
         CKK_GENERIC_SECRET,
         {{CKA_VALUE, Bytes(40, 1)}, {CKA_SENSITIVE, Flag(true)}},
         CKR_OK,
         40},
        {"RC4", CKK_RC4, {{CKA_VALUE, Bytes(7, 1)}}, CKR_OK, 7},
        {"RC2", CKK_RC2, {{CKA_VALUE, Bytes(9, 1)}}, CKR_OK, 9},
        {"file holding another length", CKK_AES, {{CKA_VALUE, Bytes(24, 1)}, {CKA_VALUE_LEN, Ulong(16)}}, CKR_OK, 24},
        {"DES has none", CKK_DES, {{CKA_VALUE, Bytes(8, 1)}}, CKR_ATTRIBUTE_TYPE_INVALID, 0},
    };
    for (const auto& c : cases) {
        // Copied because c is const and Make needs a mutable list to add the key type to.
        std::vector<Attr> attrs = c.attrs;
        attrs.push_back({CKA_KEY_TYPE, Ulong(c.type)});
        IObjPtr key = Make(CKO_SECRET_KEY, attrs);
        ASSERT_TRUE(key) << c.name;
        CK_ULONG length = 0;
        CK_ATTRIBUTE entry{CKA_VALUE_LEN, &length, sizeof length};
        EXPECT_EQ(FillAttributes(*key, &entry, 1, kNoName), c.rv) << c.name;
        // Error cases end after the read; there is no length to compare.
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(length, c.length) << c.name;
        // The search compares against the same derived length as the read: 32 for AES, 24 even
        // when the object holds 16.
        EXPECT_TRUE(MatchesTemplate(*key, &entry, 1, kNoName)) << c.name;
        const CK_ULONG other = c.length + 1;
        CK_ATTRIBUTE wrong{CKA_VALUE_LEN, const_cast<CK_ULONG*>(&other), sizeof other};
        // c.length + 1 must not match, so the search does not match any length.
        EXPECT_FALSE(MatchesTemplate(*key, &wrong, 1, kNoName)) << c.name;
    }
    // A created key's template may give the length only as its value has it.
    IObjPtr agreeing =
        Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 1)}, {CKA_VALUE_LEN, Ulong(16)}});
    IObjPtr other =
        Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 1)}, {CKA_VALUE_LEN, Ulong(32)}});
    IObjPtr des =
        Make(CKO_SECRET_KEY, {{CKA_KEY_TYPE, Ulong(CKK_DES)}, {CKA_VALUE, Bytes(8, 1)}, {CKA_VALUE_LEN, Ulong(32)}});
    ASSERT_TRUE(agreeing && other && des);
    // A template length that disagrees with the value's length, 32 against 16, is inconsistent.
    // For DES, which has no such attribute, the length is not checked.
    EXPECT_EQ(CheckCreatedValueLen(*agreeing), CKR_OK);
    EXPECT_EQ(CheckCreatedValueLen(*other), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(CheckCreatedValueLen(*des), CKR_OK);
}

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE: set by how the key came to
// be, answered and matched false while the key is not sensitive or is
// extractable, and false for good once a change shows it.
TEST(ObjectRules, KeyOriginFlags)
{
    // A 16-byte AES secret key with the given sensitive and extractable flags. Extra attributes
    // come first, so their flags are applied alongside these.
    auto secret = [](bool sensitive, bool extractable, std::vector<Attr> more = {}) {
        more.push_back({CKA_KEY_TYPE, Ulong(CKK_AES)});
        more.push_back({CKA_VALUE, Bytes(16, 1)});
        more.push_back({CKA_SENSITIVE, Flag(sensitive)});
        more.push_back({CKA_EXTRACTABLE, Flag(extractable)});
        return Make(CKO_SECRET_KEY, more);
    };
    // Reads both origin flags into bytes pre-filled with 0xEE and returns them as two digits, for
    // example "10". Along the way it checks that a search matches the read value and not its
    // opposite.
    auto answered = [](const IObj& key) {
        uint8_t flags[2] = {0xEE, 0xEE};
        CK_ATTRIBUTE t[] = {{CKA_ALWAYS_SENSITIVE, &flags[0], 1}, {CKA_NEVER_EXTRACTABLE, &flags[1], 1}};
        EXPECT_EQ(FillAttributes(key, t, 2, kNoName), CKR_OK);
        // std::to_string of a uint8_t gives its decimal digits, so 1 and 0 make "10", and a byte
        // left at 0xEE would show as "238".
        std::string text = std::to_string(flags[0]) + std::to_string(flags[1]);
        // The search sees what the read sees.
        for (int i = 0; i < 2; ++i) {
            const uint8_t opposite = flags[i] != 0 ? 0 : 1;
            CK_ATTRIBUTE same{t[i].type, &flags[i], 1}, other{t[i].type, const_cast<uint8_t*>(&opposite), 1};
            EXPECT_TRUE(MatchesTemplate(key, &same, 1, kNoName));
            EXPECT_FALSE(MatchesTemplate(key, &other, 1, kNoName));
        }
        return text;
    };
    const struct {
        const char* name;
        bool sensitive, extractable;
        KeyOrigin origin;
        const char* flags;
    } settled[] = {
        {"created", true, false, KeyOrigin::Outside, "00"},
        {"generated, sensitive and unextractable", true, false, KeyOrigin::Generated, "11"},
        {"generated, extractable", true, true, KeyOrigin::Generated, "10"},
        {"generated, not sensitive", false, false, KeyOrigin::Generated, "01"},
    };
    for (const auto& c : settled) {
        IObjPtr key = secret(c.sensitive, c.extractable);
        ASSERT_TRUE(key);
        // A null template with a count of 0: only the origin and the key's own flags decide.
        ASSERT_EQ(SettleKeyOrigin(*key, nullptr, 0, c.origin), CKR_OK) << c.name;
        // Only a generated key can have either flag true. ALWAYS_SENSITIVE follows sensitive and
        // NEVER_EXTRACTABLE follows not extractable.
        EXPECT_EQ(answered(*key), c.flags) << c.name;
    }
    // A template flag that contradicts the history; one that agrees passes.
    const Bytes yes = Flag(true), no = Flag(false);
    CK_ATTRIBUTE claims{CKA_ALWAYS_SENSITIVE, const_cast<uint8_t*>(yes.data()), 1};
    CK_ATTRIBUTE agrees{CKA_NEVER_EXTRACTABLE, const_cast<uint8_t*>(no.data()), 1};
    IObjPtr created = secret(true, false);
    // A key created from outside was never always sensitive, so a template claiming it is
    // inconsistent. A false NEVER_EXTRACTABLE agrees and passes.
    EXPECT_EQ(SettleKeyOrigin(*created, &claims, 1, KeyOrigin::Outside), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(SettleKeyOrigin(*created, &agrees, 1, KeyOrigin::Outside), CKR_OK);
    IObjPtr open = secret(false, true);
    // A generated key that is not sensitive contradicts a claim of ALWAYS_SENSITIVE.
    EXPECT_EQ(SettleKeyOrigin(*open, &claims, 1, KeyOrigin::Generated), CKR_TEMPLATE_INCONSISTENT);
    // Public keys carry neither flag.
    IObjPtr ec = EcKey(Coordinates());
    // A public key settles without error and gains no CKA_ALWAYS_SENSITIVE.
    EXPECT_EQ(SettleKeyOrigin(*ec, nullptr, 0, KeyOrigin::Generated), CKR_OK);
    EXPECT_FALSE(ec->AttrExist(CKA_ALWAYS_SENSITIVE));

    // An object file claiming both flags for a key that is neither.
    IObjPtr stored = secret(false, true, {{CKA_ALWAYS_SENSITIVE, Flag(true)}, {CKA_NEVER_EXTRACTABLE, Flag(true)}});
    ASSERT_TRUE(stored);
    // Although the stored flags are both true, a key that is neither sensitive nor unextractable
    // answers and matches "00".
    EXPECT_EQ(answered(*stored), "00");
    // Made sensitive now: it was not always, and that stays written.
    CK_ATTRIBUTE on{CKA_SENSITIVE, const_cast<uint8_t*>(yes.data()), 1};
    // The check comes first and the apply second, as a change is made; the apply is expected to
    // rewrite the stored ALWAYS_SENSITIVE.
    ASSERT_EQ(CheckSetTemplate(*stored, &on, 1, kNoName), CKR_OK);
    ASSERT_EQ(ApplySetTemplate(*stored, &on, 1), CKR_OK);
    unsigned char always = 1;
    EXPECT_EQ(stored->GetAttr<CKA_ALWAYS_SENSITIVE>(always), CKR_OK);
    // The stored flag is now 0, so making the key sensitive later can no longer make the answer 1.
    EXPECT_EQ(always, 0);
    // Still "00": sensitive now, but not always, and still extractable.
    EXPECT_EQ(answered(*stored), "00");
}

// CKA_LOCAL: a key brought in from outside (created, unwrapped) reads false;
// a template that claims the token made it is refused, one that says it did
// not passes. A generation makes its keys local itself.
TEST(ObjectRules, KeyFromOutsideIsNeverLocal)
{
    const struct {
        const char* name;
        CK_OBJECT_CLASS cls;
        int local;  // the template's CKA_LOCAL: -1 none, else the flag
        KeyOrigin origin;
        CK_RV rv;
    } cases[] = {
        {"secret key, no flag", CKO_SECRET_KEY, -1, KeyOrigin::Outside, CKR_OK},
        {"secret key, false", CKO_SECRET_KEY, 0, KeyOrigin::Outside, CKR_OK},
        {"secret key, true", CKO_SECRET_KEY, 1, KeyOrigin::Outside, CKR_ATTRIBUTE_READ_ONLY},
        {"public key, true", CKO_PUBLIC_KEY, 1, KeyOrigin::Outside, CKR_ATTRIBUTE_READ_ONLY},
        {"public key, false", CKO_PUBLIC_KEY, 0, KeyOrigin::Outside, CKR_OK},
        {"generated secret key, true", CKO_SECRET_KEY, 1, KeyOrigin::Generated, CKR_OK},
    };
    // SCOPED_TRACE names the case in every failure, including those of the ASSERTs, which would
    // otherwise leave the loop without saying which case failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attr> attrs;
        if (c.cls == CKO_SECRET_KEY)
            attrs = {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 1)}};
        else
            attrs = {{CKA_KEY_TYPE, Ulong(CKK_EC)},
                     {CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
                     {CKA_EC_POINT, Point()}};
        // A local of -1 leaves CKA_LOCAL out of both the object and the template.
        if (c.local >= 0) attrs.push_back({CKA_LOCAL, Flag(c.local != 0)});
        IObjPtr key = Make(c.cls, attrs);
        ASSERT_TRUE(key);
        std::vector<CK_ATTRIBUTE> tmpl;
        // The template handed to SettleKeyOrigin repeats the object's attributes, minus the
        // CKA_CLASS that Make adds to its own copy.
        for (auto& a : attrs) tmpl.push_back({a.type, a.value.data(), a.value.size()});
        EXPECT_EQ(SettleKeyOrigin(*key, tmpl.data(), tmpl.size(), c.origin), c.rv);
        // Refused keys and generated keys are skipped; only an accepted key from outside must read
        // back CKA_LOCAL as 0.
        if (c.rv != CKR_OK || c.origin == KeyOrigin::Generated) continue;
        // Pre-set to 0xEE so that a GetAttr that writes nothing does not pass as 0.
        unsigned char local = 0xEE;
        ASSERT_EQ(key->GetAttr<CKA_LOCAL>(local), CKR_OK);
        EXPECT_EQ(local, 0);
    }
}

TEST(ObjectRules, SearchMatch)
{
    IObjPtr key =
        Make(CKO_SECRET_KEY,
             {{CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_VALUE, Bytes(16, 1)}, {CKA_ID, {}}, {CKA_LABEL, {'k', '1'}}});
    IObjPtr ec = EcKey(Point());
    ASSERT_TRUE(key && ec);
    // highSecret has bit 40 set on top of the class, so a comparison of the low 4 bytes alone
    // would wrongly match it.
    CK_ULONG secret = CKO_SECRET_KEY, data = CKO_DATA, highSecret = CKO_SECRET_KEY | (CK_ULONG(1) << 40);
    // A 4-byte class value, which the table expects to match the 8-byte stored class.
    uint32_t secret4 = CKO_SECRET_KEY;
    Bytes der = Der(), point = Point(), xy = Coordinates(), otherXy = Coordinates();
    // Flips one bit of byte 5, so the point differs while keeping the 64-byte bare form.
    otherXy[5] ^= 1;
    // Lengths 2 and 1 leave out the terminating zeros: "k1" matches exactly, while "k" is a prefix
    // and must not match.
    char label[] = "k1", prefix[] = "k";
    const std::string name = "0011AABB-CCDD-EEFF-0011-223344556677";
    const ContainerNameFn named = [&](std::string* n) {
        *n = name;
        return CK_RV(CKR_OK);
    };
    char nameWithZero[64];
    // Copies the 36-character name together with its terminating zero, 37 bytes, so lengths up to
    // 37 read defined bytes.
    std::memcpy(nameWithZero, name.c_str(), name.size() + 1);
    const struct {
        const char* name;
        IObjPtr object;
        CK_ATTRIBUTE entry;
        bool match;
    } cases[] = {
        {"class 8 bytes", key, {CKA_CLASS, &secret, 8}, true},
        {"class 4 bytes", key, {CKA_CLASS, &secret4, 4}, true},
        {"other class", key, {CKA_CLASS, &data, 8}, false},
        {"high half set", key, {CKA_CLASS, &highSecret, 8}, false},
        {"label", key, {CKA_LABEL, label, 2}, true},
        {"label prefix is no match", key, {CKA_LABEL, prefix, 1}, false},
        {"empty id matches empty", key, {CKA_ID, nullptr, 0}, true},
        {"absent attribute", key, {CKA_SUBJECT, nullptr, 0}, false},
        {"point as DER", ec, {CKA_EC_POINT, der.data(), der.size()}, true},
        {"point as 04XY", ec, {CKA_EC_POINT, point.data(), point.size()}, true},
        {"point as XY", ec, {CKA_EC_POINT, xy.data(), xy.size()}, true},
        {"other point", ec, {CKA_EC_POINT, otherXy.data(), otherXy.size()}, false},
        {"container name, any", ec, {CKA_CONTAINER_NAME, nullptr, 0}, true},
        {"container name prefix", ec, {CKA_CONTAINER_NAME, nameWithZero, 8}, true},
        {"container name with zero", ec, {CKA_CONTAINER_NAME, nameWithZero, name.size() + 1}, true},
        {"container name too long", ec, {CKA_CONTAINER_NAME, nameWithZero, name.size() + 2}, false},
    };
    // Each case searches with one entry through the named callback. The container-name cases
    // accept a null value as any name, a prefix, and the name with its zero, but reject one byte
    // more.
    for (const auto& c : cases) EXPECT_EQ(MatchesTemplate(*c.object, &c.entry, 1, named), c.match) << c.name;
    CK_ATTRIBUTE anyName{CKA_CONTAINER_NAME, nullptr, 0};
    // With no container name, even the any-name entry fails to match.
    EXPECT_FALSE(MatchesTemplate(*key, &anyName, 1, kNoName));
    // An empty template matches any object.
    EXPECT_TRUE(MatchesTemplate(*key, nullptr, 0, kNoName));
}

}  // namespace
}  // namespace qx
