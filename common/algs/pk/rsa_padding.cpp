// PKCS#1 v1.5, X9.31, OAEP and PSS block functions. The type-2 and OAEP removals run in
// constant time over the whole block so that decryption failures tell an attacker nothing.
#include "common/algs/pk/rsa_padding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/pk_random.h"
#include "platform/qx_result.h"

namespace qx {
namespace {

// Fewest filler bytes a PKCS#1 v1.5 block may carry. The encoders get it from the 11-byte overhead
// (00, type, 8 filler, 00), and the decoders reject anything shorter.
constexpr size_t kMinFiller = 8;
// Index of the top bit of size_t (63 with a 64-bit size_t). The mask helpers shift by it so a set
// top bit becomes 1 and a clear one 0; CtZeroMask relies on v | -v having that bit set for every
// non-zero v.
constexpr size_t kTopBit = sizeof(size_t) * 8 - 1;

// All ones when v is zero, else zero; no branch.
size_t CtZeroMask(size_t v) { return ((v | (0 - v)) >> kTopBit) - 1; }
// All ones when a < b (both below 2^63), else zero.
size_t CtLessMask(size_t a, size_t b) { return 0 - ((a - b) >> kTopBit); }

// All ones when a == b, else zero.
size_t CtEqMask(size_t a, size_t b) { return CtZeroMask(a ^ b); }

}  // namespace

// Builds a tlen-byte type 2 block in to. With tlen 128 and flen 20, m is 105 filler bytes at
// to[2..106], the 00 separator is at to[107] and the message is at to[108..127]. On a
// random-source failure, to is left partly written.
CK_RV RSA_padding_add_PKCS1_before_encrypt(unsigned char* to, int tlen, const unsigned char* from, int flen)
{
    // Limiting flen to tlen - 11 keeps m at 8 or more.
    if (flen < 0 || flen > tlen - 11) return CKR_DATA_LEN_RANGE;
    to[0] = 0x00;
    to[1] = 0x02;
    const int m = tlen - 3 - flen;
    unsigned char* filler = to + 2;
    if (!RandomBytes(filler, static_cast<size_t>(m))) return CKR_GENERAL_ERROR;
    // A zero in the filler would be taken for the separator when stripping, so each zero byte is
    // redrawn one byte at a time until it is non-zero.
    for (int i = 0; i < m; ++i) {
        while (filler[i] == 0) {
            if (!RandomBytes(filler + i, 1)) return CKR_GENERAL_ERROR;
        }
    }
    to[2 + m] = 0x00;
    if (flen > 0) std::memcpy(to + 3 + m, from, static_cast<size_t>(flen));
    return CKR_OK;
}

// Scans every byte from index 2 to the end whatever it holds, recording the first zero as zeroPos
// and counting the bytes before it as filler. A 13-byte block of 00 02, eight non-zero bytes, 00
// and two message bytes gives zeroPos 10, filler 8 and msgLen 2. tlen is the capacity on entry and
// the message length on success.
CK_RV RSA_padding_strip_PKCS1_after_decrypt(unsigned char* to, int& tlen, const unsigned char* from, int flen)
{
    // The block length is public (the modulus length); only the contents are secret.
    if (from == nullptr || flen < static_cast<int>(kMinFiller) + 3) return CKR_ENCRYPTED_DATA_INVALID;
    const size_t n = static_cast<size_t>(flen);
    // Non-zero unless the block starts with 00 02.
    size_t bad = static_cast<size_t>(from[0]) | static_cast<size_t>(from[1] ^ 0x02);
    size_t looking = ~static_cast<size_t>(0);
    size_t zeroPos = 0;
    size_t filler = 0;
    for (size_t i = 2; i < n; ++i) {
        const size_t isZero = CtZeroMask(from[i]);
        // looking is cleared at the first zero, so only that index is ORed into zeroPos, which
        // starts at 0.
        zeroPos |= looking & isZero & i;
        looking &= ~isZero;
        // Counts only while still looking, so the separator and the bytes after it are not
        // counted.
        filler += looking & 1;
    }
    bad |= looking;                         // no separator
    bad |= CtLessMask(filler, kMinFiller);  // fewer than 8 filler bytes
    // The only branch on the contents, taken after the full scan and on the combined result.
    if (bad != 0) return CKR_ENCRYPTED_DATA_INVALID;
    const size_t msgLen = n - zeroPos - 1;
    // A negative tlen is treated as too small; on any error tlen keeps its entry value.
    if (tlen < 0 || static_cast<size_t>(tlen) < msgLen) return QXR_BUFFER_TOO_SMALL;
    if (msgLen > 0) std::memcpy(to, from + zeroPos + 1, msgLen);
    tlen = static_cast<int>(msgLen);
    return CKR_OK;
}

// Type 1 block of tlen bytes: 00 01, then m = tlen - 3 - flen bytes of FF (at least 8 by the
// check), then 00, then the data right-aligned at the end.
CK_RV RSA_padding_add_PKCS1_before_sign(unsigned char* to, int tlen, const unsigned char* from, int flen)
{
    if (flen < 0 || flen > tlen - 11) return CKR_DATA_LEN_RANGE;
    const int m = tlen - 3 - flen;
    to[0] = 0x00;
    to[1] = 0x01;
    std::memset(to + 2, 0xFF, static_cast<size_t>(m));
    to[2 + m] = 0x00;
    if (flen > 0) std::memcpy(to + 3 + m, from, static_cast<size_t>(flen));
    return CKR_OK;
}

// Each failure has its own code: a short block or wrong header gives CKR_ARGUMENTS_BAD, a filler
// byte other than FF gives CKR_GENERAL_ERROR, no 00 separator gives CKR_DATA_LEN_RANGE, and fewer
// than 8 FF bytes gives CKR_ARGUMENTS_BAD again.
CK_RV RSA_padding_strip_PKCS1_after_verify(unsigned char* to, int& tlen, const unsigned char* from, int flen)
{
    if (flen < 3 || from[0] != 0x00 || from[1] != 0x01) return CKR_ARGUMENTS_BAD;
    int count = 0;
    int i = 2;
    for (; i < flen; ++i) {
        if (from[i] == 0xFF) {
            ++count;
            continue;
        }
        if (from[i] == 0x00) break;
        return CKR_GENERAL_ERROR;
    }
    if (i == flen) return CKR_DATA_LEN_RANGE;
    if (count < static_cast<int>(kMinFiller)) return CKR_ARGUMENTS_BAD;
    // The separator sits at 2 + count, so data starts at count + 3. For example, flen 16 with 8 FF
    // bytes leaves 5 data bytes, copied from from[11].
    const int msgLen = flen - 3 - count;
    if (tlen < msgLen) return QXR_BUFFER_TOO_SMALL;
    if (msgLen > 0) std::memcpy(to, from + i + 1, static_cast<size_t>(msgLen));
    tlen = msgLen;
    return CKR_OK;
}

// j counts the bytes between the header byte and the data. With tlen 10 and flen 5, j is 3 and the
// block is 6B BB BB BA, data, CC, filling all 10 bytes; with j 0 the single 6A header is used
// instead.
CK_RV RSA_padding_add_X931(unsigned char* to, int tlen, const unsigned char* from, int flen)
{
    const int j = tlen - flen - 2;
    // A negative j means the data plus header and trailer exceed tlen.
    if (flen < 0 || j < 0) return QXR_BUFFER_TOO_SMALL;
    unsigned char* p = to;
    if (j == 0) {
        *p++ = 0x6A;
    } else {
        *p++ = 0x6B;
        if (j > 1) {
            std::memset(p, 0xBB, static_cast<size_t>(j - 1));
            p += j - 1;
        }
        *p++ = 0xBA;
    }
    if (flen > 0) std::memcpy(p, from, static_cast<size_t>(flen));
    // p now points at the data, so p[flen] is to[tlen - 1], the trailer.
    p[flen] = 0xCC;
    return CKR_OK;
}

// For the 6B form, start is bb + 2 and dataLen is flen - 3 - bb, so from[start + dataLen] is
// always from[flen - 1], the same trailer position as in the 6A form. *tlen receives dataLen
// without being compared with any capacity, so to must hold up to flen - 2 bytes.
CK_RV RSA_padding_check_X931(unsigned char* to, int* tlen, const unsigned char* from, int flen)
{
    if (from == nullptr || tlen == nullptr || flen < 2) return CKR_ARGUMENTS_BAD;
    int start;
    int dataLen;
    if (from[0] == 0x6A) {
        start = 1;
        dataLen = flen - 2;
    } else if (from[0] == 0x6B) {
        if (flen < 3) return CKR_ARGUMENTS_BAD;
        int bb = 0;
        int i = 1;
        bool sawBA = false;
        // A separator is accepted only up to from[flen - 3], which leaves at least one data byte
        // and the trailer after it.
        for (; i < 1 + (flen - 3); ++i) {
            if (from[i] == 0xBB) {
                ++bb;
                continue;
            }
            if (from[i] == 0xBA) {
                sawBA = true;
                break;
            }
            return CKR_ARGUMENTS_BAD;
        }
        // A block of nothing but BB bytes carries no separator: refused as malformed.
        if (!sawBA || bb == 0) return CKR_ARGUMENTS_BAD;
        start = i + 1;
        dataLen = flen - 3 - bb;
    } else {
        return CKR_ARGUMENTS_BAD;
    }
    if (from[start + dataLen] != 0xCC) return CKR_ARGUMENTS_BAD;
    if (dataLen > 0) std::memcpy(to, from + start, static_cast<size_t>(dataLen));
    *tlen = dataLen;
    return CKR_OK;
}

bool DecodeSignatureBlock(const unsigned char* block, size_t k, size_t* dataOff, size_t* dataLen)
{
    // Needs k of at least 12. For example, k 20 with ten FF bytes stops i at 12, giving dataOff 13
    // and dataLen 7.
    if (k < kMinFiller + 4 || block[0] != 0x00 || block[1] != 0x01) return false;
    size_t i = 2;
    while (i < k && block[i] == 0xFF) ++i;
    // The order of tests matters: i >= k - 1 is tested before block[i] is read. So a block of all
    // FF (i == k) is rejected without reading past its end, and a separator in the last byte
    // (empty data) is refused too.
    if (i - 2 < kMinFiller || i >= k - 1 || block[i] != 0x00) return false;
    *dataOff = i + 1;
    *dataLen = k - i - 1;
    return true;
}

// Lays out to as 00, masked seed (hLen bytes), masked DB, where DB is lHash, zero bytes, 01,
// message. With tlen 128 and a 32-byte digest, dbLen is 95 and the largest message is 62 bytes,
// which leaves no zero bytes between lHash and 01.
CK_RV OaepEncode(CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech, unsigned char* to, size_t tlen,
                 const unsigned char* from, size_t flen, const unsigned char* label, size_t labelLen)
{
    const size_t hLen = HashLength(hashMech);
    if (hLen == 0) return CKR_MECHANISM_INVALID;
    // Keeps emLen - 2 * hLen - 1 on the next check from wrapping below zero.
    if (tlen < 2 * hLen + 2) return CKR_DATA_LEN_RANGE;
    const size_t emLen = tlen - 1;
    if (flen > emLen - 2 * hLen - 1) return CKR_DATA_LEN_RANGE;
    unsigned char* seed = to + 1;
    unsigned char* db = to + 1 + hLen;
    const size_t dbLen = emLen - hLen;
    to[0] = 0x00;
    const ByteSpan lab = {label, labelLen};
    // lHash is hashed straight into the first hLen bytes of DB.
    if (!HashParts(hashMech, &lab, 1, db)) return CKR_MECHANISM_INVALID;
    std::memset(db + hLen, 0, dbLen - hLen - flen - 1);
    db[dbLen - flen - 1] = 0x01;
    if (flen > 0) std::memcpy(db + dbLen - flen, from, flen);
    // On failure, to is left partly written.
    if (!RandomBytes(seed, hLen)) return CKR_GENERAL_ERROR;
    std::vector<unsigned char> mask(dbLen);
    // DB is masked with MGF1 of the seed first, and the seed is then masked with MGF1 of the
    // masked DB. The seed mask must therefore be computed after DB is masked, matching the order
    // OaepDecode undoes.
    PKCS1_MGF1(mgfHashMech, mask.data(), dbLen, seed, hLen);
    for (size_t i = 0; i < dbLen; ++i) db[i] ^= mask[i];
    PKCS1_MGF1(mgfHashMech, mask.data(), hLen, db, dbLen);
    for (size_t i = 0; i < hLen; ++i) seed[i] ^= mask[i];
    return CKR_OK;
}

// Reverses OaepEncode inside work, which holds the seed followed by DB. The seed is recovered as
// maskedSeed XOR MGF1(maskedDB), then DB as maskedDB XOR MGF1(seed). lHash has room for a 64-byte
// digest.
CK_RV OaepDecode(CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech, unsigned char* to, size_t* tlen,
                 const unsigned char* from, size_t k, const unsigned char* label, size_t labelLen)
{
    const size_t hLen = HashLength(hashMech);
    if (hLen == 0 || HashLength(mgfHashMech) == 0) return CKR_MECHANISM_INVALID;
    // The block length is public (the modulus length); only the contents are secret.
    if (from == nullptr || tlen == nullptr || k < 2 * hLen + 2) return CKR_ENCRYPTED_DATA_INVALID;
    unsigned char lHash[64];
    const ByteSpan lab = {label, labelLen};
    if (!HashParts(hashMech, &lab, 1, lHash)) return CKR_MECHANISM_INVALID;
    const size_t dbLen = k - 1 - hLen;
    std::vector<unsigned char> work(k - 1);
    unsigned char* seed = work.data();
    unsigned char* db = work.data() + hLen;
    PKCS1_MGF1(mgfHashMech, seed, hLen, from + 1 + hLen, dbLen);
    for (size_t i = 0; i < hLen; ++i) seed[i] ^= from[1 + i];
    PKCS1_MGF1(mgfHashMech, db, dbLen, seed, hLen);
    for (size_t i = 0; i < dbLen; ++i) db[i] ^= from[1 + hLen + i];

    // Zero only when the leading byte Y is 0.
    size_t bad = CtZeroMask(from[0]) ^ ~static_cast<size_t>(0);  // all ones unless Y is 0
    // ORs every difference between the recovered and the expected lHash, so a mismatch anywhere
    // sets bad.
    for (size_t i = 0; i < hLen; ++i) bad |= static_cast<size_t>(db[i] ^ lHash[i]);
    // After lHash: zero bytes, then 01, then the message; the scan never stops early.
    size_t looking = ~static_cast<size_t>(0);
    size_t onePos = 0;
    // With hLen 32 and dbLen 95, zeros at db[32..40] and 01 at db[41] give onePos 41 and msgLen
    // 53. looking clears at the first 01; any byte before it that is neither 00 nor 01 sets bad,
    // and bytes after it are read but not judged.
    for (size_t i = hLen; i < dbLen; ++i) {
        const size_t isZero = CtZeroMask(db[i]);
        const size_t isOne = CtEqMask(db[i], 1);
        onePos |= looking & isOne & i;
        bad |= looking & ~isZero & ~isOne;  // a byte other than 00 before the 01
        looking &= ~isOne;
    }
    bad |= looking;  // no 01 separator
    CK_RV rv = CKR_OK;
    // Branches only once, on the combined result of all checks.
    if (bad != 0) {
        rv = CKR_ENCRYPTED_DATA_INVALID;
    } else {
        const size_t msgLen = dbLen - onePos - 1;
        if (*tlen < msgLen) {
            rv = QXR_BUFFER_TOO_SMALL;
        } else {
            if (msgLen > 0) std::memcpy(to, db + onePos + 1, msgLen);
            *tlen = msgLen;
        }
    }
    // work holds the recovered seed and the plaintext DB; it is zeroed on every return that
    // follows its allocation.
    std::fill(work.begin(), work.end(), static_cast<unsigned char>(0));
    return rv;
}

// Writes k bytes into em. For modBits 2048, emBits is 2047 and emLen 256 equals k, so the top bit
// of db[0] is cleared. For modBits 2049, emLen 256 is one below k, so a 00 byte is emitted first
// and no bits are cleared. The encoded part is DB (zeros, 01, salt) masked with MGF1(H), then H,
// then BC.
CK_RV PssEncode(size_t modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech,
                unsigned char* em, size_t k, long sLen)
{
    const size_t hLen = HashLength(hashMech);
    if (hLen == 0 || HashLength(mgfHashMech) == 0) return CKR_MECHANISM_INVALID;
    if (modBits < 2 || k != (modBits + 7) / 8 || sLen < -2) return CKR_DATA_INVALID;
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    // Needed so the largest-salt case below, emLen - hLen - 2, does not wrap.
    if (emLen < hLen + 2) return CKR_DATA_INVALID;
    size_t saltLen;
    if (sLen == -1) {
        saltLen = hLen;
    } else if (sLen == -2) {
        saltLen = emLen - hLen - 2;
    } else {
        saltLen = static_cast<size_t>(sLen);
    }
    // Rejects a salt that leaves no room for the 01 byte, H and BC.
    if (emLen < hLen + saltLen + 2) return CKR_DATA_INVALID;
    unsigned char* out = em;
    if (emLen < k) *out++ = 0x00;
    const size_t dbLen = emLen - hLen - 1;
    unsigned char* db = out;
    unsigned char* H = out + dbLen;
    // The salt is drawn in place at the end of DB, so the same bytes are hashed into H and then
    // masked as part of DB.
    unsigned char* salt = db + dbLen - saltLen;
    std::memset(db, 0, dbLen - saltLen - 1);
    db[dbLen - saltLen - 1] = 0x01;
    if (saltLen > 0 && !RandomBytes(salt, saltLen)) return CKR_GENERAL_ERROR;
    static const unsigned char zeros[8] = {0};
    // H is the digest of M', which is eight zero bytes, then mHash, then the salt.
    const ByteSpan parts[3] = {{zeros, 8}, {mHash, hLen}, {salt, saltLen}};
    if (!HashParts(hashMech, parts, 3, H)) return CKR_MECHANISM_INVALID;
    std::vector<unsigned char> mask(dbLen);
    PKCS1_MGF1(mgfHashMech, mask.data(), dbLen, H, hLen);
    for (size_t i = 0; i < dbLen; ++i) db[i] ^= mask[i];
    // 8 * emLen - emBits is between 0 and 7; the mask keeps DB's value within emBits bits.
    const unsigned topBits = static_cast<unsigned>(8 * emLen - emBits);
    db[0] &= static_cast<unsigned char>(0xFF >> topBits);
    out[emLen - 1] = 0xBC;
    return CKR_OK;
}

// Mirrors PssEncode. msBits is the number of used bits in the top byte, (modBits - 1) mod 8. For
// modBits 2048 it is 7, so EM[0] & 0x80 must be 0; for modBits 2049 it is 0, so EM[0] must be 00
// and is skipped.
int PssVerify(size_t modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech,
              const unsigned char* EM, size_t emLen, long sLen)
{
    const size_t hLen = HashLength(hashMech);
    if (hLen == 0 || modBits == 0 || emLen == 0) return 0;
    // -2 is left as is and adds no salt bytes to minLen.
    if (sLen == -1) sLen = static_cast<long>(hLen);
    if (sLen < -2) return 0;
    const unsigned msBits = static_cast<unsigned>((modBits - 1) & 7);
    if ((EM[0] & (0xFF << msBits) & 0xFF) != 0) return 0;
    if (msBits == 0) {
        ++EM;
        --emLen;
    }
    const size_t minLen = hLen + 2 + (sLen >= 0 ? static_cast<size_t>(sLen) : 0);
    // minLen is at least hLen + 2, so dbLen below is at least 1 and dbLen - 1 cannot wrap.
    if (emLen < minLen) return 0;
    if (EM[emLen - 1] != 0xBC) return 0;
    const size_t dbLen = emLen - hLen - 1;
    const unsigned char* H = EM + dbLen;
    std::vector<unsigned char> db(dbLen);
    PKCS1_MGF1(mgfHashMech, db.data(), dbLen, H, hLen);
    for (size_t i = 0; i < dbLen; ++i) db[i] ^= EM[i];
    // Clears the bits above msBits again, as the encoder did.
    if (msBits != 0) db[0] &= static_cast<unsigned char>(0xFF >> (8 - msBits));
    size_t i = 0;
    while (i < dbLen - 1 && db[i] == 0) ++i;
    if (db[i] != 0x01) return 0;
    ++i;
    // All bytes after the 01 are the salt. With sLen -2 any length is accepted; otherwise the
    // length must equal sLen.
    const size_t saltLen = dbLen - i;
    if (sLen >= 0 && saltLen != static_cast<size_t>(sLen)) return 0;
    static const unsigned char zeros[8] = {0};
    const ByteSpan parts[3] = {{zeros, 8}, {mHash, hLen}, {db.data() + i, saltLen}};
    unsigned char h2[64];
    if (!HashParts(hashMech, parts, 3, h2)) return 0;
    // Compares the recomputed H' with the H carried in EM.
    return std::memcmp(h2, H, hLen) == 0 ? 1 : 0;
}

namespace {

// Entries are matched by mech alone. len counts the meaningful bytes of der, and
// EncodeDigestInfoBlock reads der[len - 1] as the digest length.
const DigestInfoPrefix kDigestInfo[] = {
    {CKM_MD2,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {CKM_MD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {CKM_SHA_1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {CKM_SHA224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x1c}},
    {CKM_SHA256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {CKM_SHA384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {CKM_SHA512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
};

}  // namespace

// Linear search returning the first entry for hashMech, or null for a digest not in the table.
const DigestInfoPrefix* DigestInfoPrefixOf(CK_MECHANISM_TYPE hashMech)
{
    for (const DigestInfoPrefix& d : kDigestInfo)
        if (d.mech == hashMech) return &d;
    return nullptr;
}

// Layout is 00 01, k - tLen - 3 FF bytes, 00, then T (prefix and hash) at the end. For example, k
// 128 and tLen 35 put FF at em[2..91], 00 at em[92] and T in em[93..127].
bool EncodeDigestInfoBlock(CK_MECHANISM_TYPE hashMech, const unsigned char* hash, unsigned char* em, size_t k)
{
    const DigestInfoPrefix* d = DigestInfoPrefixOf(hashMech);
    if (d == nullptr) return false;
    const size_t hLen = d->der[d->len - 1];  // the OCTET STRING's length closes the prefix
    const size_t tLen = d->len + hLen;
    // Leaves at least 8 FF bytes.
    if (k < tLen + 11) return false;
    em[0] = 0x00;
    em[1] = 0x01;
    std::memset(em + 2, 0xFF, k - tLen - 3);
    em[k - tLen - 1] = 0x00;
    std::memcpy(em + k - tLen, d->der, d->len);
    std::memcpy(em + k - hLen, hash, hLen);
    return true;
}

}  // namespace qx
