// The built-in mechanism tables and their merge with the card's list.
#include "token/mech/mech_table.h"

namespace qx {
namespace {

// The card's flags are only ever ORed onto these sets, so a flag in a built-in row cannot be
// removed by the card.
constexpr CK_FLAGS kEncDec = 0x300;
constexpr CK_FLAGS kDigest = 0x400;
constexpr CK_FLAGS kGen = 0x8000;
constexpr CK_FLAGS kGenPair = 0x10000;
constexpr CK_FLAGS kDerive = 0x80000;
constexpr CK_FLAGS kSignVerify = 0x2800;
constexpr CK_FLAGS kAllRsa = 0x67b00;

// Indexed by bit position in the low nibble of a card record's maximum. Bit 0 selects the first
// entry, so bits 0110 give 768 as the minimum and 1024 as the maximum.
constexpr CK_ULONG kRsaSizes[4] = {512, 768, 1024, 2048};
constexpr CK_ULONG kEcSizes[4] = {192, 256, 384, 512};
// Minimum modulus in bits reported for SHA-512 with PKCS#1 v1.5 once the card lists RSA key-pair
// generation with a smaller minimum.
constexpr CK_ULONG kSha512RsaMin = 1024;

// Linear scan that returns the first record of the type, or null. A later record of the same type
// is never seen by the table loops. The pointer stays valid only while `records` is unchanged.
const CardMechRecord* FirstRecord(const std::vector<CardMechRecord>& records, CK_MECHANISM_TYPE type)
{
    for (const CardMechRecord& r : records) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

// Insertion never replaces a present entry.
void Insert(std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& map, CK_MECHANISM_TYPE type, CK_ULONG minSize,
            CK_ULONG maxSize, CK_FLAGS flags)
{
    // Because `emplace` keeps an existing key, the order of Insert calls in BuildMechanismMap
    // decides which source wins for a type.
    map.emplace(type, CK_MECHANISM_INFO{minSize, maxSize, flags});
}

}  // namespace

// Size units differ between rows. For example, the AES cipher rows span 128..256 while AES key
// generation spans 16..32.
const MechRow mechanism_info_list_Zarq[36] = {
    {CKM_RC4, 8, 2048, kEncDec},
    {CKM_RC2_ECB, 8, 1024, kEncDec},
    {CKM_RC2_CBC, 8, 1024, kEncDec},
    {CKM_RC2_CBC_PAD, 8, 1024, kEncDec},
    {CKM_AES_ECB, 128, 256, kEncDec},
    {CKM_AES_CBC, 128, 256, kEncDec},
    {CKM_AES_CBC_PAD, 128, 256, kEncDec},
    {CKM_DES_ECB, 64, 64, kEncDec},
    {CKM_DES_CBC, 64, 64, kEncDec},
    {CKM_DES_CBC_PAD, 64, 64, kEncDec},
    {CKM_DES3_ECB, 128, 192, kEncDec},
    {CKM_DES3_CBC, 128, 192, kEncDec},
    {CKM_DES3_CBC_PAD, 128, 192, kEncDec},
    {CKM_MD2, 0, 0, kDigest},
    {CKM_MD5, 0, 0, kDigest},
    {CKM_SHA_1, 0, 0, kDigest},
    {CKM_SHA224, 0, 0, kDigest},
    {CKM_SHA256, 0, 0, kDigest},
    {CKM_SHA384, 0, 0, kDigest},
    {CKM_SHA512, 0, 0, kDigest},
    {CKM_RC4_KEY_GEN, 8, 2048, kGen},
    {CKM_RC2_KEY_GEN, 8, 1024, kGen},
    {CKM_AES_KEY_GEN, 16, 32, kGen},
    {CKM_DES_KEY_GEN, 56, 56, kGen},
    {CKM_DES3_KEY_GEN, 112, 112, kGen},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, kGen},
    {CKM_DH_PKCS_KEY_PAIR_GEN, 128, 2048, kGenPair},
    {CKM_DH_PKCS_DERIVE, 128, 2048, kDerive},
    {CKM_SHA_1_HMAC, 8, 2048, kSignVerify},
    {CKM_RSA_PKCS_OAEP, 1024, 2048, kEncDec},
    {CKM_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA224_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 2048, kSignVerify},
};

// Every row here is reported. Only SHA-512 with PKCS#1 starts at 1024 rather than 512.
const MechRow mechanism_info_list_Zarq_dynamic[10] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, kGenPair}, {CKM_RSA_PKCS, 512, 2048, kAllRsa},
    {CKM_MD2_RSA_PKCS, 512, 2048, kSignVerify},       {CKM_MD5_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS, 512, 2048, kSignVerify},      {CKM_SHA224_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 512, 2048, kSignVerify},    {CKM_SHA384_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kSignVerify},   {CKM_RSA_X_509, 512, 2048, kAllRsa},
};

const MechRow mechanism_info_list_Zarq_ecc_dynamic[4] = {
    {CKM_EC_KEY_PAIR_GEN, 192, 256, kGenPair},
    {CKM_ECDSA, 192, 256, kSignVerify},
    {CKM_ECDSA_SHA1, 192, 256, kSignVerify},
    {CKM_ECDSA_SHA256, 192, 256, kSignVerify},
};

// Only the low nibble counts: `low` is its lowest set bit and `high` its highest. For example,
// 0x000C gives bits 1100, so with `kRsaSizes` the result is 1024..2048. On false both outputs are
// left untouched, so callers keep their row defaults.
bool SizesFromBits(uint16_t maxField, const CK_ULONG sizes[4], CK_ULONG* minSize, CK_ULONG* maxSize)
{
    const uint8_t bits = uint8_t(maxField & 0x0F);
    if (bits == 0) return false;
    int low = 0;
    while ((bits & (1u << low)) == 0) ++low;
    int high = 3;
    while ((bits & (1u << high)) == 0) --high;
    *minSize = sizes[low];
    *maxSize = sizes[high];
    return true;
}

void BuildMechanismMap(const std::vector<CardMechRecord>& records, std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& map)
{
    // Cleared first, so the result holds only this call's merge and no entry from an earlier build
    // survives the no-replace rule.
    map.clear();

    for (const MechRow& row : mechanism_info_list_Zarq) {
        CK_ULONG minSize = row.minKeySize, maxSize = row.maxKeySize;
        CK_FLAGS flags = row.flags;
        // A card record replaces both sizes outright but can only add flags.
        if (const CardMechRecord* r = FirstRecord(records, row.type)) {
            minSize = r->minSize;
            maxSize = r->maxSize;
            flags |= r->flags;
        }
        Insert(map, row.type, minSize, maxSize, flags);
    }

    // These remember the RSA key-pair generation sizes for the SHA-512 adjustment at the end. They
    // stay unset when the card does not list that mechanism.
    bool keyGenListed = false;
    CK_ULONG keyGenMin = 0, keyGenMax = 0;
    for (const MechRow& row : mechanism_info_list_Zarq_dynamic) {
        CK_ULONG minSize = row.minKeySize, maxSize = row.maxKeySize;
        CK_FLAGS flags = row.flags;
        // Here the record's `minSize` is ignored and both sizes come from the size bits in its
        // `maxSize`. If no bit is set, the row's own sizes stay.
        if (const CardMechRecord* r = FirstRecord(records, row.type)) {
            SizesFromBits(r->maxSize, kRsaSizes, &minSize, &maxSize);
            flags |= r->flags;
            if (row.type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
                keyGenListed = true;
                keyGenMin = minSize;
                keyGenMax = maxSize;
                // X9.31 key-pair generation is reported only when the card lists PKCS#1 key-pair
                // generation, and it copies that entry's sizes and flags.
                Insert(map, CKM_RSA_X9_31_KEY_PAIR_GEN, minSize, maxSize, flags);
            } else if (row.type == CKM_RSA_PKCS) {
                // Both X9.31 signing mechanisms mirror the card-adjusted CKM_RSA_PKCS entry,
                // including its merged flags.
                Insert(map, CKM_RSA_X9_31, minSize, maxSize, flags);
                Insert(map, CKM_SHA1_RSA_X9_31, minSize, maxSize, flags);
            }
        }
        // Reached with or without a card record, so each RSA row is present after this loop.
        Insert(map, row.type, minSize, maxSize, flags);
    }

    for (const MechRow& row : mechanism_info_list_Zarq_ecc_dynamic) {
        const CardMechRecord* r = FirstRecord(records, row.type);
        // EC rows are skipped entirely unless the card lists the type.
        if (r == nullptr) continue;
        CK_ULONG minSize = row.minKeySize, maxSize = row.maxKeySize;
        SizesFromBits(r->maxSize, kEcSizes, &minSize, &maxSize);
        CK_FLAGS flags = row.flags | r->flags;
        // Key-pair generation gets the fixed EC flag set on top of the row's and the card's flags.
        if (row.type == CKM_EC_KEY_PAIR_GEN) flags |= kEcKeyGenExtraFlags;
        Insert(map, row.type, minSize, maxSize, flags);
    }

    // Adds any card type not yet in the map, with the card's own sizes and flags. Types already
    // inserted above keep their merged entry.
    for (const CardMechRecord& r : records) Insert(map, r.type, r.minSize, r.maxSize, r.flags);

    // Applies only when the card lists RSA key-pair generation below 1024 bits. `operator[]`
    // overwrites the SHA-512 entry despite the no-replace rule, and its flags are kept. For
    // example, a key-gen range of 512..2048 makes the SHA-512 entry 1024..2048.
    if (keyGenListed && keyGenMin < kSha512RsaMin) {
        CK_MECHANISM_INFO& sha512 = map[CKM_SHA512_RSA_PKCS];
        sha512.ulMinKeySize = kSha512RsaMin;
        sha512.ulMaxKeySize = keyGenMax;
    }
}

}  // namespace qx
