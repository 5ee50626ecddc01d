// The card's cryptographic primitives over OpenSSL libcrypto: AES-128 and
// two-key triple DES (ECB, CBC), AES-CMAC with and without an initial chaining
// value, the ISO 9797-1 retail MAC, ISO padding, hashes and random bytes.
// Inputs of the block functions must be whole blocks (the caller pads).
#pragma once

#include <cstddef>

#include "emulator/card/bytes.h"

namespace zemu::crypto {

constexpr size_t kAesBlock = 16;
constexpr size_t kDesBlock = 8;

Bytes AesEcbEncrypt(const Bytes& key, const Bytes& in);
Bytes AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in);
Bytes AesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in);
// Two-key triple DES (K1 = key[0..7], K2 = key[8..15]), EDE.
Bytes Des3EcbEncrypt(const Bytes& key16, const Bytes& in);
Bytes Des3CbcEncrypt(const Bytes& key16, const Bytes& iv, const Bytes& in);
Bytes Des3CbcDecrypt(const Bytes& key16, const Bytes& iv, const Bytes& in);
// Single DES, as triple DES with K1 = K2 (no legacy provider needed).
Bytes DesEcbEncrypt(const Bytes& key8, const Bytes& in);
Bytes DesEcbDecrypt(const Bytes& key8, const Bytes& in);

Bytes AesCmac(const Bytes& key, const Bytes& msg);
// CMAC whose chaining state starts at `iv` instead of zero, then the standard
// steps (subkeys, last-block handling). Differs from CMAC(msg xor iv) when the
// message is shorter than one block.
Bytes AesCmacWithIv(const Bytes& key, const Bytes& msg, const Bytes& iv);
// ISO/IEC 9797-1 MAC algorithm 3: DES-CBC under K1 with `iv`, then the last
// block decrypted under K2 and encrypted under K1. `msg` whole 8-byte blocks.
Bytes RetailMac(const Bytes& key16, const Bytes& iv, const Bytes& msg);

// data || 80 || 00.. up to a multiple of `block`.
Bytes Pad80(const Bytes& data, size_t block);
// Strips 80 00..; false when no marker ends the data.
bool Unpad80(Bytes* data);

Bytes Sha1(const Bytes& in);
Bytes Sha256(const Bytes& in);
Bytes RandomBytes(size_t n);

// Compares secrets in constant time.
bool SameSecret(const Bytes& a, const Bytes& b);

}  // namespace zemu::crypto
