// The attribute map of IObj: widths, presence versus emptiness, the read
// rules, template application and the template search helper.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/objects/iobj.h"

namespace qx {
namespace {

TEST(IObjTest, CkUlongAttributesGivenIn8BytesAreHeldIn4)
{
    IObj obj;
    CK_ULONG eight = 0x1F;
    uint8_t sixteen[16] = {4};
    uint8_t label[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    ASSERT_EQ(obj.SetAttr(CKA_CLASS, &eight, 8), CKR_OK);
    ASSERT_EQ(obj.SetAttr(CKA_LABEL, label, 8), CKR_OK);
    ASSERT_EQ(obj.SetAttr(CKA_KEY_TYPE, sixteen, 16), CKR_OK);

    uint32_t length = 0;
    EXPECT_EQ(obj.GetAttr(CKA_CLASS, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 4u);
    unsigned int cls = 0;
    EXPECT_EQ(obj.GetAttr<CKA_CLASS>(cls), CKR_OK);
    EXPECT_EQ(cls, 0x1Fu);
    EXPECT_EQ(obj.GetAttr(CKA_LABEL, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 8u);
    // A 16-byte CK_ULONG attribute stays 16 bytes; a typed read of it does not fit.
    EXPECT_EQ(obj.GetAttr(CKA_KEY_TYPE, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    unsigned int keyType = 77;
    EXPECT_EQ(obj.GetAttr<CKA_KEY_TYPE>(keyType), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(keyType, 77u);
}

TEST(IObjTest, ReadRules)
{
    IObj obj;
    const uint8_t three[3] = {1, 2, 3};
    obj.SetAttr(CKA_LABEL, nullptr, 0);
    obj.SetAttr(CKA_ID, three, 3);

    // Present and empty: the whole given buffer is cleared, length 0.
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof(buf));
    uint32_t length = 10;
    EXPECT_EQ(obj.GetAttr(CKA_LABEL, buf, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[10], 0xEE);
    EXPECT_TRUE(obj.AttrExist(CKA_LABEL));

    // Three bytes into sixteen: all sixteen cleared, three copied.
    std::memset(buf, 0xEE, sizeof(buf));
    length = 16;
    EXPECT_EQ(obj.GetAttr(CKA_ID, buf, &length), CKR_OK);
    EXPECT_EQ(length, 3u);
    const uint8_t expected[16] = {1, 2, 3};
    EXPECT_EQ(std::memcmp(buf, expected, 16), 0);

    // One byte too small: nothing changes.
    std::memset(buf, 0xEE, sizeof(buf));
    length = 2;
    EXPECT_EQ(obj.GetAttr(CKA_ID, buf, &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buf[0], 0xEE);

    // Absent: length 0, even for a length query.
    length = 5;
    EXPECT_EQ(obj.GetAttr(CKA_SUBJECT, nullptr, &length), QXR_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(obj.AttrExist(CKA_SUBJECT));
    EXPECT_EQ(obj.GetAttr(CKA_ID, buf, nullptr), CKR_ARGUMENTS_BAD);

    // Typed reads: absent leaves the variable; an empty boolean reads false.
    unsigned char flag = 9;
    EXPECT_EQ(obj.GetAttr<CKA_TOKEN>(flag), QXR_NOT_FOUND);
    EXPECT_EQ(flag, 9);
    obj.SetAttr(CKA_TOKEN, nullptr, 0);
    EXPECT_EQ(obj.GetAttr<CKA_TOKEN>(flag), CKR_OK);
    EXPECT_EQ(flag, 0);
    ByteVector value{9, 9};
    obj.SetAttr(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(obj.GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_TRUE(value.empty());
}

TEST(IObjTest, NullValueWithALengthIsRefused)
{
    IObj obj;
    EXPECT_EQ(obj.SetAttr(CKA_LABEL, nullptr, 5), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(obj.AttrExist(CKA_LABEL));
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, nullptr, 5}};
    EXPECT_EQ(obj.Init(tmpl, 1), CKR_ARGUMENTS_BAD);
}

TEST(IObjTest, InitKeepsTheLastOccurrenceAndFindAttrTheFirst)
{
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data = CKO_DATA;
    char first[] = "first", second[] = "second";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof(secret)},
                           {CKA_LABEL, first, 5},
                           {CKA_CLASS, &data, sizeof(data)},
                           {CKA_LABEL, second, 6}};
    IObj obj;
    ASSERT_EQ(obj.Init(tmpl, 4), CKR_OK);
    unsigned int cls = 99;
    obj.GetAttr<CKA_CLASS>(cls);
    EXPECT_EQ(cls, CKO_DATA);
    uint8_t label[8];
    uint32_t length = sizeof(label);
    obj.GetAttr(CKA_LABEL, label, &length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), length), "second");

    const CK_ATTRIBUTE* found = FindAttr(tmpl, 4, CKA_CLASS);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->pValue, &secret);
    EXPECT_EQ(FindAttr(nullptr, 4, CKA_CLASS), nullptr);
    EXPECT_EQ(FindAttr(tmpl, 4, CKA_ID), nullptr);
}

TEST(IObjTest, InitWithoutTemplate)
{
    IObj obj;
    EXPECT_EQ(obj.Init(nullptr, 0), CKR_TEMPLATE_INCOMPLETE);  // the base check wants CKA_CLASS
    EXPECT_EQ(obj.Init(nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST(IObjTest, GetAllTagsAppendsInAscendingOrder)
{
    IObj obj;
    uint8_t byte = 1;
    obj.SetAttr(0x3, &byte, 1);
    obj.SetAttr(0x0, &byte, 1);
    obj.SetAttr(0x102, &byte, 1);
    obj.SetAttr(CKA_VENDOR_KEY_FID, &byte, 1);
    std::vector<uint32_t> tags{0xAB};
    EXPECT_EQ(obj.GetAllTags(tags), CKR_OK);
    EXPECT_EQ(tags, (std::vector<uint32_t>{0xAB, 0x0, 0x3, 0x102, 0x80000100}));
    obj.Destroy();
    tags.clear();
    obj.GetAllTags(tags);
    EXPECT_TRUE(tags.empty());
}

// A value built from the attributes is kept until any attribute changes, and a
// build that began before a change is not kept at all.
TEST(IObjTest, BuiltValueFollowsTheAttributes)
{
    IObj obj;
    static const char kind = 0, otherKind = 0;
    uint8_t one = 1;
    uint64_t stamp = 0;
    EXPECT_EQ(obj.GetBuilt(&kind, &stamp), nullptr);
    auto built = std::make_shared<const int>(7);
    obj.KeepBuilt(&kind, built, stamp);
    uint64_t again = 0;
    EXPECT_EQ(obj.GetBuilt(&kind, &again), built);
    EXPECT_EQ(obj.GetBuilt(&otherKind, &again), nullptr);

    ASSERT_EQ(obj.SetAttr(CKA_LABEL, &one, 1), CKR_OK);
    EXPECT_EQ(obj.GetBuilt(&kind, &again), nullptr);
    obj.KeepBuilt(&kind, built, stamp);  // stamped before the change
    EXPECT_EQ(obj.GetBuilt(&kind, &again), nullptr);
    obj.KeepBuilt(&kind, built, again);
    EXPECT_EQ(obj.GetBuilt(&kind, &again), built);
    obj.Destroy();
    EXPECT_EQ(obj.GetBuilt(&kind, &again), nullptr);
}

}  // namespace
}  // namespace qx
