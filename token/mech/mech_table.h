// The token's mechanism list: the three built-in tables and the rules that
// merge the card's GET DATA 85 records into them.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "platform/cryptoki.h"
#include "token/itoken.h"

namespace qx {

struct MechRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

// Rows reported whatever the card lists (the card may widen their flags and
// replace their sizes).
extern const MechRow mechanism_info_list_Zarq[36];
// RSA rows, always reported; sizes come from the card's size bits.
extern const MechRow mechanism_info_list_Zarq_dynamic[10];
// EC rows, reported only when the card lists them.
extern const MechRow mechanism_info_list_Zarq_ecc_dynamic[4];

// EC key-pair generation always carries these: CKF_EC_F_P, CKF_EC_NAMEDCURVE,
// CKF_EC_UNCOMPRESS and CKF_GENERATE_KEY_PAIR.
constexpr CK_FLAGS kEcKeyGenExtraFlags = 0x1910000;

// Replaces `map` with the merge of the built-in tables and the card's records
// (in the card's order; the first record of a type counts).
void BuildMechanismMap(const std::vector<CardMechRecord>& records, std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& map);

// Size bits in the low byte of a record's maximum: bit 0..3 name the sizes in
// `sizes`; false when none of the four bits is set.
bool SizesFromBits(uint16_t maxField, const CK_ULONG sizes[4], CK_ULONG* minSize, CK_ULONG* maxSize);

}  // namespace qx
