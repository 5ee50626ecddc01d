// EC key-pair generation in software on P-256 and P-192: CKA_VALUE (minimal d) on the
// private key, CKA_EC_POINT (X||Y padded to the block size) on the public key.
#pragma once

#include "common/algs/alg.h"

namespace qx {

class GenerateKeyPairECCSoft : public AlgGenerateKeyPair {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_GENERATE_KEY_PAIR; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    IObjPtr public_;
    IObjPtr private_;
};

}  // namespace qx
