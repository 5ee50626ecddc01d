// A self-contained bit-level DES toolkit (DES, two-key triple DES, ISO/IEC
// 9797-1 padding and MACs, chained-key modes, byte helpers). The module's own
// ciphers live elsewhere; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// One 8-byte block; key parity bits are ignored.
void endes(const uint8_t* in, const uint8_t* key, uint8_t* out);
void undes(const uint8_t* in, const uint8_t* key, uint8_t* out);

// Appends 0x80 and zeros up to the next multiple of 8 (a whole block when
// already aligned). False, and nothing written, when capacity is too small.
bool pad80(uint8_t* buffer, size_t* length, size_t capacity);
bool AddPKCSPadding(uint8_t* buffer, size_t block, size_t dataLength, size_t bufferSize);
// Only the last byte is checked.
bool StripPKCSPadding(const uint8_t* buffer, size_t block, size_t dataLength, size_t* outLength);

// ECB over the input, padded with pad80 only when not a multiple of 8. out
// must hold the padded length. Returns the output length, 0 when the padded
// input is longer than the limit (128 bytes single, 256 triple DES).
constexpr size_t kDesInputLimit = 128;
constexpr size_t kTripleDesInputLimit = 256;
size_t DesEnc(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key);
size_t DesDec(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key);
size_t TripleDesEnc(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key16);
size_t TripleDesDec(uint8_t* out, const uint8_t* in, size_t length, const uint8_t* key16);
// out16 = TripleDesEnc(data8) || TripleDesEnc(~data8).
void GetDriverKey(const uint8_t* key16, const uint8_t* data8, uint8_t* out16);
// Chained-key DES: block i > 0 is encrypted under key XOR the previous output
// block (CommDesEnc) or the previous input block (CommDesEncRet). length must
// be a multiple of 8; false otherwise.
bool CommDesEnc(const uint8_t* in, uint8_t* out, const uint8_t* key, size_t length);
bool CommDesEncRet(const uint8_t* in, uint8_t* out, const uint8_t* key, size_t length);

// ISO/IEC 9797-1 MAC algorithm 1 (single DES CBC) and 3 (retail), input padded
// with pad80; mac4 gets the first 4 bytes. False when the padded input is
// longer than 256 bytes.
constexpr size_t kMacInputLimit = 256;
bool mac_des(const uint8_t* key, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, size_t length);
bool mac_3des(const uint8_t* key16, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, size_t length);

void KeyXors(const uint8_t* key16, uint8_t* out8);
// buffer ^= data; false for count above 255.
bool Xor(uint8_t* buffer, const uint8_t* data, size_t count);
// Reverses the order of the unit-byte units within the first total bytes;
// false when total exceeds 1024 or is not a multiple of unit.
constexpr size_t kTurnStringLimit = 1024;
bool TurnString(uint8_t* data, size_t total, size_t unit);

uint32_t arr_hextoint(const uint8_t* bytes, size_t length);             // big-endian, length <= 4
void arr_inttohex(uint32_t value, uint8_t* bytes, size_t length);       // big-endian
int arr_HexCompare(const uint8_t* a, const uint8_t* b, size_t length);  // 1 equal, 0 not
// Digits of value in base, least significant first, reversed when asked.
void arr_int2TyteArr(uint32_t value, uint8_t* bytes, size_t length, uint32_t base, bool reverse);
uint32_t arr_TyteArr2int(const uint8_t* bytes, size_t length, uint32_t base, bool mostSignificantFirst);
// characters hex digits (either case) to characters / 2 bytes; 0 at the first
// non-hex character, else 1.
int asc_to_hex(const char* text, uint8_t* bytes, size_t characters);
// Upper-case hex text with a terminating 0.
void hex_to_asc(const uint8_t* bytes, char* text, size_t length);

}  // namespace qx
