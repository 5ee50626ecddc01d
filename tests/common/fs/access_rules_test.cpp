// Access-rule conversions, as tables written from the rule definitions.
#include <gtest/gtest.h>

#include "common/fs/access_rules.h"

namespace qx {
namespace {

// The four card access bytes are compared all at once, and operator<< lets gtest print a mismatch
// in hex.
struct Bytes {
    uint8_t a, b, c, d;
    bool operator==(const Bytes& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

std::ostream& operator<<(std::ostream& os, const Bytes& b)
{
    return os << std::hex << int(b.a) << ' ' << int(b.b) << ' ' << int(b.c) << ' ' << int(b.d);
}

Bytes CardBytes(uint16_t word)
{
    // The filler values are nonzero, so a byte the conversion leaves unwritten shows up as 0x11 to
    // 0x44 instead of passing as zero.
    Bytes out{0x11, 0x22, 0x33, 0x44};
    GetInternalACL_Zarq(tagTEMPACL(word), &out.a, &out.b, &out.c, &out.d);
    return out;
}

TEST(AccessRules, ConditionToWordAndBack)
{
    struct Row {
        uint32_t condition;
        uint16_t word;
        uint32_t back;
    };
    // Conditions 0 to 6 each map to their own word and back; 7 and 0xFFFFFFFF fall outside that
    // range, give word 0 and come back as condition 0.
    const Row rows[] = {
        {0, 0x0000, 0}, {1, 0xD000, 1}, {2, 0x6000, 2}, {3, 0x9300, 3},          {4, 0xFFFF, 4},
        {5, 0xC000, 5}, {6, 0x0300, 6}, {7, 0x0000, 0}, {0xFFFFFFFF, 0x0000, 0},
    };
    for (const Row& r : rows) {
        const tagTEMPACL acl = CFAC2ACL(static_cast<CARD_FILE_ACCESS_CONDITION>(r.condition));
        EXPECT_EQ(acl.word, r.word) << r.condition;
        EXPECT_EQ(ACL2CFAC(acl), r.back) << r.condition;
    }
}

TEST(AccessRules, WordToConditionIgnoresValueBits)
{
    struct Row {
        uint16_t word;
        uint32_t condition;
    };
    // The low seven value bits never change the result, but 0x0080 is a flag bit, so 0xD080 gives
    // 4 rather than 1; words that fit no other pattern, such as 0xD800 or 0x8000, also give 4.
    const Row rows[] = {
        {0xD000, 1}, {0xD001, 1}, {0xD07F, 1}, {0xD080, 4}, {0x607F, 2}, {0x9340, 3}, {0xC000, 5},
        {0x0300, 6}, {0x007F, 0}, {0xD800, 4}, {0xD400, 4}, {0xDB00, 4}, {0x8000, 4}, {0xFFFF, 4},
    };
    for (const Row& r : rows) EXPECT_EQ(ACL2CFAC(tagTEMPACL(r.word)), r.condition) << std::hex << r.word;
}

TEST(AccessRules, MakeAclPacksFlagsAndSevenValueBits)
{
    // The nine flags fill bits 15 down to 7, with the first flag as 0x8000 and the ninth as
    // 0x0080, and the value keeps only its low seven bits, so 0x1FF packs as 0x7F.
    EXPECT_EQ(MakeACL(true, false, false, false, false, false, false, false, false, 0).word, 0x8000);
    EXPECT_EQ(MakeACL(false, false, false, false, false, false, false, false, true, 0).word, 0x0080);
    EXPECT_EQ(MakeACL(false, false, false, false, false, false, false, false, false, 0x1FF).word, 0x007F);
    EXPECT_EQ(MakeACL(true, true, true, true, true, true, true, true, true, 0x7F).word, 0xFFFF);
    // The token-information file's rule: read and write for all three roles.
    const tagTEMPACL tokenInfo = MakeACL(true, true, false, true, true, false, true, true, false, 0);
    // Flags one, two, four, five, seven and eight give 0x8000 + 0x4000 + 0x1000 + 0x0800 + 0x0200
    // + 0x0100 = 0xDB00.
    EXPECT_EQ(tokenInfo.word, 0xDB00);
    EXPECT_EQ(CardBytes(tokenInfo), (Bytes{0x90, 0x90, 0, 0x96}));
}

TEST(AccessRules, CardAccessBytes)
{
    struct Row {
        uint16_t word;
        Bytes bytes;
    };
    // Condition-4 words give a second byte of 0x90 for 0xDB00, 0x1800 and 0xFFFF, but 0x96 for
    // 0x1400 and 0x0800.
    const Row rows[] = {
        {0x0000, {0x00, 0x00, 0, 0x00}},  // condition 0
        {0xD000, {0x90, 0x96, 0, 0x96}},  // 1: object files, cmapfile, containermap
        {0x6000, {0x9F, 0x96, 0, 0x96}},  // 2
        {0x9300, {0x90, 0xB8, 0, 0xB8}},  // 3: cardid
        {0xDB00, {0x90, 0x90, 0, 0x96}},  // 4 with everyone read and write
        {0x1800, {0x90, 0x90, 0, 0x96}}, {0x1000 | 0x0400, {0x90, 0x96, 0, 0x96}},  // 4 otherwise
        {0x0800, {0x90, 0x96, 0, 0x96}}, {0xFFFF, {0x90, 0x90, 0, 0x96}},
        {0xC000, {0x96, 0x96, 0, 0x96}},  // 5
        {0x0300, {0xB8, 0xB8, 0, 0xB8}},  // 6
        {0xD07F, {0x90, 0x96, 0, 0x96}},  // value bits ignored
    };
    for (const Row& r : rows) EXPECT_EQ(CardBytes(r.word), r.bytes) << std::hex << r.word;
}

TEST(AccessRules, DirectoriesGetTheEmptyRule)
{
    // Each directory condition gives the empty word, including 99, which lies outside the listed
    // conditions.
    for (uint32_t c : {0u, 1u, 2u, 3u, 99u})
        EXPECT_EQ(CDAC2ACL(static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(c)).word, 0);
}

}  // namespace
}  // namespace qx
