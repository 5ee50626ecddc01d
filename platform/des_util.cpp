// Bit-level DES (FIPS 46-3): a block is held as 64 one-byte bits, most
// significant bit first. Every routine checks its lengths before copying.
#include "platform/des_util.h"

#include <cstring>

namespace qx {
namespace {

// Every permutation table lists 1-based source positions: output bit i takes input bit table[i] -
// 1, so kIP and kFP each reorder all 64 bits.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
const uint8_t kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                         62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                         51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
// kE draws 48 bits from the 32-bit right half, repeating some source positions, so it can be XORed
// with a 48-bit round key; kP reorders the 32 S-box output bits.
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                        16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// kPC1 selects 56 of the 64 key bits, and positions 8, 16, ..., 64 never appear in it; kPC2
// selects 48 of the 56 rotated bits for each round key.
const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so after round 16 each 28-bit half is back where kPC1 put it.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each row of 64 is one S-box, read at 16 * row + column by s_replace.
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

// Bit i of the block is bit 7 - i % 8 of byte i / 8, so bits[0] is the top bit of in[0]; byte2bit
// below is the exact inverse.
void bit2byte(const uint8_t* in, uint8_t* bits)
{
    for (int i = 0; i < 64; ++i) bits[i] = (in[i / 8] >> (7 - i % 8)) & 1;
}

void byte2bit(const uint8_t* bits, uint8_t* out)
{
    for (int i = 0; i < 8; ++i) {
        uint8_t value = 0;
        for (int j = 0; j < 8; ++j) value = static_cast<uint8_t>(value << 1 | bits[8 * i + j]);
        out[i] = value;
    }
}

// The 16 round keys of 48 bits each.
void keychange(const uint8_t* key, uint8_t roundKeys[16][48])
{
    // cd holds C in positions 0..27 and D in 28..55; the two halves rotate separately.
    uint8_t keyBits[64], cd[56];
    bit2byte(key, keyBits);
    for (int i = 0; i < 56; ++i) cd[i] = keyBits[kPC1[i] - 1];
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            uint8_t c0 = cd[0], d0 = cd[28];
            // memmove because source and destination overlap; the saved first bit then goes to the
            // end of its own half, giving a left rotation by one.
            std::memmove(cd, cd + 1, 27);
            cd[27] = c0;
            std::memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        for (int i = 0; i < 48; ++i) roundKeys[round][i] = cd[kPC2[i] - 1];
    }
}

// S-boxes then P on the 48 bits after the key mix; 32 bits out.
void s_replace(const uint8_t* in48, uint8_t* out32)
{
    uint8_t sOut[32];
    for (int box = 0; box < 8; ++box) {
        const uint8_t* b = in48 + 6 * box;
        // The outer bits pick the row and the middle four the column: bits 1 0 1 1 0 1 give row 3,
        // column 6, entry 54.
        int row = b[0] << 1 | b[5];
        int column = b[1] << 3 | b[2] << 2 | b[3] << 1 | b[4];
        uint8_t value = kS[box][16 * row + column];
        // Each S-box value yields four bits, most significant first.
        for (int j = 0; j < 4; ++j) sOut[4 * box + j] = (value >> (3 - j)) & 1;
    }
    for (int i = 0; i < 32; ++i) out32[i] = sOut[kP[i] - 1];
}

void Crypt(const uint8_t* in, const uint8_t* key, uint8_t* out, bool decrypt)
{
    uint8_t roundKeys[16][48], bits[64], lr[64];
    keychange(key, roundKeys);
    bit2byte(in, bits);
    // Initial permutation; left and right then alias the two halves of lr and are updated in place
    // each round.
    for (int i = 0; i < 64; ++i) lr[i] = bits[kIP[i] - 1];
    uint8_t* left = lr;
    uint8_t* right = lr + 32;
    for (int round = 0; round < 16; ++round) {
        // Decryption is the same network with the round keys taken in reverse order, 15 down to 0.
        const uint8_t* k = roundKeys[decrypt ? 15 - round : round];
        uint8_t mixed[48], f[32], next[32];
        // Round function: the right half expanded to 48 bits and mixed with the round key, then
        // substituted and permuted by s_replace.
        for (int i = 0; i < 48; ++i) mixed[i] = right[kE[i] - 1] ^ k[i];
        s_replace(mixed, f);
        // New right is left XOR f(right) and new left is the old right; next holds the result
        // until right has been copied into left.
        for (int i = 0; i < 32; ++i) next[i] = left[i] ^ f[i];
        std::memcpy(left, right, 32);
        std::memcpy(right, next, 32);
    }
    uint8_t preOutput[64];
    std::memcpy(preOutput, right, 32);  // the last round's halves are swapped
    std::memcpy(preOutput + 32, left, 32);
    // Final permutation, applied before packing the bits back into 8 bytes.
    for (int i = 0; i < 64; ++i) bits[i] = preOutput[kFP[i] - 1];
    byte2bit(bits, out);
}

// Two-key triple DES: encrypt with the first 8 key bytes, decrypt with the second 8, encrypt with
// the first again; decryption runs the inverse steps in reverse order.
void TripleBlock(const uint8_t* in, const uint8_t* key16, uint8_t* out, bool decrypt)
{
    uint8_t a[8], b[8];
    if (decrypt) {
        undes(in, key16, a);
        endes(a, key16 + 8, b);
        undes(b, key16, out);
    } else {
        endes(in, key16, a);
        undes(a, key16 + 8, b);
        endes(b, key16, out);
    }
}

// Copies the input into local, padding it with pad80 when not block-aligned.
// 0 when the padded length exceeds the local buffer.
size_t PaddedCopy(uint8_t* local, size_t capacity, const uint8_t* in, size_t length)
{
    // Rounds up to a multiple of 8: 13 gives 16, while 16 stays 16. An empty input gives 0 and is
    // refused like an oversize one.
    size_t padded = length % 8 == 0 ? length : length + 8 - length % 8;
    if (padded > capacity || padded == 0) return 0;
    std::memcpy(local, in, length);
    // Since padded fits within capacity, pad80 cannot fail here; it writes 0x80 and zeros from
    // length up to padded.
    if (padded != length) pad80(local, &length, capacity);
    return padded;
}

template <typename Block>
size_t Ecb(uint8_t* out, const uint8_t* in, size_t length, size_t limit, Block block)
{
    // Sized for the larger limit so one buffer serves both single and triple DES; out receives
    // padded bytes.
    uint8_t local[kTripleDesInputLimit];
    size_t padded = PaddedCopy(local, limit, in, length);
    for (size_t i = 0; i < padded; i += 8) block(local + i, out + i);
    return padded;
}

bool Cbc1(const uint8_t* key, const uint8_t* iv, const uint8_t* data, size_t length, uint8_t* chain)
{
    uint8_t local[kMacInputLimit + 8];
    if (length >= kMacInputLimit) return false;  // pad80 always adds at least one byte
    std::memcpy(local, data, length);
    size_t padded = length;
    // Length 255 pads to 256 and passes; the second check keeps the chained data within
    // kMacInputLimit.
    if (!pad80(local, &padded, sizeof(local)) || padded > kMacInputLimit) return false;
    // CBC: each padded block is XORed into the chain and encrypted under the first 8 key bytes;
    // the final chain value is the MAC block.
    std::memcpy(chain, iv, 8);
    for (size_t i = 0; i < padded; i += 8) {
        uint8_t x[8];
        for (int j = 0; j < 8; ++j) x[j] = chain[j] ^ local[i + j];
        endes(x, key, chain);
    }
    return true;
}

}  // namespace

void endes(const uint8_t* in, const uint8_t* key, uint8_t* out) { Crypt(in, key, out, false); }
void undes(const uint8_t* in, const uint8_t* key, uint8_t* out) { Crypt(in, key, out, true); }

bool pad80(uint8_t* buffer, size_t* length, size_t capacity)
{
    // Always adds 1 to 8 bytes: length 13 becomes 16, length 16 becomes 24, length 0 becomes 8.
    size_t padded = *length + 8 - *length % 8;
    if (padded > capacity) return false;
    buffer[*length] = 0x80;
    std::memset(buffer + *length + 1, 0, padded - *length - 1);
    *length = padded;
    return true;
}

bool AddPKCSPadding(uint8_t* buffer, size_t block, size_t dataLength, size_t bufferSize)
{
    // A block above 255 is refused because the pad count must fit in one byte.
    if (buffer == nullptr || block == 0 || block > 255 || bufferSize < dataLength || bufferSize < block) return false;
    // n is 1..block, never 0: block 8 and length 13 give three bytes of 3, length 16 gives eight
    // bytes of 8. The caller's new length is dataLength + n.
    size_t n = block - dataLength % block;
    if (dataLength + n > bufferSize) return false;
    std::memset(buffer + dataLength, static_cast<int>(n), n);
    return true;
}

bool StripPKCSPadding(const uint8_t* buffer, size_t block, size_t dataLength, size_t* outLength)
{
    if (buffer == nullptr || dataLength == 0 || dataLength < block) return false;
    uint8_t last = buffer[dataLength - 1];
    // A last byte of 0 or above block cannot be a pad count; with block 8, length 16 and last byte
    // 3, outLength becomes 13.
    if (last == 0 || last > block) return false;
    *outLength = dataLength - last;
    return true;
}

size_t DesEnc(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key)
{
    // The lambda binds the key so Ecb can run single DES on each 8-byte block.
    return Ecb(out, in, length, kDesInputLimit, [key](const uint8_t* b, uint8_t* o) { endes(b, key, o); });
}

size_t DesDec(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key)
{
    return Ecb(out, in, length, kDesInputLimit, [key](const uint8_t* b, uint8_t* o) { undes(b, key, o); });
}

size_t TripleDesEnc(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key16)
{
    return Ecb(out, in, length, kTripleDesInputLimit,
               [key16](const uint8_t* b, uint8_t* o) { TripleBlock(b, key16, o, false); });
}

size_t TripleDesDec(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key16)
{
    return Ecb(out, in, length, kTripleDesInputLimit,
               [key16](const uint8_t* b, uint8_t* o) { TripleBlock(b, key16, o, true); });
}

void GetDriverKey(const uint8_t* key16, const uint8_t* data8, uint8_t* out16)
{
    uint8_t complement[8];
    for (int i = 0; i < 8; ++i) complement[i] = static_cast<uint8_t>(~data8[i]);
    // Both halves use the same key; the second one encrypts the bitwise complement of data8.
    TripleBlock(data8, key16, out16, false);
    TripleBlock(complement, key16, out16 + 8, false);
}

namespace {
// Block 0 uses key as given; after that the key for block i + 1 is key XOR block i, taken from the
// output or from the saved input.
bool Chained(const uint8_t* in, uint8_t* out, const uint8_t* key, size_t length, bool fromOutput)
{
    if (length % 8 != 0) return false;
    uint8_t roundKey[8];
    std::memcpy(roundKey, key, 8);
    for (size_t i = 0; i < length; i += 8) {
        uint8_t block[8];
        std::memcpy(block, in + i, 8);  // in and out may be the same buffer
        endes(block, roundKey, out + i);
        // After endes, out + i holds the ciphertext, so fromOutput chains on what was just
        // written.
        const uint8_t* previous = fromOutput ? out + i : block;
        for (int j = 0; j < 8; ++j) roundKey[j] = previous[j] ^ key[j];
    }
    return true;
}
}  // namespace

bool CommDesEnc(const uint8_t* in, uint8_t* out, const uint8_t* key, size_t length)
{
    return Chained(in, out, key, length, true);
}

bool CommDesEncRet(const uint8_t* in, uint8_t* out, const uint8_t* key, size_t length)
{
    return Chained(in, out, key, length, false);
}

bool mac_des(const uint8_t* key, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, size_t length)
{
    uint8_t chain[8];
    if (!Cbc1(key, iv, data, length, chain)) return false;
    std::memcpy(mac4, chain, 4);
    return true;
}

bool mac_3des(const uint8_t* key16, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, size_t length)
{
    uint8_t chain[8], a[8], b[8];
    if (!Cbc1(key16, iv, data, length, chain)) return false;
    // Retail finish: the last chain block is decrypted with the second key half and encrypted with
    // the first, so only the last block costs triple DES.
    undes(chain, key16 + 8, a);
    endes(a, key16, b);
    std::memcpy(mac4, b, 4);
    return true;
}

void KeyXors(const uint8_t* key16, uint8_t* out8)
{
    // out8 is the first key half XOR the second key half.
    for (int i = 0; i < 8; ++i) out8[i] = key16[i] ^ key16[8 + i];
}

bool Xor(uint8_t* buffer, const uint8_t* data, size_t count)
{
    // Only the count is limited; both buffers must hold count bytes.
    if (count > 255) return false;
    for (size_t i = 0; i < count; ++i) buffer[i] ^= data[i];
    return true;
}

bool TurnString(uint8_t* data, size_t total, size_t unit)
{
    if (unit == 0 || total > kTurnStringLimit || total % unit != 0) return false;
    uint8_t copy[kTurnStringLimit];
    std::memcpy(copy, data, total);
    // copy keeps the original so units can be moved in place: total 6, unit 2 turns AB CD EF into
    // EF CD AB.
    size_t units = total / unit;
    for (size_t i = 0; i < units; ++i) std::memcpy(data + i * unit, copy + (units - 1 - i) * unit, unit);
    return true;
}

uint32_t arr_hextoint(const uint8_t* bytes, size_t length)
{
    uint32_t value = 0;
    // Only the first four bytes count: {0x12, 0x34} gives 0x1234, and a fifth byte or later is
    // ignored.
    for (size_t i = 0; i < length && i < 4; ++i) value = value << 8 | bytes[i];
    return value;
}

void arr_inttohex(uint32_t value, uint8_t* bytes, size_t length)
{
    // Fills from the last byte backwards, so the low byte ends up last: 0x1234 in 3 bytes gives 00
    // 12 34, and any extra leading bytes become 0.
    for (size_t i = length; i > 0; --i) {
        bytes[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

int arr_HexCompare(const uint8_t* a, const uint8_t* b, size_t length) { return std::memcmp(a, b, length) == 0 ? 1 : 0; }

void arr_int2TyteArr(uint32_t value, uint8_t* bytes, size_t length, uint32_t base, bool reverse)
{
    // A base below 2 would never shrink value, so bytes are left unwritten.
    if (base < 2) return;
    for (size_t i = 0; i < length; ++i) {
        // Digits beyond length are dropped: 1234 in base 10 with length 4 gives 4 3 2 1, or 1 2 3
        // 4 when reversed.
        bytes[i] = static_cast<uint8_t>(value % base);
        value /= base;
    }
    if (reverse) {
        for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
            uint8_t t = bytes[i];
            bytes[i] = bytes[j - 1];
            bytes[j - 1] = t;
        }
    }
}

uint32_t arr_TyteArr2int(const uint8_t* bytes, size_t length, uint32_t base, bool mostSignificantFirst)
{
    uint32_t value = 0;
    // Horner's rule, wrapping modulo 2^32 on overflow: {1, 2, 3} in base 10 gives 123 most
    // significant first, 321 otherwise.
    for (size_t i = 0; i < length; ++i) value = value * base + bytes[mostSignificantFirst ? i : length - 1 - i];
    return value;
}

int asc_to_hex(const char* text, uint8_t* bytes, size_t characters)
{
    // Works on pairs, so an odd last character is ignored, and 0 characters returns 1 with nothing
    // written. Bytes converted before a bad character stay written.
    for (size_t i = 0; i + 1 < characters; i += 2) {
        int digits[2];
        for (int j = 0; j < 2; ++j) {
            char c = text[i + j];
            if (c >= '0' && c <= '9')
                digits[j] = c - '0';
            else if (c >= 'a' && c <= 'f')
                digits[j] = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digits[j] = c - 'A' + 10;
            else
                return 0;
        }
        // The first digit becomes the high nibble: "a5" gives 0xA5.
        bytes[i / 2] = static_cast<uint8_t>(digits[0] << 4 | digits[1]);
    }
    return 1;
}

void hex_to_asc(const uint8_t* bytes, char* text, size_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    // text needs 2 * length + 1 bytes to hold the terminator.
    text[2 * length] = '\0';
}

}  // namespace qx
