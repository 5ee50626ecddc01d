// Digest objects for the public-key classes, taken from the software registry.
#include "common/algs/pk/pk_digest.h"

#include "common/algs/alg_factory.h"

namespace qx {

// The registry hands back a generic Alg, and only a multi-part class can serve Update and Final.
// Any other kind is refused and freed by made before ownership moves to alg_.
CK_RV PkDigest::Start(CK_MECHANISM_TYPE hashMech)
{
    CK_MECHANISM mech = {hashMech, nullptr, 0};
    std::unique_ptr<Alg> made;
    CK_RV rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_DIGEST, &made);
    if (rv != CKR_OK) return rv;
    auto* digest = dynamic_cast<AlgMultiPart*>(made.get());
    if (digest == nullptr) return CKR_GENERAL_ERROR;
    made.release();
    alg_.reset(digest);
    return alg_->Init(&mech, IObjPtr());
}

CK_RV PkDigest::Update(const uint8_t* data, uint32_t len)
{
    if (!alg_) return CKR_GENERAL_ERROR;
    // Digest updates produce no output, so no buffer and a zero output length are passed.
    uint32_t none = 0;
    return alg_->Update(data, len, nullptr, &none);
}

CK_RV PkDigest::Final(uint8_t* out)
{
    if (!alg_) return CKR_GENERAL_ERROR;
    uint32_t len = alg_->GetBlockSize();
    return alg_->Final(out, &len);
}

}  // namespace qx
