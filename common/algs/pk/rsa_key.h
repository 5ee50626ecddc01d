// An RSA key held as an OpenSSL key: loading from key attributes' bytes (the public
// exponent derived when a private key lacks it, the CRT parts when they are empty),
// and the raw public and private operations. Copies share one loaded key, so a key
// loaded once serves every later operation with the same attributes.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cryptoki.h"

namespace qx {

using Bytes = std::vector<unsigned char>;

// Moduli the software RSA classes serve: at least 12 bytes (PKCS#1 v1.5 needs 11 of
// padding), at most 8192 bits.
constexpr size_t kRsaMinModulusBytes = 12;
constexpr size_t kRsaMaxModulusBytes = 1024;

class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = default;
    RsaKey& operator=(const RsaKey&) = default;

    // N and E, big-endian. CKR_KEY_SIZE_RANGE for a modulus outside the served sizes,
    // CKR_GENERAL_ERROR for numbers no RSA key has (even N, E of zero).
    CK_RV SetPublic(const Bytes& n, const Bytes& e);
    // e may be empty, then E = d^-1 mod lcm(p-1, q-1); empty CRT parts are derived
    // from d, p and q. Odd p and q and non-zero CRT parts are required.
    CK_RV SetPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q, const Bytes& dp,
                     const Bytes& dq, const Bytes& qinv);

    size_t Len() const { return s_ ? s_->len : 0; }    // k, modulus bytes without leading zeros
    size_t Bits() const { return s_ ? s_->bits : 0; }  // modBits
    const BIGNUM* Modulus() const { return s_ ? s_->n : nullptr; }
    // True when the big-endian number in[0..len) is below N.
    bool BelowModulus(const unsigned char* in, size_t len) const;
    // k bytes in, k bytes out. Non-zero when the input is not below N or the library
    // fails; a private result is checked with the public exponent before it is given.
    int Public(const unsigned char* in, unsigned char* out);
    int Private(const unsigned char* in, unsigned char* out);

private:
    struct State {
        State() = default;
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        std::mutex use;  // the contexts serve one operation at a time
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* pub = nullptr;  // raw encryption with N, E
        EVP_PKEY_CTX* prv = nullptr;  // raw decryption with the private parts
        BIGNUM* n = nullptr;
        size_t len = 0;
        size_t bits = 0;
        bool crtMismatch = false;  // the CRT parts are not those of N, d, p, q: no private result
    };

    int PublicLocked(State& s, const unsigned char* in, unsigned char* out) const;

    std::shared_ptr<State> s_;
};

}  // namespace qx
