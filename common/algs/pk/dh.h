// PKCS#3 Diffie-Hellman in software: key pairs from a prime and base in the public
// template, and derivation of a secret key from a DH private key and the peer's value.
#pragma once

#include <mbedtls/dhm.h>

#include "common/algs/alg.h"

namespace qx {

class GenerateKeyPairDHSoft : public AlgGenerateKeyPair {
public:
    GenerateKeyPairDHSoft();
    ~GenerateKeyPairDHSoft() override;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_GENERATE_KEY_PAIR; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    IObjPtr public_;
    IObjPtr private_;
    mbedtls_dhm_context dhm_;
};

class DeriveKey : public AlgDerive {
public:
    DeriveKey();
    ~DeriveKey() override;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DERIVE; }

protected:
    IObjPtr base_;
    IObjPtr newKey_;
    CK_MECHANISM_TYPE mechanism_ = 0;
    ByteVector parameter_;
    mbedtls_dhm_context dhm_;
};

class DeriveKeyDHPKCS : public DeriveKey {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& baseKey, const IObjPtr& newKey) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    CK_RV FitSecret(const ByteVector& secret, ByteVector* value) const;
};

}  // namespace qx
