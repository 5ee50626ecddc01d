// A digest object owned by a hash-and-sign or hash-and-verify class: the software digest
// class of the hash mechanism, made through the algorithm registry.
#pragma once

#include <cstdint>
#include <memory>

#include "common/algs/alg.h"

namespace qx {

class PkDigest {
public:
    // Makes and starts the digest of hashMech (CKM_MD2 .. CKM_SHA512); its codes returned.
    CK_RV Start(CK_MECHANISM_TYPE hashMech);
    bool Ready() const { return alg_ != nullptr; }
    uint32_t Length() const { return alg_ ? alg_->GetBlockSize() : 0; }
    CK_RV Update(const uint8_t* data, uint32_t len);
    // out holds at least Length() bytes.
    CK_RV Final(uint8_t* out);

private:
    std::unique_ptr<AlgMultiPart> alg_;
};

}  // namespace qx
