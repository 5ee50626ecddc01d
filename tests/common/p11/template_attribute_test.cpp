// Templates at the Cryptoki boundary: one value for each type (a type named
// twice with two values refused, with one value kept once, also inside a
// template attribute and in a stored one a key imposes), the application's
// array deep-copied into the self-contained form (golden bytes), the
// malformed arrays refused, and the stored form handed out again as an array
// in each way an application asks for it.
#include "common/p11/template_attribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "common/algs/pk/attr_template.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Coordinates()
{
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x30 + i);
    return b;
}

Bytes Der()
{
    Bytes b = Coordinates();
    b.insert(b.begin(), {0x04, 0x41, 0x04});
    return b;
}

// An application's template as it would build one, values on its own storage.
struct Given {
    CK_ULONG keyType = CKK_AES;
    CK_BBOOL extractable = CK_TRUE;
    Bytes point = Der();
    char label[2] = {'a', 'b'};
    CK_ATTRIBUTE entries[4] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_EXTRACTABLE, &extractable, sizeof extractable},
                               {CKA_EC_POINT, point.data(), point.size()},
                               {CKA_LABEL, label, sizeof label}};
    CK_ATTRIBUTE Attribute() { return {CKA_WRAP_TEMPLATE, entries, sizeof entries}; }
};

void PutBe32(Bytes* out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

// Marker, then type and length big-endian and the value as an object keeps it.
Bytes Golden()
{
    Bytes b = {'Q', 'X', 'T', '1'};
    const uint32_t aes = CKK_AES;
    PutBe32(&b, CKA_KEY_TYPE);
    PutBe32(&b, 4);
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(&aes), reinterpret_cast<const uint8_t*>(&aes) + 4);
    PutBe32(&b, CKA_EXTRACTABLE);
    PutBe32(&b, 1);
    b.push_back(1);
    PutBe32(&b, CKA_EC_POINT);
    PutBe32(&b, 64);
    const Bytes xy = Coordinates();
    b.insert(b.end(), xy.begin(), xy.end());
    PutBe32(&b, CKA_LABEL);
    PutBe32(&b, 2);
    b.insert(b.end(), {'a', 'b'});
    return b;
}

// Values are compared, not where they are: the same value at two addresses is
// the same, and a template attribute's arrays by what their entries hold.
TEST(TemplateAttribute, EachTypeHasOneValue)
{
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE, alsoNo = CK_FALSE;
    CK_ULONG aes = CKK_AES;
    char label[] = "ab", sameLabel[] = "ab", longer[] = "abc";
    Given first, second, other;
    other.label[1] = 'c';
    const struct {
        const char* name;
        std::vector<CK_ATTRIBUTE> given;
        CK_RV expected;
        std::vector<CK_ATTRIBUTE_TYPE> kept;  // the types gone on with, in order
    } cases[] = {
        {"two flag values",
         {{CKA_EXTRACTABLE, &no, 1}, {CKA_LABEL, label, 2}, {CKA_EXTRACTABLE, &yes, 1}},
         CKR_TEMPLATE_INCONSISTENT,
         {}},
        {"one flag value twice",
         {{CKA_EXTRACTABLE, &no, 1}, {CKA_LABEL, label, 2}, {CKA_EXTRACTABLE, &alsoNo, 1}},
         CKR_OK,
         {CKA_EXTRACTABLE, CKA_LABEL}},
        {"a longer value", {{CKA_LABEL, label, 2}, {CKA_LABEL, longer, 3}}, CKR_TEMPLATE_INCONSISTENT, {}},
        {"one value without its array",
         {{CKA_LABEL, label, 2}, {CKA_LABEL, nullptr, 2}},
         CKR_TEMPLATE_INCONSISTENT,
         {}},
        {"empty twice", {{CKA_LABEL, nullptr, 0}, {CKA_LABEL, sameLabel, 0}}, CKR_OK, {CKA_LABEL}},
        {"one array twice",
         {first.Attribute(), {CKA_KEY_TYPE, &aes, sizeof aes}, second.Attribute()},
         CKR_OK,
         {CKA_WRAP_TEMPLATE, CKA_KEY_TYPE}},
        {"two arrays", {first.Attribute(), other.Attribute()}, CKR_TEMPLATE_INCONSISTENT, {}},
        {"each type once", {{CKA_LABEL, label, 2}, {CKA_ID, sameLabel, 2}}, CKR_OK, {CKA_LABEL, CKA_ID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> out;
        ASSERT_EQ(SingleValuedTemplate(c.given.data(), c.given.size(), &out), c.expected);
        if (c.expected != CKR_OK) continue;
        ASSERT_EQ(out.size(), c.kept.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].type, c.kept[i]);
            // The first entry of the type, pointing where the application's does.
            for (const CK_ATTRIBUTE& entry : c.given)
                if (entry.type == out[i].type) {
                    EXPECT_EQ(out[i].pValue, entry.pValue);
                    break;
                }
        }
    }
    std::vector<CK_ATTRIBUTE> out;
    EXPECT_EQ(SingleValuedTemplate(nullptr, 1, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(SingleValuedTemplate(nullptr, 0, &out), CKR_OK);
    EXPECT_TRUE(out.empty());
}

// Inside a template attribute the rule is the same: a second value of a type
// makes the array malformed, the same value again is kept once.
TEST(TemplateAttribute, TemplateAttributeArraysHaveOneValueForEachType)
{
    Given given;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG aes = CKK_AES;
    std::vector<CK_ATTRIBUTE> repeated(std::begin(given.entries), std::end(given.entries));
    repeated.push_back({CKA_EXTRACTABLE, &yes, 1});
    repeated.push_back({CKA_KEY_TYPE, &aes, sizeof aes});
    Bytes stored;
    ASSERT_EQ(
        StoredTemplateValue({CKA_WRAP_TEMPLATE, repeated.data(), repeated.size() * sizeof(CK_ATTRIBUTE)}, &stored),
        CKR_OK);
    EXPECT_EQ(stored, Golden());
    repeated.push_back({CKA_EXTRACTABLE, &no, 1});
    EXPECT_EQ(
        StoredTemplateValue({CKA_WRAP_TEMPLATE, repeated.data(), repeated.size() * sizeof(CK_ATTRIBUTE)}, &stored),
        CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(stored, Golden());
}

// A template a key imposes that was stored naming a type twice: two values
// are refused whatever the application gives, one value is added once.
TEST(TemplateAttribute, ImposedTemplateNamingATypeTwice)
{
    const TemplateEntry unextractable{uint32_t(CKA_EXTRACTABLE), {0}}, extractable{uint32_t(CKA_EXTRACTABLE), {1}};
    auto encode = [](const std::vector<TemplateEntry>& entries) {
        std::vector<CK_ATTRIBUTE> tmpl;
        for (const TemplateEntry& e : entries)
            tmpl.push_back({e.type, const_cast<uint8_t*>(e.value.data()), e.value.size()});
        Bytes out;
        EXPECT_TRUE(EncodeAttributeTemplate(tmpl.data(), tmpl.size(), &out));
        return out;
    };
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE given[] = {{CKA_EXTRACTABLE, &no, 1}};
    std::vector<CK_ATTRIBUTE> out;
    std::deque<ByteVector> storage;
    const Bytes twoValues = encode({unextractable, extractable});
    EXPECT_EQ(MergeImposedTemplate(twoValues, nullptr, 0, &out, &storage), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(MergeImposedTemplate(twoValues, given, 1, &out, &storage), CKR_TEMPLATE_INCONSISTENT);
    ASSERT_EQ(MergeImposedTemplate(encode({unextractable, unextractable}), nullptr, 0, &out, &storage), CKR_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, CKA_EXTRACTABLE);
    EXPECT_EQ(*static_cast<const uint8_t*>(out[0].pValue), 0);
}

TEST(TemplateAttribute, DeepCopyIsTheSelfContainedFormWithValuesAsObjectsKeepThem)
{
    Bytes stored;
    {
        Given given;
        ASSERT_EQ(StoredTemplateValue(given.Attribute(), &stored), CKR_OK);
        // The application's storage changes or goes: the copy does not follow.
        given.keyType = CKK_DES3;
        given.label[0] = 'z';
    }
    EXPECT_EQ(stored, Golden());

    // An empty array is a template without conditions.
    EXPECT_EQ(StoredTemplateValue({CKA_UNWRAP_TEMPLATE, nullptr, 0}, &stored), CKR_OK);
    EXPECT_EQ(stored, (Bytes{'Q', 'X', 'T', '1'}));
}

TEST(TemplateAttribute, MalformedArraysAreRefused)
{
    CK_ULONG aes = CKK_AES, wide = 0x100000000ul;
    uint32_t narrow = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    uint16_t twoByteFlag = 1;
    Bytes compressed(33, 0x11), label(600, 'x');
    compressed[0] = 0x02;
    CK_ATTRIBUTE inner[1] = {{CKA_KEY_TYPE, &aes, sizeof aes}};
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> entries;
        CK_ULONG lengthChange;  // added to the whole entries' length
    } cases[] = {
        {"length short of a whole entry", {{CKA_KEY_TYPE, &aes, sizeof aes}}, CK_ULONG(-1)},
        {"length past a whole entry", {{CKA_KEY_TYPE, &aes, sizeof aes}}, 1},
        {"entry value missing", {{CKA_LABEL, nullptr, 2}}, 0},
        {"nested template", {{CKA_WRAP_TEMPLATE, inner, sizeof inner}}, 0},
        {"CK_ULONG in 4 bytes", {{CKA_KEY_TYPE, &narrow, sizeof narrow}}, 0},
        {"CK_ULONG past 32 bits", {{CKA_CLASS, &wide, sizeof wide}}, 0},
        {"flag in 2 bytes", {{CKA_EXTRACTABLE, &twoByteFlag, sizeof twoByteFlag}}, 0},
        {"compressed EC point", {{CKA_EC_POINT, compressed.data(), compressed.size()}}, 0},
        {"type past 32 bits", {{CK_ATTRIBUTE_TYPE(0x100000003ul), &yes, 1}}, 0},
        {"more than a key keeps", {{CKA_LABEL, label.data(), 600}, {CKA_ID, label.data(), 600}}, 0},
        {"more entries than fit", std::vector<CK_ATTRIBUTE>(kAttributeTemplateMaxEntries + 1, {CKA_LABEL, nullptr, 0}),
         0},
    };
    for (Case& c : cases) {
        CK_ATTRIBUTE attribute{CKA_WRAP_TEMPLATE, c.entries.data(),
                               c.entries.size() * sizeof(CK_ATTRIBUTE) + c.lengthChange};
        Bytes stored = {9};
        EXPECT_EQ(StoredTemplateValue(attribute, &stored), CKR_ATTRIBUTE_VALUE_INVALID) << c.name;
        EXPECT_EQ(stored, Bytes{9}) << c.name;
    }
    // A length without an array behind it.
    Bytes stored;
    EXPECT_EQ(StoredTemplateValue({CKA_WRAP_TEMPLATE, nullptr, sizeof(CK_ATTRIBUTE)}, &stored),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // As many empty entries as fit are a template.
    std::vector<CK_ATTRIBUTE> most(kAttributeTemplateMaxEntries, {CKA_LABEL, nullptr, 0});
    EXPECT_EQ(StoredTemplateValue({CKA_WRAP_TEMPLATE, most.data(), most.size() * sizeof(CK_ATTRIBUTE)}, &stored),
              CKR_OK);
}

TEST(TemplateAttribute, ObjectTemplatesGetOnlyTheirTemplateAttributesReplaced)
{
    Given given;
    char label[] = "key";
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, 3},
                           given.Attribute(),
                           {CKA_UNWRAP_TEMPLATE, given.entries, sizeof(CK_ATTRIBUTE)},
                           {CKA_DERIVE_TEMPLATE, &given.entries[3], sizeof(CK_ATTRIBUTE)}};
    std::vector<CK_ATTRIBUTE> out;
    std::vector<ByteVector> storage;
    ASSERT_EQ(StoreTemplateAttributes(tmpl, 4, &out, &storage), CKR_OK);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].pValue, label);
    const auto* wrap = static_cast<const uint8_t*>(out[1].pValue);
    EXPECT_EQ(Bytes(wrap, wrap + out[1].ulValueLen), Golden());
    EXPECT_EQ(out[2].type, CKA_UNWRAP_TEMPLATE);
    EXPECT_EQ(out[2].ulValueLen, 16u);
    const auto* derive = static_cast<const uint8_t*>(out[3].pValue);
    EXPECT_EQ(Bytes(derive, derive + out[3].ulValueLen), (Bytes{'Q', 'X', 'T', '1', 0, 0, 0, 3, 0, 0, 0, 2, 'a', 'b'}));
    // The caller's template is left as it was.
    EXPECT_EQ(tmpl[1].pValue, given.entries);

    tmpl[2].ulValueLen = 5;
    EXPECT_EQ(StoreTemplateAttributes(tmpl, 4, &out, &storage), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(TemplateAttribute, HandedOutAsAnArrayInEachWayOfAsking)
{
    Given given;
    Bytes stored;
    ASSERT_EQ(StoredTemplateValue(given.Attribute(), &stored), CKR_OK);
    const CK_ULONG arrayLength = 4 * sizeof(CK_ATTRIBUTE);

    CK_ATTRIBUTE query{CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(FillTemplateAttribute(stored, query), CKR_OK);
    EXPECT_EQ(query.ulValueLen, arrayLength);

    CK_ATTRIBUTE array[4] = {};
    CK_ATTRIBUTE tooShort{CKA_WRAP_TEMPLATE, array, 3 * sizeof(CK_ATTRIBUTE)};
    EXPECT_EQ(FillTemplateAttribute(stored, tooShort), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooShort.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Every entry without a value: the types and lengths, in order. The array
    // need not be aligned.
    Bytes raw(arrayLength + 1, 0);
    CK_ATTRIBUTE learn{CKA_WRAP_TEMPLATE, raw.data() + 1, arrayLength};
    ASSERT_EQ(FillTemplateAttribute(stored, learn), CKR_OK);
    EXPECT_EQ(learn.ulValueLen, arrayLength);
    std::memcpy(array, raw.data() + 1, arrayLength);
    const CK_ATTRIBUTE_TYPE types[4] = {CKA_KEY_TYPE, CKA_EXTRACTABLE, CKA_EC_POINT, CKA_LABEL};
    const CK_ULONG lengths[4] = {sizeof(CK_ULONG), 1, 67, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(array[i].type, types[i]) << i;
        EXPECT_EQ(array[i].ulValueLen, lengths[i]) << i;
        EXPECT_EQ(array[i].pValue, nullptr) << i;
    }

    // Values by the types the array names, in any order; each as the caller gave it.
    CK_ULONG keyType = 0;
    CK_BBOOL extractable = 0;
    Bytes point(80), label(2);
    CK_ATTRIBUTE values[4] = {{CKA_LABEL, label.data(), label.size()},
                              {CKA_EC_POINT, point.data(), point.size()},
                              {CKA_KEY_TYPE, &keyType, sizeof keyType},
                              {CKA_EXTRACTABLE, &extractable, 1}};
    CK_ATTRIBUTE fill{CKA_WRAP_TEMPLATE, values, sizeof values};
    ASSERT_EQ(FillTemplateAttribute(stored, fill), CKR_OK);
    EXPECT_EQ(keyType, CK_ULONG(CKK_AES));
    EXPECT_EQ(values[2].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(extractable, CK_TRUE);
    EXPECT_EQ(values[1].ulValueLen, 67u);
    point.resize(67);
    EXPECT_EQ(point, Der());
    EXPECT_EQ(std::string(label.begin(), label.end()), "ab");

    // A short value and a type the template lacks: the rest is still filled.
    char one = 0;
    CK_ULONG unknownValue = 0;
    keyType = 0;
    CK_ATTRIBUTE mixed[4] = {{CKA_LABEL, &one, 1},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                             {CKA_MODULUS, &unknownValue, sizeof unknownValue},
                             {CKA_EXTRACTABLE, nullptr, 0}};
    CK_ATTRIBUTE partial{CKA_WRAP_TEMPLATE, mixed, sizeof mixed};
    EXPECT_EQ(FillTemplateAttribute(stored, partial), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(mixed[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(keyType, CK_ULONG(CKK_AES));
    EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(mixed[3].ulValueLen, 1u);
    mixed[0].ulValueLen = 1;
    mixed[2] = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(FillTemplateAttribute(stored, partial), CKR_BUFFER_TOO_SMALL);

    // A value kept in the raw array form (its pointers mean nothing here) is not handed out.
    const Bytes rawForm(reinterpret_cast<const uint8_t*>(given.entries),
                        reinterpret_cast<const uint8_t*>(given.entries) + sizeof given.entries);
    CK_ATTRIBUTE legacy{CKA_WRAP_TEMPLATE, nullptr, 0};
    EXPECT_EQ(FillTemplateAttribute(rawForm, legacy), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(legacy.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

}  // namespace
}  // namespace qx
