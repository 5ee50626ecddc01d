// The merge of the card's mechanism records into the built-in tables: one
// table of card lists with the entries each must produce (values written
// from the rules, not from the code), the always-reported set, and the
// digest choice between card and host classes.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "token/mech/mech_table.h"

namespace {

using qx::CardMechRecord;
using Map = std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>;

// Flag sets the expected entries are built from; the cases OR a record's own flag bits onto them,
// as in kGP | 0x1, to show that a listed record adds its flags to a built-in row.
constexpr CK_FLAGS kGP = 0x10000, kSV = 0x2800, kALL = 0x67b00, kED = 0x300, kD = 0x400;

// min/max 0 and flags 0 with present=false: the entry must be absent.
struct Entry {
    CK_MECHANISM_TYPE type;
    // When false, the check at the bottom of the loop only asserts that the type is missing; min,
    // max and flags are not compared.
    bool present;
    CK_ULONG min, max;
    CK_FLAGS flags;
};

// One scenario: the card records passed to the build, the expected total size of the map, and spot
// checks of some entries (not the whole map).
struct Case {
    const char* name;
    std::vector<CardMechRecord> records;
    size_t count;
    std::vector<Entry> entries;
};

// Seeds a stray entry 0x12345 first, so each case can also check that the build discards what the
// map held instead of merging into it.
Map Build(const std::vector<CardMechRecord>& records)
{
    Map map;
    map[0x12345] = {1, 2, 3};  // left over from nothing: the build replaces the map
    qx::BuildMechanismMap(records, map);
    return map;
}

TEST(MechanismMerge, CardListsGiveTheseEntries)
{
    // The counts follow from the 46 built-in rows: 47 adds the X9.31 key-generation twin; 48 adds
    // the two X9.31 rows copied from RSA_PKCS, or the two listed EC rows. Generic rows already
    // present leave 46. In the last case, ECDSA_SHA384 and the orphan X9.31 record are new (48),
    // and the second AES_CBC record changes nothing. As the case names state, size bits 0x0E give
    // 768 to 2048.
    const Case cases[] = {
        {"empty card list: 36 generic and 10 RSA rows, nothing else",
         {},
         46,
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, true, 512, 2048, kGP},
          {CKM_RSA_PKCS, true, 512, 2048, kALL},
          {CKM_RSA_X_509, true, 512, 2048, kALL},
          {CKM_SHA512_RSA_PKCS, true, 1024, 2048, kSV},
          {CKM_SHA224_RSA_PKCS, true, 512, 2048, kSV},
          {CKM_AES_ECB, true, 128, 256, kED},
          {CKM_AES_KEY_GEN, true, 16, 32, 0x8000},
          {CKM_SHA_1, true, 0, 0, kD},
          {CKM_DH_PKCS_DERIVE, true, 128, 2048, 0x80000},
          {CKM_EC_KEY_PAIR_GEN, false, 0, 0, 0},
          {CKM_ECDSA, false, 0, 0, 0},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, false, 0, 0, 0},
          {CKM_RSA_X9_31, false, 0, 0, 0},
          {CKM_SHA1_RSA_X9_31, false, 0, 0, 0}}},
        {"RSA key generation with size bits 0x0E: 768 to 2048, and its X9.31 twin; SHA512 raised to 1024",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0E, 0x1}},
         47,
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, true, 768, 2048, kGP | 0x1},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, true, 768, 2048, kGP | 0x1},
          {CKM_SHA512_RSA_PKCS, true, 1024, 2048, kSV}}},
        {"size bits 0: built-in sizes kept; the record's minimum and high byte are ignored",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 4096, 0x1200, 0}},
         47,
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, true, 512, 2048, kGP}, {CKM_SHA512_RSA_PKCS, true, 1024, 2048, kSV}}},
        {"key generation 0x0F and SHA512 0x0F: 512-2048, SHA512 forced to 1024-2048",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0F, 0}, {CKM_SHA512_RSA_PKCS, 0, 0x0F, 0x1}},
         47,
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, true, 512, 2048, kGP}, {CKM_SHA512_RSA_PKCS, true, 1024, 2048, kSV | 0x1}}},
        {"key generation from 1024: SHA512's own 512 stays",
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0C, 0}, {CKM_SHA512_RSA_PKCS, 0, 0x01, 0}},
         47,
         {{CKM_RSA_PKCS_KEY_PAIR_GEN, true, 1024, 2048, kGP}, {CKM_SHA512_RSA_PKCS, true, 512, 512, kSV}}},
        {"RSA_PKCS listed: X9.31 and SHA1 X9.31 copied from its row",
         {{CKM_RSA_PKCS, 0, 0x04, 0x1}},
         48,
         {{CKM_RSA_PKCS, true, 1024, 1024, kALL | 0x1},
          {CKM_RSA_X9_31, true, 1024, 1024, kALL | 0x1},
          {CKM_SHA1_RSA_X9_31, true, 1024, 1024, kALL | 0x1},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, false, 0, 0, 0}}},
        {"EC rows only when listed; key generation always gets the curve flags",
         {{CKM_EC_KEY_PAIR_GEN, 0, 0x03, 0}, {CKM_ECDSA_SHA256, 0, 0x0C, 0x1}},
         48,
         {{CKM_EC_KEY_PAIR_GEN, true, 192, 256, kGP | 0x1910000},
          {CKM_ECDSA_SHA256, true, 384, 512, kSV | 0x1},
          {CKM_ECDSA, false, 0, 0, 0},
          {CKM_ECDSA_SHA1, false, 0, 0, 0}}},
        {"generic rows take the card's sizes as sent (even 0) and only gain flags",
         {{CKM_AES_CBC, 128, 128, 0x1}, {CKM_DES3_ECB, 0, 0, 0}, {CKM_SHA256, 0, 0, 0x1}},
         46,
         {{CKM_AES_CBC, true, 128, 128, kED | 0x1},
          {CKM_DES3_ECB, true, 0, 0, kED},
          {CKM_SHA256, true, 0, 0, kD | 0x1}}},
        {"unknown and orphan records appear as sent; the first record of a type wins",
         {{CKM_ECDSA_SHA384, 256, 384, 0x2801},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, 7, 9, 0x10000},
          {CKM_ECDSA_SHA384, 1, 1, 0},
          {CKM_AES_CBC, 192, 192, 0},
          {CKM_AES_CBC, 128, 256, 0x1}},
         48,
         {{CKM_ECDSA_SHA384, true, 256, 384, 0x2801},
          {CKM_RSA_X9_31_KEY_PAIR_GEN, true, 7, 9, 0x10000},
          {CKM_AES_CBC, true, 192, 192, kED}}},
    };
    for (const Case& c : cases) {
        // Puts the case name on every failure message from this iteration.
        SCOPED_TRACE(c.name);
        const Map map = Build(c.records);
        EXPECT_EQ(map.size(), c.count);
        // The seeded stray key must be gone after every build.
        EXPECT_EQ(map.count(0x12345), 0u);
        for (const Entry& e : c.entries) {
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << e.type);
            auto it = map.find(e.type);
            // An ASSERT failure returns from the whole test function, so the remaining entries and
            // cases are not checked after it.
            ASSERT_EQ(it != map.end(), e.present);
            if (!e.present) continue;
            EXPECT_EQ(it->second.ulMinKeySize, e.min);
            EXPECT_EQ(it->second.ulMaxKeySize, e.max);
            EXPECT_EQ(it->second.flags, e.flags);
        }
    }
}

TEST(MechanismMerge, TheAlwaysReportedSet)
{
    // The 46 types of an empty card list, ascending.
    const CK_MECHANISM_TYPE expected[] = {0x0,   0x1,   0x3,    0x4,    0x5,    0x6,   0x9,   0xD,   0xE,   0x20,
                                          0x21,  0x40,  0x41,   0x42,   0x43,   0x44,  0x45,  0x46,  0x47,  0x100,
                                          0x101, 0x102, 0x105,  0x110,  0x111,  0x120, 0x121, 0x122, 0x125, 0x131,
                                          0x132, 0x133, 0x136,  0x200,  0x210,  0x220, 0x221, 0x250, 0x255, 0x260,
                                          0x270, 0x350, 0x1080, 0x1081, 0x1082, 0x1085};
    // std::map iterates in ascending key order, so the collected types compare directly against
    // the sorted list.
    const Map map = Build({});
    std::vector<CK_MECHANISM_TYPE> types;
    for (const auto& entry : map) types.push_back(entry.first);
    EXPECT_EQ(types, std::vector<CK_MECHANISM_TYPE>(std::begin(expected), std::end(expected)));
}

}  // namespace
