// Card digests and HMAC-SHA-1 with token keys, and their registration with
// the card factory.
#include "token/mech/digest_hard.h"

#include "token/icard_mechanisms.h"
#include "token/mech/alg_factory_hard.h"

namespace qx {

HashHard::~HashHard() = default;

// The key argument is ignored. Init checks the mechanism and the card each time, and it empties
// message_, so data from an earlier Update is dropped when Init is called again.
CK_RV HashHard::Init(const CK_MECHANISM* mechanism, const IObjPtr&)
{
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // The card writes the mechanism's digest length: only our own fits the
    // output checks.
    if (mechanism->mechanism != mechanism_) return CKR_MECHANISM_INVALID;
    // A missing token is reported the same way as a card that does not list the mechanism:
    // CKR_GENERAL_ERROR, not a device error.
    if (token_ == nullptr || !token_->IsHardwareSupportAlg(mechanism_)) return CKR_GENERAL_ERROR;
    message_.clear();
    return CKR_OK;
}

CK_RV HashHard::Digest(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    // GetBlockSize is the digest length (20 for SHA-1, 32 for SHA-256). When proceed comes back
    // false, the check's own code is returned before the card is asked.
    CK_RV rv = CheckOutputBuffer(out, outLen, GetBlockSize(), &proceed);
    if (!proceed) return rv;
    // An empty message may come with a null pointer, for example the data of an empty message_.
    // The card then gets a valid address with length zero.
    static const uint8_t kNothing = 0;
    return token_->GetHash(mechanism_, in != nullptr ? in : &kNothing, inLen, out) == CKR_OK ? CKR_OK
                                                                                             : CKR_DEVICE_ERROR;
}

// Single-part digests go straight to the card and leave message_ untouched.
CK_RV HashHard::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    return Digest(in, inLen, out, outLen);
}

CK_RV HashHard::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    // This keeps the gathered total within uint32_t, because Final narrows the size to that type.
    // For example, 0xFFFFFFF0 bytes held plus 0x20 more is refused.
    if (message_.size() + inLen > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    message_.insert(message_.end(), in, in + inLen);
    if (outLen != nullptr) *outLen = 0;  // nothing is written before Final
    return CKR_OK;
}

// message_ is not cleared here; only Init empties it.
CK_RV HashHard::Final(uint8_t* out, uint32_t* outLen)
{
    return Digest(message_.data(), uint32_t(message_.size()), out, outLen);
}

QX_REGISTER_HARD_ALG(CKM_SHA_1, SHA1Hard);
QX_REGISTER_HARD_ALG(CKM_SHA256, SHA256Hard);
QX_REGISTER_HARD_ALG(CKM_SHA_1_HMAC, SHA1HmacSignHard);

}  // namespace qx
