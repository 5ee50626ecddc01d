// RSA hash-and-sign with a card key, on the card's hash when it lists the mechanism,
// else on the host's digest with the card's private-key operation.
#include "token/mech/rsa_hash_prv_hard.h"

#include <cstring>

#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/rsa_padding.h"
#include "token/mech/alg_factory_hard.h"

namespace qx {
namespace {

// `k_` counts modulus bytes, and the base Init admits only multiples of 64. This bound therefore
// rejects exactly the smallest key size.
constexpr uint32_t kSmallestSha512Modulus = 64;  // a 512-bit key cannot hold its DigestInfo
// Room for a DER prefix of up to 19 bytes followed by the largest digest, the 64 bytes that the
// hash buffer in SignOnHost also holds.
constexpr size_t kMaxDigestInfo = 19 + 64;

}  // namespace

CK_RV RSAHashPrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The base Init checks the key and sets `k_` and `modBits_`, which the checks below rely on.
    CK_RV rv = RSAPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != mech_) return CKR_MECHANISM_INVALID;
    if (mech_ == CKM_SHA512_RSA_PKCS && k_ <= kSmallestSha512Modulus) return CKR_ARGUMENTS_BAD;
    // PSS leaves need parameters whose hash and MGF match the leaf exactly. PKCS#1 v1.5 leaves
    // ignore `pParameter` and keep `sLen_` at 0.
    if (mgf_ != 0) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
            return CKR_MECHANISM_INVALID;
        CK_RSA_PKCS_PSS_PARAMS params;
        std::memcpy(&params, mechanism->pParameter, sizeof params);
        if (params.hashAlg != hashMech_ || params.mgf != mgf_) return CKR_MECHANISM_INVALID;
        sLen_ = params.sLen;
    }
    // Decided once: data collected for the card's hash cannot move to the host's.
    cardHashes_ = token_->IsHardwareSupportAlg(mech_);
    // The digest is started on both paths. The card path never feeds it, because its data goes
    // into `message_` instead.
    return digest_.Start(hashMech_);
}

CK_RV RSAHashPrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    if (cardHashes_) {
        // The card receives the whole message in one RSASign call, so every chunk is kept in
        // memory until Final or Do.
        message_.insert(message_.end(), in, in + inLen);
        return CKR_OK;
    }
    // On the host path each chunk is hashed at once.
    if (!digest_.Ready()) return CKR_ARGUMENTS_BAD;
    return digest_.Update(in, inLen);
}

CK_RV RSAHashPrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    return Sign(in, inLen, out, outLen);
}

CK_RV RSAHashPrvHardSign::Final(uint8_t* out, uint32_t* outLen) { return Sign(nullptr, 0, out, outLen); }

CK_RV RSAHashPrvHardSign::Sign(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    // When CheckOutputBuffer clears `proceed`, its code is returned as is and no card command is
    // sent.
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    uint16_t fid = 0;
    rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    if (!cardHashes_) return SignOnHost(fid, in, inLen, out, outLen);
    // Data given to Do is appended after anything collected by earlier Update calls.
    if (inLen > 0) message_.insert(message_.end(), in, in + inLen);
    CK_ULONG length = k_;
    // For v1.5 leaves `sLen_` is 0, so PssSaltLength yields -2, which is passed converted to
    // CK_ULONG.
    const CK_ULONG salt = static_cast<CK_ULONG>(PssSaltLength(sLen_));
    // A reply longer than the modulus is treated as a device failure, and `outLen` is left
    // unchanged.
    if (token_->RSASign(fid, message_.data(), message_.size(), out, &length, mech_, salt) != CKR_OK || length > k_)
        return CKR_DEVICE_ERROR;
    *outLen = static_cast<uint32_t>(length);
    return CKR_OK;
}

CK_RV RSAHashPrvHardSign::SignOnHost(uint16_t fid, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // In FIPS mode only the card path can sign these mechanisms.
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!digest_.Ready()) return CKR_ARGUMENTS_BAD;
    CK_RV rv = digest_.Update(in, inLen);
    if (rv != CKR_OK) return rv;
    uint8_t hash[64];
    const uint32_t hLen = digest_.Length();
    rv = digest_.Final(hash);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> block(k_);
    // PKCS#1 v1.5 pads prefix‖hash as a type-1 block of `k_` bytes. PSS encodes the hash over
    // `modBits_` with the leaf's MGF hash instead.
    if (mgf_ == 0) {
        const DigestInfoPrefix* prefix = DigestInfoPrefixOf(hashMech_);
        if (prefix == nullptr) return CKR_GENERAL_ERROR;
        uint8_t info[kMaxDigestInfo];
        std::memcpy(info, prefix->der, prefix->len);
        std::memcpy(info + prefix->len, hash, hLen);
        if (RSA_padding_add_PKCS1_before_sign(block.data(), static_cast<int>(k_), info,
                                              static_cast<int>(prefix->len + hLen)) != CKR_OK)
            return CKR_GENERAL_ERROR;
    } else if (PssEncode(modBits_, hash, hashMech_, MgfHash(mgf_), block.data(), k_, PssSaltLength(sLen_)) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    uint32_t length = k_;
    // The padded block is passed to the card's raw private-key operation with salt 0.
    rv = RawCipher(fid, 0, block.data(), k_, out, &length);
    if (rv == CKR_OK) *outLen = length;
    return rv;
}

// Each leaf is registered under its own mechanism, the value its Init checks again.
QX_REGISTER_HARD_ALG(CKM_MD2_RSA_PKCS, RSAMD2PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_MD5_RSA_PKCS, RSAMD5PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA1_RSA_PKCS, RSASHA1PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA224_RSA_PKCS, RSASHA224PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA256_RSA_PKCS, RSASHA256PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA384_RSA_PKCS, RSASHA384PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA512_RSA_PKCS, RSASHA512PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA1_RSA_PKCS_PSS, RSASHA1PSSPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA224_RSA_PKCS_PSS, RSASHA224PSSPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA256_RSA_PKCS_PSS, RSASHA256PSSPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA384_RSA_PKCS_PSS, RSASHA384PSSPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA512_RSA_PKCS_PSS, RSASHA512PSSPrvHardSign);

}  // namespace qx
