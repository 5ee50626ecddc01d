// The object factory and the object classes: class choice from the template,
// default attributes per class, refusals, and the caller's template left as given.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <typeindex>
#include <typeinfo>

#include "common/objects/obj_classes.h"
#include "common/objects/obj_factory.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// One test-owned template entry. nullValue makes Template pass a null pointer while keeping the
// value's length.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    bool nullValue = false;
};

// Copies sizeof(CK_ULONG) bytes in host order. The expectations in Cases hold such values as 4
// bytes, for example the class read back as {4, 0, 0, 0}.
Attr Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
{
    Bytes b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return {type, b};
}
Attr Flag(CK_ATTRIBUTE_TYPE type, bool v) { return {type, Bytes{uint8_t(v ? 1 : 0)}}; }
Attr Raw(CK_ATTRIBUTE_TYPE type, Bytes v) { return {type, v}; }

// The entries point into the vectors inside attrs, which is why it takes a non-const reference.
// attrs must outlive the returned template and must not be resized while it is used.
std::vector<CK_ATTRIBUTE> Template(std::vector<Attr>& attrs)
{
    std::vector<CK_ATTRIBUTE> t;
    for (auto& a : attrs) t.push_back({a.type, a.nullValue ? nullptr : a.value.data(), a.value.size()});
    return t;
}

// kZero4 is how a CK_ULONG default of zero reads back: four zero bytes.
const Bytes kTrue{1}, kFalse{0}, kEmpty{}, kZero4{0, 0, 0, 0};

// Defaults every storage object gets.
const std::map<CK_ATTRIBUTE_TYPE, Bytes> kStorage = {{CKA_TOKEN, kFalse},      {CKA_PRIVATE, kFalse},
                                                     {CKA_MODIFIABLE, kTrue},  {CKA_LABEL, kEmpty},
                                                     {CKA_DESTROYABLE, kTrue}, {CKA_COPYABLE, kTrue}};
const std::map<CK_ATTRIBUTE_TYPE, Bytes> kKey = {
    {CKA_ID, kEmpty}, {CKA_START_DATE, kEmpty}, {CKA_END_DATE, kEmpty}, {CKA_LOCAL, kFalse}};

// std::map::insert skips keys already present, so when parts overlap, the earliest part that holds
// a key wins.
std::map<CK_ATTRIBUTE_TYPE, Bytes> Merge(std::initializer_list<std::map<CK_ATTRIBUTE_TYPE, Bytes>> parts)
{
    std::map<CK_ATTRIBUTE_TYPE, Bytes> all;
    for (const auto& p : parts) all.insert(p.begin(), p.end());
    return all;
}

// made null means CreateObject must return null. expected lists only the attributes to check; the
// object may hold others.
struct FactoryCase {
    const char* name;
    std::vector<Attr> attrs;
    const std::type_info* made;  // null: no object
    std::map<CK_ATTRIBUTE_TYPE, Bytes> expected;
};

std::vector<FactoryCase> Cases()
{
    const auto secretDefaults = Merge({kStorage,
                                       kKey,
                                       {{CKA_SENSITIVE, kFalse},
                                        {CKA_ENCRYPT, kTrue},
                                        {CKA_DECRYPT, kTrue},
                                        {CKA_SIGN, kFalse},
                                        {CKA_VERIFY, kFalse},
                                        {CKA_WRAP, kFalse},
                                        {CKA_UNWRAP, kFalse},
                                        {CKA_EXTRACTABLE, kTrue},
                                        {CKA_ALWAYS_SENSITIVE, kFalse},
                                        {CKA_NEVER_EXTRACTABLE, kFalse},
                                        {CKA_VALUE, kEmpty},
                                        {CKA_WRAP_WITH_TRUSTED, kFalse},
                                        {CKA_TRUSTED, kTrue},
                                        {CKA_DERIVE, kFalse}}});
    // These are CKK_AES (0x1F) and 3 written low byte first as four bytes, the width and order
    // these expectations use for CK_ULONG values.
    const Bytes aes{0x1F, 0, 0, 0}, three{3, 0, 0, 0};
    // In the short-key-type case, the 2-byte CKA_KEY_TYPE entry does not choose the creator; the
    // later CKK_EC entry does and is kept as 3. In the first-class case, CKO_SECRET_KEY picks a
    // creator but the last CKA_CLASS, CKO_PRIVATE_KEY, is what gets checked, so no object results.
    return {
        {"aes secret key from 8-byte CK_ULONGs",
         {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES)},
         &typeid(ObjKeySecretAES),
         Merge({secretDefaults, {{CKA_KEY_TYPE, aes}, {CKA_CLASS, {4, 0, 0, 0}}}})},
        {"given values are never replaced by defaults",
         {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_DES), Flag(CKA_SENSITIVE, true),
          Flag(CKA_ENCRYPT, false), Raw(CKA_LABEL, {'k'})},
         &typeid(ObjKeySecretDES),
         {{CKA_SENSITIVE, kTrue}, {CKA_ENCRYPT, kFalse}, {CKA_LABEL, {'k'}}, {CKA_DECRYPT, kTrue}}},
        {"secret key without key type finds no creator", {Ulong(CKA_CLASS, CKO_SECRET_KEY)}, nullptr, {}},
        {"data object with a key type finds no creator",
         {Ulong(CKA_CLASS, CKO_DATA), Ulong(CKA_KEY_TYPE, CKK_AES)},
         nullptr,
         {}},
        {"short key type entry does not choose; Init keeps the second",
         {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Raw(CKA_KEY_TYPE, {2, 0}), Ulong(CKA_KEY_TYPE, CKK_EC)},
         &typeid(ObjKeyPublicEC),
         Merge({kStorage,
                kKey,
                {{CKA_KEY_TYPE, three},
                 {CKA_ENCRYPT, kTrue},
                 {CKA_VERIFY, kTrue},
                 {CKA_VERIFY_RECOVER, kTrue},
                 {CKA_WRAP, kTrue},
                 {CKA_MODULUS, kEmpty},
                 {CKA_MODULUS_BITS, kZero4},
                 {CKA_PUBLIC_EXPONENT, kEmpty},
                 {CKA_SUBJECT, kEmpty},
                 {CKA_TRUSTED, kTrue},
                 {CKA_DERIVE, kFalse}}})},
        {"first class chooses, last class is checked",
         {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_DES)},
         nullptr,
         {}},
        {"certificate defaults",
         {Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)},
         &typeid(ObjCertX509pubk),
         Merge({kStorage,
                {{CKA_TRUSTED, kTrue},
                 {CKA_QX_CERT_VENDOR, kEmpty},
                 {CKA_CERTIFICATE_CATEGORY, kZero4},
                 {CKA_CHECK_VALUE, kEmpty},
                 {CKA_START_DATE, kEmpty},
                 {CKA_END_DATE, kEmpty},
                 {CKA_ID, kEmpty},
                 {CKA_VALUE, kEmpty}}})},
        {"private rsa key defaults",
         {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA)},
         &typeid(ObjKeyPrivateRSA),
         Merge({kStorage,
                kKey,
                {{CKA_SENSITIVE, kTrue},
                 {CKA_DECRYPT, kTrue},
                 {CKA_SIGN, kTrue},
                 {CKA_SIGN_RECOVER, kTrue},
                 {CKA_UNWRAP, kTrue},
                 {CKA_EXTRACTABLE, kFalse},
                 {CKA_ALWAYS_SENSITIVE, kTrue},
                 {CKA_NEVER_EXTRACTABLE, kTrue},
                 {CKA_MODULUS, kEmpty},
                 {CKA_PUBLIC_EXPONENT, kEmpty},
                 {CKA_PRIVATE_EXPONENT, kEmpty},
                 {CKA_PRIME_1, kEmpty},
                 {CKA_PRIME_2, kEmpty},
                 {CKA_EXPONENT_1, kEmpty},
                 {CKA_EXPONENT_2, kEmpty},
                 {CKA_COEFFICIENT, kEmpty},
                 {CKA_SUBJECT, kEmpty},
                 {CKA_WRAP_WITH_TRUSTED, kFalse},
                 {CKA_ALWAYS_AUTHENTICATE, kFalse},
                 {CKA_DERIVE, kFalse}}})},
        {"private ec key defaults",
         {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC)},
         &typeid(ObjKeyPrivateEC),
         {{CKA_SENSITIVE, kTrue},
          {CKA_DECRYPT, kFalse},
          {CKA_SIGN, kTrue},
          {CKA_SIGN_RECOVER, kFalse},
          {CKA_UNWRAP, kFalse},
          {CKA_EC_PARAMS, kEmpty},
          {CKA_EC_POINT, kEmpty}}},
        {"private dh key: value bits present and empty",
         {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_DH)},
         &typeid(ObjKeyPrivateDH),
         {{CKA_VALUE_BITS, kEmpty},
          {CKA_DERIVE, kTrue},
          {CKA_PRIME, kEmpty},
          {CKA_BASE, kEmpty},
          {CKA_VALUE, kEmpty},
          {CKA_SIGN, kFalse}}},
        {"public dh key defaults",
         {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_DH)},
         &typeid(ObjKeyPublicDH),
         {{CKA_ENCRYPT, kFalse},
          {CKA_VERIFY, kFalse},
          {CKA_WRAP, kFalse},
          {CKA_DERIVE, kTrue},
          {CKA_PRIME, kEmpty},
          {CKA_VALUE, kEmpty},
          {CKA_TRUSTED, kTrue}}},
        {"public rsa key",
         {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA)},
         &typeid(ObjKeyPublicRSA),
         {{CKA_MODULUS_BITS, kZero4}, {CKA_VERIFY_RECOVER, kTrue}}},
        {"data object defaults",
         {Ulong(CKA_CLASS, CKO_DATA)},
         &typeid(ObjData),
         Merge({kStorage, {{CKA_APPLICATION, kEmpty}, {CKA_OBJECT_ID, kEmpty}, {CKA_VALUE, kEmpty}}})},
        {"vendor secret key types",
         {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_QX_SCB2)},
         &typeid(ObjKeySecretSCB2),
         {}},
        {"no class", {Ulong(CKA_KEY_TYPE, CKK_AES)}, nullptr, {}},
        {"class without value", {{CKA_CLASS, Bytes(8), true}, Ulong(CKA_KEY_TYPE, CKK_AES)}, nullptr, {}},
        {"class of 3 bytes", {Raw(CKA_CLASS, {4, 0, 0}), Ulong(CKA_KEY_TYPE, CKK_AES)}, nullptr, {}},
        {"null value with a length in the template",
         {Ulong(CKA_CLASS, CKO_DATA), {CKA_LABEL, Bytes(5), true}},
         nullptr,
         {}},
    };
}

TEST(ObjFactoryTest, TemplateTable)
{
    // Each case builds a template, creates through the factory, and checks the dynamic type plus
    // each expected attribute.
    for (auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> tmpl = Template(c.attrs);
        // A copy taken before the call, so the lengths can be compared afterwards.
        const std::vector<CK_ATTRIBUTE> before = tmpl;
        IObjPtr obj = ObjFactory::CreateObject(tmpl.data(), tmpl.size());

        // The caller's template is never changed (its 8-byte lengths stay 8).
        for (size_t i = 0; i < tmpl.size(); ++i) EXPECT_EQ(tmpl[i].ulValueLen, before[i].ulValueLen);

        if (!c.made) {
            EXPECT_EQ(obj, nullptr);
            continue;
        }
        ASSERT_NE(obj, nullptr);
        // typeid of the dereferenced object gives its dynamic class, so the exact subclass chosen
        // by the factory is compared.
        EXPECT_EQ(std::type_index(typeid(*obj)), std::type_index(*c.made));
        // A freshly created object has ID 0.
        EXPECT_EQ(obj->GetID(), 0u);
        for (const auto& [type, value] : c.expected) {
            SCOPED_TRACE(type);
            ASSERT_TRUE(obj->AttrExist(static_cast<uint32_t>(type)));
            ByteVector got;
            // DoGetAttr returns the stored bytes, so CK_ULONG defaults compare against 4-byte
            // values such as kZero4.
            EXPECT_EQ(obj->DoGetAttr(static_cast<uint32_t>(type), got), CKR_OK);
            EXPECT_EQ(got, value);
        }
    }
}

TEST(ObjFactoryTest, DataObjectKeepsAttributesOfOtherClasses)
{
    // CKA_SENSITIVE does not belong to data objects, yet it is kept rather than refused or
    // dropped.
    std::vector<Attr> attrs{Ulong(CKA_CLASS, CKO_DATA), Flag(CKA_SENSITIVE, true)};
    auto tmpl = Template(attrs);
    IObjPtr obj = ObjFactory::CreateObject(tmpl.data(), tmpl.size());
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(obj->AttrExist(CKA_SENSITIVE));
}

TEST(ObjFactoryTest, ARebuiltObjectGetsItsDefaultsBack)
{
    // The store writes present attributes and reads them back through the factory.
    std::vector<Attr> attrs{Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES),
                            Raw(CKA_VALUE, Bytes(16, 7))};
    auto tmpl = Template(attrs);
    IObjPtr first = ObjFactory::CreateObject(tmpl.data(), tmpl.size());
    ASSERT_NE(first, nullptr);
    std::vector<uint32_t> tags;
    first->GetAllTags(tags);
    std::vector<ByteVector> values(tags.size());
    std::vector<CK_ATTRIBUTE> stored;
    for (size_t i = 0; i < tags.size(); ++i) {
        first->DoGetAttr(tags[i], values[i]);
        // An empty value is passed as a null pointer with length 0, which is the shape of a
        // present but empty attribute.
        stored.push_back({tags[i], values[i].empty() ? nullptr : values[i].data(), values[i].size()});
    }
    IObjPtr second = ObjFactory::CreateObject(stored.data(), stored.size());
    ASSERT_NE(second, nullptr);
    std::vector<uint32_t> tags2;
    second->GetAllTags(tags2);
    // Equal tag lists mean the rebuilt object has the same attributes, defaults included, and
    // nothing extra.
    EXPECT_EQ(tags, tags2);
}

TEST(ObjFactoryTest, FirstRegistrationWins)
{
    // A second registration for an existing pair returns 0 and leaves the original creator in
    // place. So creation below still yields ObjKeySecretAES, not ObjData.
    EXPECT_EQ(ObjFactory::RegistObjCreator(CKO_SECRET_KEY, CKK_AES, [] { return IObjPtr(new ObjData()); }), 0);
    std::vector<Attr> attrs{Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES)};
    auto tmpl = Template(attrs);
    IObjPtr obj = ObjFactory::CreateObject(tmpl.data(), tmpl.size());
    ASSERT_NE(obj, nullptr);
    EXPECT_NE(dynamic_cast<ObjKeySecretAES*>(obj.get()), nullptr);
}

TEST(ObjFactoryTest, SixteenCreatorsAreRegistered)
{
    // The entries are (class, subtype) pairs in ascending order of class, then subtype. The
    // comparison with GetCreators' iteration relies on that order.
    const std::vector<std::pair<CK_ULONG, CK_ULONG>> pairs = {
        {0, 0},    {1, 0},    {2, 0},    {2, 2},    {2, 3},    {3, 0},    {3, 2},          {3, 3},
        {4, 0x10}, {4, 0x11}, {4, 0x12}, {4, 0x13}, {4, 0x15}, {4, 0x1F}, {4, 0x80000021}, {4, 0x80000028}};
    std::vector<std::pair<CK_ULONG, CK_ULONG>> registered;
    // Flattens the nested registry into pairs, visiting classes in iteration order and, within
    // each class, subtypes in iteration order.
    for (const auto& [cls, bySubtype] : ObjFactory::GetCreators())
        for (const auto& entry : bySubtype) registered.push_back({cls, entry.first});
    EXPECT_EQ(registered, pairs);
}

}  // namespace
}  // namespace qx
