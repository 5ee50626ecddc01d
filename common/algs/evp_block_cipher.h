// One direction of a block cipher key over OpenSSL 3's cipher interface, in ECB
// (block by block) or CBC (whole runs chained through a caller-held IV). The
// key schedule is made on first use, for the mode actually used; a CBC run
// that continues where the last one stopped keeps the library's chaining
// state instead of loading the IV again.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

class EvpBlockCipher {
public:
    // ecb, cbc: the cipher of the key's algorithm and length in each mode
    // (fetched once per process by the caller).
    EvpBlockCipher() = default;
    ~EvpBlockCipher();
    EvpBlockCipher(const EvpBlockCipher&) = delete;
    EvpBlockCipher& operator=(const EvpBlockCipher&) = delete;

    CK_RV SetKey(const EVP_CIPHER* ecb, const EVP_CIPHER* cbc, const uint8_t* key, size_t len, bool encrypt);
    CK_RV EcbBlock(const uint8_t* in, uint8_t* out);
    // len a multiple of the block size (else nothing is written); iv holds the
    // last ciphertext block afterwards.
    CK_RV CbcRun(uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    // Made with the key (and the IV for CBC), padding off; null on failure.
    EVP_CIPHER_CTX* Context(EVP_CIPHER_CTX** ctx, const EVP_CIPHER* cipher, const uint8_t* iv);

    const EVP_CIPHER* ecb_ = nullptr;
    const EVP_CIPHER* cbc_ = nullptr;
    EVP_CIPHER_CTX* ecbCtx_ = nullptr;
    EVP_CIPHER_CTX* cbcCtx_ = nullptr;
    uint8_t key_[32] = {};
    size_t keyLen_ = 0;
    bool encrypt_ = true;
    // The chaining value the last CBC run left in the context and in the
    // caller's IV (valid while chained_).
    uint8_t chain_[16] = {};
    bool chained_ = false;
};

}  // namespace qx
