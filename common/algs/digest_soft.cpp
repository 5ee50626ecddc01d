// The software digests: the digest output rules and their registration.
#include "common/algs/digest_soft.h"

#include "common/algs/alg_factory.h"

namespace qx {

// The mechanism and key are ignored. atStart_ records whether Start succeeded.
CK_RV DigestSoft::Init(const CK_MECHANISM*, const IObjPtr&)
{
    Restart();
    return CKR_OK;
}

CK_RV DigestSoft::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t* outLen)
{
    // A null input with length zero is allowed and feeds nothing.
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    if (inLen) {
        Feed(in, inLen);
        // Feeding any byte clears atStart_, so a later Do starts the hash over.
        atStart_ = false;
    }
    if (outLen) *outLen = 0;  // a digest writes nothing before Final
    return CKR_OK;
}

CK_RV DigestSoft::Final(uint8_t* out, uint32_t* outLen)
{
    const uint32_t length = GetBlockSize();
    // A length query (null out) or a buffer that is too small returns before Finish, so the hash
    // state survives and the caller can retry. For example, SHA-256 with *outLen 20 sets 32 and
    // returns QXR_BUFFER_TOO_SMALL.
    if (!out || (outLen && *outLen < length)) {
        if (outLen) *outLen = length;
        return out ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    Finish(out);
    atStart_ = false;
    if (outLen) *outLen = length;
    return CKR_OK;
}

CK_RV DigestSoft::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    const uint32_t length = GetBlockSize();
    if (!out || (outLen && *outLen < length)) {
        if (outLen) *outLen = length;
        return out ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    // The buffer check above runs before this line, so a length query through Do leaves atStart_
    // as it was.
    if (!atStart_) Start();
    if (inLen) Feed(in, inLen);
    Finish(out);
    atStart_ = false;
    if (outLen) *outLen = length;
    return CKR_OK;
}

// Seven digests each get a creator and one registration under their mechanism.
QX_SOFT_ALG_CREATOR(MD2Soft)
QX_SOFT_ALG_CREATOR(MD5Soft)
QX_SOFT_ALG_CREATOR(SHA1Soft)
QX_SOFT_ALG_CREATOR(SHA224Soft)
QX_SOFT_ALG_CREATOR(SHA256Soft)
QX_SOFT_ALG_CREATOR(SHA384Soft)
QX_SOFT_ALG_CREATOR(SHA512Soft)
QX_REGISTER_SOFT_ALG(CKM_MD2, MD2Soft);
QX_REGISTER_SOFT_ALG(CKM_MD5, MD5Soft);
QX_REGISTER_SOFT_ALG(CKM_SHA_1, SHA1Soft);
QX_REGISTER_SOFT_ALG(CKM_SHA224, SHA224Soft);
QX_REGISTER_SOFT_ALG(CKM_SHA256, SHA256Soft);
QX_REGISTER_SOFT_ALG(CKM_SHA384, SHA384Soft);
QX_REGISTER_SOFT_ALG(CKM_SHA512, SHA512Soft);

}  // namespace qx
