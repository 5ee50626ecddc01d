// Cipher helpers of the secure channel over mbedtls, and the literal CMAC
// with an initial chaining value.
#include "token/channel_ciphers.h"

#include <cstring>

#include <mbedtls/aes.h>
#include <mbedtls/cmac.h>
#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

namespace qx {

// Encrypts whole 16-byte blocks one at a time under a single key schedule. The key size in bits is
// keyLen * 8, so a 16-byte key gives AES-128, and a length mbedtls refuses ends the call before
// any block is written. The context is freed on every path.
int aes128_encrypt_ecb(const uint8_t* key, size_t keyLen, const uint8_t* in, size_t length, uint8_t* out)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = mbedtls_aes_setkey_enc(&ctx, key, static_cast<unsigned>(keyLen * 8));
    // The test i + 16 <= length keeps every read inside the input. For 40 bytes, the blocks at 0
    // and 16 are encrypted and the 8 bytes at 32 are not written. The loop also stops at the first
    // block mbedtls refuses, and that code is returned.
    for (size_t i = 0; rc == 0 && i + 16 <= length; i += 16)
        rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in + i, out + i);
    mbedtls_aes_free(&ctx);
    return rc;
}

// Shared CBC body. The length check comes before any key setup, so a refused call leaves out and
// iv as they were. Otherwise mbedtls writes the last ciphertext block back into iv, so a second
// call continues the same chain. Decryption needs the decrypt key schedule, hence the two setkey
// calls.
static int AesCbc(int mode, const uint8_t* key, size_t keyLen, uint8_t iv[16], const uint8_t* in, size_t length,
                  uint8_t* out)
{
    if (length % 16 != 0) return MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, static_cast<unsigned>(keyLen * 8))
                                         : mbedtls_aes_setkey_dec(&ctx, key, static_cast<unsigned>(keyLen * 8));
    if (rc == 0) rc = mbedtls_aes_crypt_cbc(&ctx, mode, length, iv, in, out);
    mbedtls_aes_free(&ctx);
    return rc;
}

int aes128_encrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[16], const uint8_t* in, size_t length,
                       uint8_t* out)
{
    return AesCbc(MBEDTLS_AES_ENCRYPT, key, keyLen, iv, in, length, out);
}

int aes128_decrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[16], const uint8_t* in, size_t length,
                       uint8_t* out)
{
    return AesCbc(MBEDTLS_AES_DECRYPT, key, keyLen, iv, in, length, out);
}

// Looks up the AES ECB cipher for the key size. Here keyBits is in bits, unlike keyLen of the ECB
// and CBC helpers. A size mbedtls does not know gives null, which both CMAC wrappers turn into
// MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE.
static const mbedtls_cipher_info_t* AesEcbInfo(size_t keyBits)
{
    return mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_AES, static_cast<int>(keyBits), MBEDTLS_MODE_ECB);
}

int aes128_encrypt_cmac(const uint8_t* key, size_t keyBits, const uint8_t* in, size_t length, uint8_t out[16])
{
    const mbedtls_cipher_info_t* info = AesEcbInfo(keyBits);
    if (info == nullptr) return MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE;
    return mbedtls_cipher_cmac(info, key, keyBits, in, length, out);
}

int aes128_encrypt_cmac_qv(const uint8_t* key, size_t keyBits, const uint8_t* in, size_t length, uint8_t out[16],
                           const uint8_t initial[16])
{
    const mbedtls_cipher_info_t* info = AesEcbInfo(keyBits);
    if (info == nullptr) return MBEDTLS_ERR_CIPHER_FEATURE_UNAVAILABLE;
    return mbedtls_cipher_cmac_qv(info, key, keyBits, in, length, out, initial);
}

// Doubling in GF(2^n) for the CMAC subkeys.
static void CmacDouble(const uint8_t* in, uint8_t* out, size_t blockSize)
{
    // Doubling shifts the whole block left one bit, carrying from the last byte toward the first.
    // When the first byte's top bit falls out, the last byte takes this reduction constant: 0x87
    // for 16-byte blocks, 0x1B for 8-byte ones. For example, 16 bytes of 0x80 followed by zeros
    // become all zeros, then the last byte becomes 0x87.
    const uint8_t rb = blockSize == 16 ? 0x87 : 0x1B;
    uint8_t carry = 0;
    for (size_t i = blockSize; i-- > 0;) {
        uint8_t b = in[i];
        out[i] = uint8_t((b << 1) | carry);
        carry = b >> 7;
    }
    if (carry) out[blockSize - 1] ^= rb;
}

int mbedtls_cipher_cmac_qv(const mbedtls_cipher_info_t* info, const uint8_t* key, size_t keyBits, const uint8_t* in,
                           size_t length, uint8_t* out, const uint8_t* initial)
{
    if (info == nullptr || key == nullptr || out == nullptr || initial == nullptr || (in == nullptr && length != 0))
        return MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA;
    // Only 16- and 8-byte block ciphers are accepted, matching the two constants CmacDouble knows.
    const size_t bs = info->block_size;
    if (bs != 16 && bs != 8) return MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA;

    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    uint8_t l[16] = {}, k1[16], k2[16], state[16], block[16];
    size_t outLen = 0;
    // With an ECB cipher context, one update of exactly bs bytes is a single block encryption, so
    // encrypt is one raw cipher call.
    auto encrypt = [&](const uint8_t* src, uint8_t* dst) { return mbedtls_cipher_update(&ctx, src, bs, dst, &outLen); };
    int rc = mbedtls_cipher_setup(&ctx, info);
    if (rc == 0) rc = mbedtls_cipher_setkey(&ctx, key, static_cast<int>(keyBits), MBEDTLS_ENCRYPT);
    // L is the encryption of the all-zero block. K1 is L doubled, and K2 is K1 doubled.
    if (rc == 0) rc = encrypt(l, l);
    if (rc == 0) {
        CmacDouble(l, k1, bs);
        CmacDouble(k1, k2, bs);
        std::memcpy(state, initial, bs);
        // Every block but the last is chained plainly; the last one (an empty
        // message counts as one empty block) gets its pad and subkey.
        size_t whole = length == 0 ? 0 : (length - 1) / bs;
        // With bs 16, 32 bytes give whole 1 and a full last block masked with K1. 20 bytes give
        // whole 1, rest 4, 0x80 at block[4] and K2. 0 bytes give whole 0 and a block of 0x80 then
        // zeros, masked with K2.
        for (size_t i = 0; rc == 0 && i < whole; ++i) {
            for (size_t j = 0; j < bs; ++j) block[j] = state[j] ^ in[i * bs + j];
            rc = encrypt(block, state);
        }
        if (rc == 0) {
            size_t rest = length - whole * bs;
            std::memset(block, 0, bs);
            if (rest != 0) std::memcpy(block, in + whole * bs, rest);
            const uint8_t* sub = k1;
            if (rest < bs) {
                block[rest] = 0x80;
                sub = k2;
            }
            for (size_t j = 0; j < bs; ++j) block[j] ^= state[j] ^ sub[j];
            rc = encrypt(block, state);
        }
        if (rc == 0) std::memcpy(out, state, bs);
    }
    // The context and every buffer that held subkeys or chaining state are wiped on all paths,
    // including after a failed setup.
    mbedtls_cipher_free(&ctx);
    SecureZero(l, sizeof(l));
    SecureZero(k1, sizeof(k1));
    SecureZero(k2, sizeof(k2));
    SecureZero(state, sizeof(state));
    SecureZero(block, sizeof(block));
    return rc;
}

// A two-key triple-DES key is the 24-byte key K1 K2 K1.
static int Des3Setup(mbedtls_des3_context* ctx, const uint8_t* key, size_t keyLen, bool encrypt)
{
    // Any key length other than 16 or 24 bytes is refused before a key schedule is made.
    if (keyLen == 16) return encrypt ? mbedtls_des3_set2key_enc(ctx, key) : mbedtls_des3_set2key_dec(ctx, key);
    if (keyLen == 24) return encrypt ? mbedtls_des3_set3key_enc(ctx, key) : mbedtls_des3_set3key_dec(ctx, key);
    return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
}

int des3_encrypt_ecb(const uint8_t* key, size_t keyLen, const uint8_t* in, size_t length, uint8_t* out)
{
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    int rc = Des3Setup(&ctx, key, keyLen, true);
    // As in the AES ECB helper, only whole 8-byte blocks are processed, and the first error stops
    // the loop.
    for (size_t i = 0; rc == 0 && i + 8 <= length; i += 8) rc = mbedtls_des3_crypt_ecb(&ctx, in + i, out + i);
    mbedtls_des3_free(&ctx);
    return rc;
}

// The length check precedes key setup, so a refused call changes nothing. After success, mbedtls
// leaves the last ciphertext block in iv.
static int Des3Cbc(bool encrypt, const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length,
                   uint8_t* out)
{
    if (length % 8 != 0) return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    int rc = Des3Setup(&ctx, key, keyLen, encrypt);
    if (rc == 0)
        rc = mbedtls_des3_crypt_cbc(&ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, length, iv, in, out);
    mbedtls_des3_free(&ctx);
    return rc;
}

int des3_encrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out)
{
    return Des3Cbc(true, key, keyLen, iv, in, length, out);
}

int des3_decrypt_cbc(const uint8_t* key, size_t keyLen, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out)
{
    return Des3Cbc(false, key, keyLen, iv, in, length, out);
}

static int DesCbc(bool encrypt, const uint8_t* key, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out)
{
    if (length % 8 != 0) return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    int rc = encrypt ? mbedtls_des_setkey_enc(&ctx, key) : mbedtls_des_setkey_dec(&ctx, key);
    if (rc == 0)
        rc = mbedtls_des_crypt_cbc(&ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, length, iv, in, out);
    mbedtls_des_free(&ctx);
    return rc;
}

// The size argument is unused, because single DES reads 8 bytes of key. A 16-byte key passed here
// uses only its first half.
int des_encrypt_cbc(const uint8_t* key, size_t, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out)
{
    return DesCbc(true, key, iv, in, length, out);
}

int des_decrypt_cbc(const uint8_t* key, size_t, uint8_t iv[8], const uint8_t* in, size_t length, uint8_t* out)
{
    return DesCbc(false, key, iv, in, length, out);
}

int des3_retail_mac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* in, size_t length, uint8_t out[8])
{
    // Empty input is refused too, so the MAC always covers at least one block.
    if (length == 0 || length % 8 != 0) return MBEDTLS_ERR_DES_INVALID_INPUT_LENGTH;
    uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    mbedtls_des_context first, second;
    mbedtls_des_init(&first);
    mbedtls_des_init(&second);
    int rc = mbedtls_des_setkey_enc(&first, key);
    if (rc == 0) rc = mbedtls_des_setkey_dec(&second, key + 8);
    // Plain single-DES CBC under the first key half, starting from the caller's iv. At the end,
    // chain holds the last block's ciphertext.
    for (size_t i = 0; rc == 0 && i < length; i += 8) {
        uint8_t block[8];
        for (size_t j = 0; j < 8; ++j) block[j] = chain[j] ^ in[i + j];
        rc = mbedtls_des_crypt_ecb(&first, block, chain);
    }
    // Final step: decrypt under key + 8, then encrypt under key again. For one 8-byte block the
    // result is E1(D2(E1(iv xor in))).
    if (rc == 0) rc = mbedtls_des_crypt_ecb(&second, chain, chain);
    if (rc == 0) rc = mbedtls_des_crypt_ecb(&first, chain, chain);
    if (rc == 0) std::memcpy(out, chain, 8);
    mbedtls_des_free(&first);
    mbedtls_des_free(&second);
    SecureZero(chain, sizeof(chain));
    return rc;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length)
{
    // The volatile accumulator ORs every byte difference without branching, and every pair is
    // visited. A length of 0 compares as equal.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

void SecureZero(void* p, size_t length) { mbedtls_platform_zeroize(p, length); }

}  // namespace qx
