// Block cipher runs over OpenSSL 3: one context per mode, the key schedule
// kept between calls, the CBC chaining value kept by the caller.
#include "common/algs/evp_block_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>

namespace qx {

// Frees both contexts, either of which may still be null, and wipes the kept key and the chaining
// value.
EvpBlockCipher::~EvpBlockCipher()
{
    EVP_CIPHER_CTX_free(ecbCtx_);
    EVP_CIPHER_CTX_free(cbcCtx_);
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(chain_, sizeof(chain_));
}

// Fails with CKR_GENERAL_ERROR unless both ciphers are given and len equals the ECB cipher's key
// length and fits the 32-byte field; for AES-128, len must be 16. Both contexts are dropped so the
// next use rebuilds the key schedule with the new key and direction. chained_ is cleared so the
// next CbcRun loads its IV.
CK_RV EvpBlockCipher::SetKey(const EVP_CIPHER* ecb, const EVP_CIPHER* cbc, const uint8_t* key, size_t len, bool encrypt)
{
    if (ecb == nullptr || cbc == nullptr || len > sizeof(key_) ||
        static_cast<size_t>(EVP_CIPHER_get_key_length(ecb)) != len)
        return CKR_GENERAL_ERROR;
    EVP_CIPHER_CTX_free(ecbCtx_);
    EVP_CIPHER_CTX_free(cbcCtx_);
    ecbCtx_ = cbcCtx_ = nullptr;
    chained_ = false;
    ecb_ = ecb;
    cbc_ = cbc;
    std::memcpy(key_, key, len);
    keyLen_ = len;
    encrypt_ = encrypt;
    return CKR_OK;
}

// Builds the context on first use and returns the existing one afterwards. On later calls iv is
// ignored, so CbcRun reloads the IV itself. Null when no key has been set or the library init
// fails; *ctx is then left as it was.
EVP_CIPHER_CTX* EvpBlockCipher::Context(EVP_CIPHER_CTX** ctx, const EVP_CIPHER* cipher, const uint8_t* iv)
{
    if (*ctx != nullptr) return *ctx;
    if (cipher == nullptr || keyLen_ == 0) return nullptr;
    unsigned int padding = 0;
    // With padding off, EVP_CipherUpdate emits every whole block at once and keeps nothing back.
    // EcbBlock and CbcRun depend on this when they demand written == input length.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding), OSSL_PARAM_END};
    EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
    // The direction comes from encrypt_ as given to SetKey; one object never changes direction
    // without a new SetKey.
    if (made == nullptr || EVP_CipherInit_ex2(made, cipher, key_, iv, encrypt_ ? 1 : 0, params) != 1) {
        EVP_CIPHER_CTX_free(made);
        return nullptr;
    }
    *ctx = made;
    return made;
}

CK_RV EvpBlockCipher::EcbBlock(const uint8_t* in, uint8_t* out)
{
    EVP_CIPHER_CTX* ctx = Context(&ecbCtx_, ecb_, nullptr);
    if (ctx == nullptr) return CKR_GENERAL_ERROR;
    int written = 0;
    const int block = EVP_CIPHER_get_block_size(ecb_);
    // Exactly one cipher block is read and must be written in full, for example 16 bytes for AES
    // or 8 for DES.
    return EVP_CipherUpdate(ctx, out, &written, in, block) == 1 && written == block ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV EvpBlockCipher::CbcRun(uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
{
    const int block = cbc_ != nullptr ? EVP_CIPHER_get_block_size(cbc_) : 0;
    // The 16-byte cap matches the next[] and chain_ buffers. A zero length passes the modulus
    // test. For example, block 8 with len 20 is refused before anything is touched.
    if (block <= 0 || block > 16 || len % static_cast<uint32_t>(block) != 0) return CKR_GENERAL_ERROR;
    const size_t bs = static_cast<size_t>(block);
    // A context made here is initialised with the caller's IV by Context, so it needs no reload
    // below.
    const bool fresh = cbcCtx_ == nullptr;
    EVP_CIPHER_CTX* ctx = Context(&cbcCtx_, cbc_, iv);
    if (ctx == nullptr) return CKR_GENERAL_ERROR;
    // An empty run may still create the context, but it leaves iv and the chaining state as they
    // were.
    if (len == 0) return CKR_OK;
    // The context chains on from the last run unless the caller's IV is
    // another one (a new operation, or a failed run in between).
    if (!fresh && !(chained_ && std::memcmp(chain_, iv, bs) == 0) &&
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1) {
        chained_ = false;
        return CKR_GENERAL_ERROR;
    }
    // Cleared before the update so that a failed update forces an IV reload on the next run.
    chained_ = false;
    // Decrypting in place overwrites the block that chains on.
    uint8_t next[16];
    // Saves the last ciphertext block before an in-place decrypt can overwrite it. When
    // encrypting, the last output block is the chaining value instead.
    if (!encrypt_) std::memcpy(next, in + len - bs, bs);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(len)) != 1 || written != static_cast<int>(len))
        return CKR_GENERAL_ERROR;
    // The caller's IV and chain_ now agree, which lets the next run with this IV skip the reload.
    std::memcpy(iv, encrypt_ ? out + len - bs : next, bs);
    std::memcpy(chain_, iv, bs);
    chained_ = true;
    return CKR_OK;
}

}  // namespace qx
