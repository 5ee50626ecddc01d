// RSA key-pair generation in software for session key pairs, e = 65537, primes drawn
// from the module random source.
#pragma once

#include <mbedtls/rsa.h>

#include "common/algs/alg.h"

namespace qx {

// Generation refuses more bits before any work: it runs under the slot lock.
constexpr unsigned kRsaGenMaxBits = 4096;
constexpr unsigned kRsaGenMinBits = 128;

// Generates N = p*q of exactly nbits bits (odd sizes too), p > q, e = 65537,
// d = e^-1 mod (p-1)(q-1), and the CRT parts, into ctx. 0 or an mbedtls error.
int GenerateRsaKey(mbedtls_rsa_context* ctx, unsigned nbits);

class GenerateKeyPairRSASoft : public AlgGenerateKeyPair {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_GENERATE_KEY_PAIR; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    IObjPtr public_;
    IObjPtr private_;
};

class GenerateKeyPairRSAX931Soft : public GenerateKeyPairRSASoft {};

}  // namespace qx
