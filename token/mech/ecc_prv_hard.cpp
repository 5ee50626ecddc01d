// ECDSA classes over the card: curve and length checks on the host, the signature (and
// for the hash mechanisms the hash) on the card.
#include "token/mech/ecc_prv_hard.h"

#include <cstring>

#include "token/mech/alg_factory_hard.h"
#include "token/mech/card_private_key.h"

namespace qx {
namespace {

// DER object identifiers of the two curves the card keys use.
constexpr uint8_t kCurveP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// Both tables are matched only as a prefix of CKA_EC_PARAMS, over their full ten bytes.
constexpr uint8_t kCurveP192[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
// These are the only hash lengths that CKM_ECDSA accepts after truncation.
constexpr uint32_t kShortHash = 20;
constexpr uint32_t kLongHash = 32;  // the longest hash the card takes

}  // namespace

// key_ is replaced only after the type and curve checks pass. A failed Init leaves the earlier key
// and coordinate_ as they were.
CK_RV ECCPrvHard::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckCardPrivateKey(key, CKK_EC);
    if (rv != CKR_OK) return rv;
    rv = GetKeyParams(key);
    if (rv != CKR_OK) return rv;
    key_ = key;
    return CKR_OK;
}

CK_RV ECCPrvHard::GetKeyParams(const IObjPtr& key)
{
    ByteVector params;
    CK_RV rv = key->GetAttr<CKA_EC_PARAMS>(params);
    if (rv != CKR_OK) return rv;
    // Trailing bytes after a matching prefix are not checked. With P-256, coordinate_ is 32, so a
    // signature is 64 bytes.
    if (params.size() >= sizeof kCurveP256 && std::memcmp(params.data(), kCurveP256, sizeof kCurveP256) == 0)
        coordinate_ = 32;
    else if (params.size() >= sizeof kCurveP192 && std::memcmp(params.data(), kCurveP192, sizeof kCurveP192) == 0)
        coordinate_ = 24;
    else
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

// ECCECDSAPrvHardSign inherits these, so raw CKM_ECDSA signing is single-part only.
CK_RV ECCPrvHard::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV ECCPrvHard::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

CK_RV ECCPrvHard::InitAs(CK_MECHANISM_TYPE own, const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = ECCPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    // The key is stored and the mechanism is recorded even when it is not the leaf's own. The
    // caller still gets CKR_MECHANISM_INVALID.
    mech_ = mechanism->mechanism;
    return mech_ == own ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCPrvHard::CardSign(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    // The buffer must hold r and s at full coordinate size. For P-192 that is 2 × 24 = 48 bytes.
    CK_RV rv = CheckOutputBuffer(out, outLen, 2 * coordinate_, &proceed);
    if (!proceed) return rv;
    unsigned int fid = 0;
    // The key file id is narrowed to 16 bits for the card command.
    rv = key_->GetAttr<CKA_VENDOR_KEY_FID>(fid);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 2 * coordinate_;
    // The card is given the capacity in length. A card that reports more than that is treated as
    // failed, as is any card error.
    if (token_->ECCSign(static_cast<uint16_t>(fid), data, dataLen, out, &length, mech_) != CKR_OK ||
        length > 2 * coordinate_)
        return CKR_DEVICE_ERROR;
    *outLen = static_cast<uint32_t>(length);
    return CKR_OK;
}

CK_RV ECCECDSAPrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_ECDSA, mechanism, key);
}

CK_RV ECCECDSAPrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // Both in and outLen are required here, even for zero-length input.
    if (outLen == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    // A longer hash keeps its leftmost bits, as ECDSA truncates; the card then cuts it
    // to the curve order itself.
    if (inLen > kLongHash) inLen = kLongHash;
    if (inLen != kShortHash && inLen != kLongHash) return CKR_DATA_LEN_RANGE;
    return CardSign(in, inLen, out, outLen);
}

CK_RV ECCHashPrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The message is cleared before the checks, so a failed Init also discards earlier Update
    // data.
    message_.clear();
    return InitAs(own_, mechanism, key);
}

CK_RV ECCHashPrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    message_.insert(message_.end(), in, in + inLen);
    return CKR_OK;
}

// Do sends its own input and ignores anything gathered by Update.
CK_RV ECCHashPrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    return CardSign(in, inLen, out, outLen);
}

CK_RV ECCHashPrvHardSign::Final(uint8_t* out, uint32_t* outLen)
{
    // The gathered message is kept after signing; only Init clears it.
    return CardSign(message_.data(), static_cast<uint32_t>(message_.size()), out, outLen);
}

QX_REGISTER_HARD_ALG(CKM_ECDSA, ECCECDSAPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_ECDSA_SHA1, ECCECDSASHA1PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_ECDSA_SHA256, ECCECDSASHA256PrvHardSign);

}  // namespace qx
