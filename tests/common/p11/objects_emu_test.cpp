// Object calls through the built module against the emulated token (this
// binary runs under "zarq-emu run"): a template in read-only memory, null
// arguments, CK_ULONG read-out, the three point forms on create, read and
// find, RSA key containers, session objects that vanish with their session.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by every test and helper in this file; set once by SetUpTestSuite and used until
// TearDownTestSuite finalizes the module.
CK_FUNCTION_LIST_PTR p11 = nullptr;

class ObjectsEmu : public ::testing::Test {
protected:
    // Loads the module once for the whole suite. RTLD_NOW makes a missing symbol fail here rather
    // than on first call. Without QX_BUILD_DIR the module is looked up in the working directory.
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
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }

    // Each test gets its own read-write session on slot 1, the emulated token's slot.
    void SetUp() override
    {
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_), CKR_OK);
    }
    // Closing every session on slot 1 also destroys the session objects a test left behind, so the
    // next test starts without them.
    void TearDown() override { p11->C_CloseAllSessions(1); }

    CK_SESSION_HANDLE rw_ = 0;
};

// Parses the two 64-character hex strings two characters at a time, giving 32 bytes of X followed
// by 32 bytes of Y (64 bytes in all).
Bytes Coordinates()
{
    // A point of P-256 (its generator), so the store and any reader may check it.
    Bytes xy;
    for (const char* h : {"6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
                          "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"})
        for (size_t i = 0; i < 64; i += 2) xy.push_back(uint8_t(std::stoul(std::string(h + i, 2), nullptr, 16)));
    return xy;
}

// Used as CKA_EC_PARAMS: a DER OBJECT IDENTIFIER (tag 0x06, length 8) naming the curve.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Collects the handles in batches of four until C_FindObjects returns no more or fails.
// C_FindObjectsFinal runs even after a failed call, so the next search can start.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t)
{
    std::vector<CK_OBJECT_HANDLE> found;
    // A failed init returns a one-element sentinel. It then matches neither an empty result nor a
    // single real handle, so the caller's comparison fails.
    if (p11->C_FindObjectsInit(s, t.data(), t.size()) != CKR_OK) return {~CK_OBJECT_HANDLE(0)};
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(s, h, 4, &n) == CKR_OK && n != 0) found.insert(found.end(), h, h + n);
    p11->C_FindObjectsFinal(s);
    return found;
}

TEST_F(ObjectsEmu, CreateWithATemplateInReadOnlyMemoryLeavesItUnchanged)
{
    const long page = sysconf(_SC_PAGESIZE);
    // One anonymous page holds everything: the class value at offset 0, the label at 64 and the
    // two-attribute template at 128.
    void* mem = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* cls = static_cast<CK_ULONG*>(mem);
    *cls = CKO_DATA;
    char* label = static_cast<char*>(mem) + 64;
    std::memcpy(label, "ro-template", 11);
    auto* t = reinterpret_cast<CK_ATTRIBUTE*>(static_cast<char*>(mem) + 128);
    t[0] = {CKA_CLASS, cls, sizeof(CK_ULONG)};
    t[1] = {CKA_LABEL, label, 11};
    // The whole page is copied before it is made read-only. Any write by the module would then
    // either fault or show up in the comparison below.
    Bytes before(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + page);
    ASSERT_EQ(mprotect(mem, size_t(page), PROT_READ), 0);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(p11->C_CreateObject(rw_, t, 2, &h), CKR_OK);
    // The template has no CKA_TOKEN, so the object is a session object. The test expects those
    // handles to carry the top bit, while token objects in RsaPublicKeyCopiesGetTheirOwnContainers
    // have it clear.
    EXPECT_NE(h & 0x80000000ul, 0u);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + page), before);
    munmap(mem, size_t(page));
}

TEST_F(ObjectsEmu, NullArgumentsChangeNothing)
{
    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_CreateObject(rw_, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(rw_, t, 1, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_CreateObject(rw_, t, 1, &h), CKR_OK);
    EXPECT_EQ(p11->C_GetAttributeValue(rw_, h, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetAttributeValue(rw_, h, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A null pValue with a nonzero length must be refused for a set as well, not read through.
    CK_ATTRIBUTE nullFlag{CKA_SENSITIVE, nullptr, 1};
    EXPECT_EQ(p11->C_SetAttributeValue(rw_, h, &nullFlag, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsInit(rw_, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A null template with count zero is valid and matches every object. The session is left in a
    // find operation for the calls below.
    ASSERT_EQ(p11->C_FindObjectsInit(rw_, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(rw_, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjects(rw_, &h, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsFinal(rw_), CKR_OK);
    // Exactly one data object exists, which shows the refused creates above added nothing.
    EXPECT_EQ(Find(rw_, {{CKA_CLASS, &cls, sizeof cls}}).size(), 1u);
}

TEST_F(ObjectsEmu, UlongAttributesAreEightBytes)
{
    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11->C_CreateObject(rw_, t, 1, &h), CKR_OK);
    CK_ATTRIBUTE q{CKA_CLASS, nullptr, 0};
    // With a null pValue the call only reports the length: 8 bytes for a CK_ULONG here.
    ASSERT_EQ(p11->C_GetAttributeValue(rw_, h, &q, 1), CKR_OK);
    EXPECT_EQ(q.ulValueLen, 8u);
    uint32_t narrow = 0xEEEEEEEE;
    CK_ATTRIBUTE small{CKA_CLASS, &narrow, 4};
    // A 4-byte buffer is too small. The length comes back as CK_UNAVAILABLE_INFORMATION and the
    // buffer keeps its 0xEEEEEEEE fill, so nothing is partly written.
    EXPECT_EQ(p11->C_GetAttributeValue(rw_, h, &small, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(narrow, 0xEEEEEEEEu);
    // Prefilled with all ones, so the equality below holds only if all eight bytes were written.
    CK_ULONG wide = ~CK_ULONG(0);
    CK_ATTRIBUTE full{CKA_CLASS, &wide, sizeof wide};
    ASSERT_EQ(p11->C_GetAttributeValue(rw_, h, &full, 1), CKR_OK);
    EXPECT_EQ(wide, CK_ULONG(CKO_DATA));
}

// Created in any of the three forms, a point reads back as its DER OCTET
// STRING and is found with any form; other shapes are refused.
TEST_F(ObjectsEmu, EcPointFormsOnCreateReadAndFind)
{
    const Bytes xy = Coordinates();
    Bytes point = xy;
    point.insert(point.begin(), 0x04);
    Bytes der = point;
    // DER form: OCTET STRING tag 0x04, length 0x41 (65), then the uncompressed point 04||X||Y.
    // That is 67 bytes in all.
    der.insert(der.begin(), {0x04, 0x41});
    CK_ULONG cls = CKO_PUBLIC_KEY, type = CKK_EC;
    CK_BBOOL no = CK_FALSE;
    Bytes params = kP256;
    char label[] = "ec-forms";
    for (const Bytes& form : {der, point, xy}) {
        Bytes value = form;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},           {CKA_EC_PARAMS, params.data(), params.size()},
                            {CKA_LABEL, label, 8},         {CKA_EC_POINT, value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11->C_CreateObject(rw_, t, 6, &h), CKR_OK) << form.size();
        // 80 bytes is more than the 67-byte DER form; the read then trims the buffer to the
        // returned length.
        Bytes out(80);
        CK_ATTRIBUTE q{CKA_EC_POINT, out.data(), out.size()};
        ASSERT_EQ(p11->C_GetAttributeValue(rw_, h, &q, 1), CKR_OK);
        out.resize(q.ulValueLen);
        EXPECT_EQ(out, der) << form.size();
        // Each stored form must be found by each of the three search forms, a 3×3 grid. The label
        // limits the search to this test's object.
        for (Bytes wanted : {der, point, xy}) {
            auto found = Find(rw_, {{CKA_LABEL, label, 8}, {CKA_EC_POINT, wanted.data(), wanted.size()}});
            EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{h}) << form.size() << " " << wanted.size();
        }
        ASSERT_EQ(p11->C_DestroyObject(rw_, h), CKR_OK);
    }
    // A 33-byte compressed point (prefix 0x02 plus X only) is one of the shapes that must be
    // refused.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02;
    Bytes badLength = der;
    // The length byte says 64 while 65 bytes follow, so the DER is inconsistent.
    badLength[1] = 0x40;
    for (Bytes value : {compressed, badLength}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},           {CKA_EC_PARAMS, params.data(), params.size()},
                            {CKA_LABEL, label, 8},         {CKA_EC_POINT, value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_CreateObject(rw_, t, 6, &h), CKR_ATTRIBUTE_VALUE_INVALID) << value.size();
    }
    // Every accepted object was destroyed in the loop and every refused one was never made, so
    // nothing with the label remains.
    EXPECT_TRUE(Find(rw_, {{CKA_LABEL, label, 8}}).empty());
}

// A session EC private key gets the check a token key gets: a value that is
// no scalar of its curve (zero, not below the order, longer than the curve)
// is refused at creation, not by every later signature.
TEST_F(ObjectsEmu, SessionEcPrivateKeyWhoseValueIsNoScalarOfItsCurveIsRefused)
{
    const Bytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    Bytes belowOrder = order;
    // Lowering the last byte from 0x51 to 0x50 gives order−1, the largest valid scalar.
    belowOrder.back() -= 1;
    Bytes withLeadingZero = Bytes(32, 0x11);
    // 33 bytes whose first byte is zero are expected to be accepted, while 33 nonzero bytes are
    // refused. The length limit therefore applies after leading zeros.
    withLeadingZero.insert(withLeadingZero.begin(), 0x00);
    const struct {
        const char* name;
        Bytes value;
        CK_RV expected;
    } cases[] = {
        {"empty", {}, CKR_ATTRIBUTE_VALUE_INVALID},        {"zero", Bytes(32, 0), CKR_ATTRIBUTE_VALUE_INVALID},
        {"the order", order, CKR_ATTRIBUTE_VALUE_INVALID}, {"33 bytes", Bytes(33, 0x11), CKR_ATTRIBUTE_VALUE_INVALID},
        {"the order less one", belowOrder, CKR_OK},        {"31 bytes", Bytes(31, 0x11), CKR_OK},
        {"a zero in front", withLeadingZero, CKR_OK},
    };
    CK_ULONG cls = CKO_PRIVATE_KEY, type = CKK_EC;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    Bytes params = kP256;
    char label[] = "ec-value";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes value = c.value;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &no, 1},           {CKA_PRIVATE, &no, 1},
            {CKA_SIGN, &yes, 1},           {CKA_EC_PARAMS, params.data(), params.size()},
            {CKA_LABEL, label, 8},         {CKA_VALUE, value.empty() ? nullptr : value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_CreateObject(rw_, t, 8, &h), c.expected);
        // Only accepted keys are destroyed, so the final search proves refused ones left no
        // object.
        if (c.expected == CKR_OK) {
            EXPECT_EQ(p11->C_DestroyObject(rw_, h), CKR_OK);
        }
    }
    EXPECT_TRUE(Find(rw_, {{CKA_LABEL, label, 8}}).empty());
}

TEST_F(ObjectsEmu, SessionObjectVanishesWithItsSessionInEverySession)
{
    CK_SESSION_HANDLE other = 0;
    // A second, read-only session is used to look at the object from outside the session that
    // created it.
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    CK_ULONG cls = CKO_DATA;
    char label[] = "short-lived";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 11}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11->C_CreateObject(rw_, t, 2, &h), CKR_OK);
    // A session object is visible from every session of the application, not just the one that
    // created it.
    EXPECT_EQ(Find(other, {{CKA_LABEL, label, 11}}), std::vector<CK_OBJECT_HANDLE>{h});
    ASSERT_EQ(p11->C_CloseSession(rw_), CKR_OK);
    CK_ATTRIBUTE q{CKA_LABEL, nullptr, 0};
    // Once its creating session closes, the same handle is invalid in the session that is still
    // open.
    EXPECT_EQ(p11->C_GetAttributeValue(other, h, &q, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(Find(other, {{CKA_LABEL, label, 11}}).empty());
}

// A second copy of an RSA public key with no private key gets a container
// of its own, with another GUID name.
TEST_F(ObjectsEmu, RsaPublicKeyCopiesGetTheirOwnContainers)
{
    Bytes n(128);
    // Bytes run 0xC3, 0xCA, 0xD1 … and wrap modulo 256. The first byte has its top bit set, so the
    // 128 bytes make a 1024-bit modulus.
    for (size_t i = 0; i < n.size(); ++i) n[i] = uint8_t(0xC3 + 7 * i);
    Bytes e = {0x01, 0x00, 0x01};
    CK_ULONG cls = CKO_PUBLIC_KEY, type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    std::string names[2];
    for (std::string& name : names) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11->C_CreateObject(rw_, t, 5, &h), CKR_OK);
        // CKA_TOKEN is true, so the handle is expected to have the top bit clear.
        EXPECT_EQ(h & 0x80000000ul, 0u);
        char text[64];
        CK_ULONG bits = 0;
        CK_ATTRIBUTE q[] = {{CKA_CONTAINER_NAME, text, sizeof text}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
        ASSERT_EQ(p11->C_GetAttributeValue(rw_, h, q, 2), CKR_OK);
        name.assign(text, q[0].ulValueLen);
        // 36 characters is the text form of a GUID with its four hyphens (8-4-4-4-12).
        EXPECT_EQ(name.size(), 36u);
        EXPECT_EQ(bits, 1024u);
    }
    EXPECT_NE(names[0], names[1]);
    // Without CKA_MODULUS the key is refused before the card is written.
    CK_OBJECT_HANDLE h = 0;
    // The same template with t[3], the modulus, left out.
    CK_ATTRIBUTE noModulus[] = {t[0], t[1], t[2], t[4]};
    EXPECT_EQ(p11->C_CreateObject(rw_, noModulus, 4, &h), CKR_TEMPLATE_INCONSISTENT);
}

// A pair's first file carries a record of the store's own type until its
// partner is stored. No template may give that type: an object holding it
// would be taken for half a pair, reported created and then deleted by the
// next store of any process.
TEST_F(ObjectsEmu, TheStoresPendingPairTypeIsRefusedInEveryTemplate)
{
    const CK_ATTRIBUTE_TYPE kPendingPair = 0x80001001;
    uint8_t partner[12] = {'p', 'r', 'v', 'k', '0', '0', '0', '1', 0x20, 0xA0, 0, 0};
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "pending-pair-type";
    // The type must be refused for token and session objects alike.
    for (CK_BBOOL* onToken : {&yes, &no}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, onToken, 1},
                            {CKA_LABEL, label, sizeof label - 1},
                            {kPendingPair, partner, sizeof partner}};
        CK_OBJECT_HANDLE h = 0;
        // The test expects the refusal to come from the attribute's type, whatever bytes it
        // carries.
        EXPECT_EQ(p11->C_CreateObject(rw_, t, 4, &h), CKR_ATTRIBUTE_TYPE_INVALID) << int(*onToken);
    }
    EXPECT_TRUE(Find(rw_, {{CKA_LABEL, label, sizeof label - 1}}).empty());

    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(p11->C_CreateObject(rw_, t, 3, &h), CKR_OK);
    CK_ATTRIBUTE set{kPendingPair, partner, sizeof partner};
    // An existing object cannot be given the type later, nor can it be read through it.
    EXPECT_EQ(p11->C_SetAttributeValue(rw_, h, &set, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ATTRIBUTE read{kPendingPair, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(rw_, h, &read, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    // The refused set leaves the object in place and still findable.
    EXPECT_EQ(Find(rw_, {{CKA_LABEL, label, sizeof label - 1}}), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_EQ(p11->C_DestroyObject(rw_, h), CKR_OK);

    CK_ULONG length = 16;
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE k[] = {{CKA_VALUE_LEN, &length, sizeof length}, {kPendingPair, partner, sizeof partner}};
    // Key generation templates are checked too, not only C_CreateObject.
    EXPECT_EQ(p11->C_GenerateKey(rw_, &aes, k, 2, &h), CKR_ATTRIBUTE_TYPE_INVALID);
}

}  // namespace
