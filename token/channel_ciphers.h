// Byte-buffer cipher helpers over mbedtls for the secure channel and the PIN
// cryptogram: AES-128, single and triple DES, AES-CMAC (also with an initial
// chaining value) and the triple-DES retail MAC.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/cipher.h>

namespace qx {

// All return 0 or an mbedtls error. CBC helpers update the IV and refuse a
// length that is not a multiple of the block size (output untouched).
int aes128_encrypt_ecb(const uint8_t* key, size_t keyLen, const uint8_t* in, size_t length, uint8_t* out);
int aes128_encrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[16], const uint8_t* in, size_t length,
                       uint8_t* out);
int aes128_decrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[16], const uint8_t* in, size_t length,
                       uint8_t* out);
// Standard AES-CMAC, 16-byte output.
int aes128_encrypt_cmac(const uint8_t* key, size_t keyBits, const uint8_t* in, size_t length, uint8_t out[16]);
// AES-CMAC whose chaining value starts at `initial` instead of zero.
int aes128_encrypt_cmac_qv(const uint8_t* key, size_t keyBits, const uint8_t* in, size_t length, uint8_t out[16],
                           const uint8_t initial[16]);
// CMAC over any mbedtls block cipher (16- or 8-byte blocks) with the literal
// initial chaining value: state := initial, whole blocks chained, the last
// (complete or padded) block masked with K1 or K2.
int mbedtls_cipher_cmac_qv(const mbedtls_cipher_info_t* info, const uint8_t* key, size_t keyBits, const uint8_t* in,
                           size_t length, uint8_t* out, const uint8_t* initial);

// Triple DES: 16-byte (two-key) or 24-byte (three-key) keys.
int des3_encrypt_ecb(const uint8_t* key, size_t keyLen, const uint8_t* in, size_t length, uint8_t* out);
int des3_encrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out);
int des3_decrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out);
int des_encrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out);
int des_decrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out);

// ISO/IEC 9797-1 MAC algorithm 3 over already padded input (a multiple of 8):
// single-DES CBC under the key's first half from `iv`, the last block
// decrypted under the second half and encrypted again under the first.
int des3_retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t out[8]);

// Compares without an early exit, so the time taken says nothing about where
// the first difference is.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length);

// Overwrites key material in a way the compiler keeps.
void SecureZero(void* p, size_t length);

}  // namespace qx
