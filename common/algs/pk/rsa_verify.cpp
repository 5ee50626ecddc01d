// RSA signature verification classes. Signature blocks are decoded strictly: PKCS#1 v1.5
// needs at least 8 FF filler bytes, X9.31 accepts the block in y or in N - y.
#include "common/algs/pk/rsa_verify.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/rsa_padding.h"

namespace qx {
namespace {

// Length of a SHA-1 digest. FinishAndVerify appends kX931Sha1Id after it to form the 21-byte block
// content checked by VerifyBlock.
constexpr uint32_t kSha1Len = 20;
constexpr uint8_t kX931Sha1Id = 0x33;

// Checks the mechanism before the key and answers a mismatch or null mechanism with
// CKR_ARGUMENTS_BAD. The qualified call bypasses virtual dispatch, so the leaf's own Init is not
// re-entered.
CK_RV InitChecked(AlgRSAPubSoft* self, const CK_MECHANISM* mechanism, const IObjPtr& key, CK_MECHANISM_TYPE own)
{
    if (mechanism == nullptr || mechanism->mechanism != own) return CKR_ARGUMENTS_BAD;
    return self->AlgRSAPubSoft::Init(mechanism, key);
}

CK_RV InitThenMechanism(AlgRSAPubSoft* self, const CK_MECHANISM* mechanism, const IObjPtr& key, CK_MECHANISM_TYPE own)
{
    CK_RV rv = self->AlgRSAPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == own ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The PSS salt length as a sentinel-free value: 0 means any salt, a length beyond the
// block can never verify.
long PssSaltArg(CK_ULONG sLen, size_t k)
{
    if (sLen == 0) return -2;
    // Example: k = 256 and sLen 300 give -3, while sLen 20 passes through as 20.
    if (sLen > k) return -3;
    return static_cast<long>(sLen);
}

}  // namespace

CK_RV RSAPKCSPubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitChecked(this, mechanism, key, CKM_RSA_PKCS);
}

// Raw PKCS#1 v1.5 check. sig is read but never written, and *sigLen must equal k exactly.
CK_RV RSAPKCSPubSoftVerify::Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    if (sigLen == nullptr || sig == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (*sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> y(k);
    size_t off = 0;
    size_t len = 0;
    // Empty data may come as a null pointer, which memcmp must never see.
    if (!PublicOp(sig, y.data()) || !DecodeSignatureBlock(y.data(), k, &off, &len) || len != dataLen ||
        (len != 0 && std::memcmp(y.data() + off, data, len) != 0))
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

CK_RV RSAX509PubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitThenMechanism(this, mechanism, key, CKM_RSA_X_509);
}

// Compares the recovered value and data as numbers, ignoring leading zero bytes on both sides.
CK_RV RSAX509PubSoftVerify::Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    if (sigLen == nullptr || sig == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (*sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> y(k);
    if (!PublicOp(sig, y.data())) return CKR_SIGNATURE_INVALID;
    size_t yi = 0;
    while (yi < k && y[yi] == 0) ++yi;
    size_t di = 0;
    while (di < dataLen && data[di] == 0) ++di;
    // A different count of significant bytes is reported as CKR_DATA_LEN_RANGE rather than
    // CKR_SIGNATURE_INVALID.
    if (k - yi != dataLen - di) return CKR_DATA_LEN_RANGE;
    // Nothing left to compare when both are all zeros (data may then be null).
    if (k == yi) return CKR_OK;
    return std::memcmp(y.data() + yi, data + di, k - yi) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV RSAX931PubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitChecked(this, mechanism, key, CKM_RSA_X9_31);
}

CK_RV RSAX931PubSoftVerify::Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    return VerifyBlock(data, dataLen, sig, sigLen);
}

// data is checked before its length and the signature after. dataLen must lie between 1 and k - 2.
CK_RV RSAX931PubSoftVerify::VerifyBlock(const uint8_t* data, uint32_t dataLen, const uint8_t* sig,
                                        const uint32_t* sigLen)
{
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (dataLen == 0 || dataLen > k - 2) return CKR_DATA_LEN_RANGE;
    if (sig == nullptr || sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (*sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> y(k);
    if (!PublicOp(sig, y.data())) return CKR_SIGNATURE_INVALID;
    std::vector<uint8_t> recovered(k);
    // Decodes a candidate block into recovered and accepts it only if the decoded content has
    // dataLen bytes equal to data.
    auto matches = [&](const uint8_t* block) {
        int len = 0;
        return RSA_padding_check_X931(recovered.data(), &len, block, static_cast<int>(k)) == CKR_OK &&
               static_cast<uint32_t>(len) == dataLen && std::memcmp(recovered.data(), data, dataLen) == 0;
    };
    // The direct form is tried first; the N - y form is computed only when this fails.
    if (matches(y.data())) return CKR_OK;
    // Standard signers publish min(s, N - s); for the larger one the block is N - y.
    BIGNUM* Y = BN_bin2bn(y.data(), static_cast<int>(k), nullptr);
    BIGNUM* NY = BN_new();
    // BN_is_negative refuses y above N. BN_bn2binpad left-pads N - y back to k bytes, overwriting
    // y for the second match.
    bool ok = Y != nullptr && NY != nullptr && BN_sub(NY, rsa_.Modulus(), Y) == 1 && !BN_is_negative(NY) &&
              BN_bn2binpad(NY, y.data(), static_cast<int>(k)) == static_cast<int>(k);
    // Both are freed on every path, including when an allocation failed, since BN_free accepts
    // null.
    BN_free(Y);
    BN_free(NY);
    return ok && matches(y.data()) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV RSAX931Sha1PubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = InitChecked(this, mechanism, key, CKM_SHA1_RSA_X9_31);
    if (rv != CKR_OK) return rv;
    // Starts SHA-1 only after the key and mechanism pass. digest_ then holds the running hash from
    // Update to Final.
    return digest_.Start(CKM_SHA_1);
}

CK_RV RSAX931Sha1PubSoftVerify::Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    // Single-part use refuses empty data, then runs the same Update and Final path as multi-part
    // use.
    if (data == nullptr || dataLen == 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv = Update(data, dataLen, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    return FinishAndVerify(sig, sigLen);
}

CK_RV RSAX931Sha1PubSoftVerify::Update(const uint8_t* data, uint32_t dataLen, uint8_t*, uint32_t*)
{
    // When digest_ reports it is not ready, data is refused with CKR_GENERAL_ERROR rather than
    // hashed.
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    return digest_.Update(data, dataLen);
}

CK_RV RSAX931Sha1PubSoftVerify::Final(uint8_t* sig, uint32_t* sigLen) { return FinishAndVerify(sig, sigLen); }

CK_RV RSAX931Sha1PubSoftVerify::FinishAndVerify(const uint8_t* sig, const uint32_t* sigLen)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    uint8_t block[kSha1Len + 1];
    CK_RV rv = digest_.Final(block);
    if (rv != CKR_OK) return rv;
    // The block is the 20-byte digest followed by kX931Sha1Id, and VerifyBlock compares it with
    // what the padding check recovers.
    block[kSha1Len] = kX931Sha1Id;
    return VerifyBlock(block, sizeof(block), sig, sigLen);
}

CK_RV RSAPSSPubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // Cleared first, so a rejected Init leaves no earlier parameters behind.
    hashAlg_ = 0;
    mgf_ = 0;
    sLen_ = 0;
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != CKM_RSA_PKCS_PSS || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    // Only the MGF is checked here. hashAlg_ is checked through HashLength in Do, and sLen_ is
    // kept raw until PssSaltArg maps it.
    if (MgfHash(params.mgf) == 0) return CKR_MECHANISM_INVALID;
    hashAlg_ = params.hashAlg;
    mgf_ = params.mgf;
    sLen_ = params.sLen;
    return CKR_OK;
}

CK_RV RSAPSSPubSoftVerify::Do(const uint8_t* hash, uint32_t hashLen, uint8_t* sig, uint32_t* sigLen)
{
    // The caller passes a finished digest whose length must match hashAlg_, for example 32 bytes
    // for CKM_SHA256.
    if (hash == nullptr || hashLen != HashLength(hashAlg_)) return CKR_ARGUMENTS_BAD;
    if (sig == nullptr || sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (*sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> y(k);
    if (!PublicOp(sig, y.data())) return CKR_SIGNATURE_INVALID;
    const long sLen = PssSaltArg(sLen_, k);
    // The MGF digest comes from mgf_ and may differ from hashAlg_. Only a PssVerify result of 1 is
    // success.
    return PssVerify(rsa_.Bits(), hash, hashAlg_, MgfHash(mgf_), y.data(), k, sLen) == 1 ? CKR_OK
                                                                                         : CKR_SIGNATURE_INVALID;
}

int RSAPSSPubSoftVerify::RSA_verify_PKCS1_PSS_mgf1(int modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hash,
                                                   const unsigned char* EM, int emLen, int sLen)
{
    // Non-positive sizes give 0 before the casts to size_t could turn them into huge values. The
    // MGF uses the same digest as the message hash.
    if (modBits <= 0 || emLen <= 0) return 0;
    return PssVerify(static_cast<size_t>(modBits), mHash, hash, hash, EM, static_cast<size_t>(emLen), sLen);
}

CK_RV RSAPubHashVerifySoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // Each leaf's mechanism must match mech_, and the digest starts before any PSS parameters are
    // read.
    CK_RV rv = InitChecked(this, mechanism, key, mech_);
    if (rv != CKR_OK) return rv;
    rv = digest_.Start(hashMech_);
    if (rv != CKR_OK) return rv;
    // PKCS#1 v1.5 leaves take no parameters and are done here.
    if (pssMgf_ == 0) return CKR_OK;
    sLen_ = 0;
    pssMech_ = 0;
    if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    // A PSS leaf accepts only parameters naming its own digest and MGF, so Check can use hashMech_
    // for both.
    if (params.hashAlg != hashMech_ || params.mgf != pssMgf_) return CKR_MECHANISM_INVALID;
    sLen_ = params.sLen;
    // Set last, so pssMech_ is non-zero only after every parameter check has passed; Check uses it
    // to choose PSS.
    pssMech_ = mech_;
    return CKR_OK;
}

CK_RV RSAPubHashVerifySoft::Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    if (sigLen == nullptr || sig == nullptr) return CKR_ARGUMENTS_BAD;
    // The length is checked before any data is hashed.
    if (*sigLen != rsa_.Len()) return CKR_SIGNATURE_LEN_RANGE;
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    CK_RV rv = digest_.Update(data, dataLen);
    if (rv != CKR_OK) return rv;
    // 64 bytes holds the largest digest used by the leaves, SHA-512.
    uint8_t hash[64];
    rv = digest_.Final(hash);
    if (rv != CKR_OK) return rv;
    return Check(hash, sig);
}

CK_RV RSAPubHashVerifySoft::Update(const uint8_t* data, uint32_t dataLen, uint8_t*, uint32_t*)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    return digest_.Update(data, dataLen);
}

CK_RV RSAPubHashVerifySoft::Final(uint8_t* sig, uint32_t* sigLen)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    if (sigLen == nullptr || sig == nullptr) return CKR_ARGUMENTS_BAD;
    if (*sigLen != rsa_.Len()) return CKR_SIGNATURE_LEN_RANGE;
    uint8_t hash[64];
    CK_RV rv = digest_.Final(hash);
    if (rv != CKR_OK) return rv;
    return Check(hash, sig);
}

CK_RV RSAPubHashVerifySoft::Check(const uint8_t* hash, const uint8_t* sig)
{
    const size_t k = rsa_.Len();
    if (pssMech_ == 0) {
        std::vector<uint8_t> y(k), expected(k);
        // Builds the expected DigestInfo block for the digest and compares all k bytes with
        // CRYPTO_memcmp, instead of parsing the recovered block.
        return PublicOp(sig, y.data()) && EncodeDigestInfoBlock(hashMech_, hash, expected.data(), k) &&
                       CRYPTO_memcmp(y.data(), expected.data(), k) == 0
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
    std::vector<uint8_t> y(k);
    if (!PublicOp(sig, y.data())) return CKR_SIGNATURE_INVALID;
    // Same digest for message hash and MGF, as Init enforced; the raw sLen_ is mapped by
    // PssSaltArg.
    return PssVerify(rsa_.Bits(), hash, hashMech_, hashMech_, y.data(), k, PssSaltArg(sLen_, k)) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

CK_RV RSAPKCSPubSoftVerifyRecover::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitThenMechanism(this, mechanism, key, CKM_RSA_PKCS);
}

// sigLen is a value here, not a pointer; the recovered message goes to out.
CK_RV RSAPKCSPubSoftVerifyRecover::Do(const uint8_t* sig, uint32_t sigLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr || sig == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> y(k);
    size_t off = 0;
    size_t len = 0;
    if (!PublicOp(sig, y.data()) || !DecodeSignatureBlock(y.data(), k, &off, &len)) return CKR_SIGNATURE_INVALID;
    const uint32_t capacity = *outLen;
    *outLen = static_cast<uint32_t>(len);
    if (out == nullptr) return CKR_OK;
    if (capacity < len) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, y.data() + off, len);
    return CKR_OK;
}

// Every class gets a creator. CKM_RSA_PKCS is registered three times across this file and
// rsa_pub.cpp, for verify, verify-recover and encrypt, each class reporting its own GetFunc.
QX_SOFT_ALG_CREATOR(RSAPKCSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAX509PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAX931PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAX931Sha1PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAPSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAMD2PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAMD5PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA1PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA224PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA256PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA384PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA512PubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA1PSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA224PSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA256PSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA384PSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSASHA512PSSPubSoftVerify)
QX_SOFT_ALG_CREATOR(RSAPKCSPubSoftVerifyRecover)
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, RSAPKCSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, RSAX509PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_RSA_X9_31, RSAX931PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA1_RSA_X9_31, RSAX931Sha1PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS_PSS, RSAPSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_MD2_RSA_PKCS, RSAMD2PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_MD5_RSA_PKCS, RSAMD5PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA1_RSA_PKCS, RSASHA1PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA224_RSA_PKCS, RSASHA224PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA256_RSA_PKCS, RSASHA256PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA384_RSA_PKCS, RSASHA384PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA512_RSA_PKCS, RSASHA512PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA1_RSA_PKCS_PSS, RSASHA1PSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA224_RSA_PKCS_PSS, RSASHA224PSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA256_RSA_PKCS_PSS, RSASHA256PSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA384_RSA_PKCS_PSS, RSASHA384PSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_SHA512_RSA_PKCS_PSS, RSASHA512PSSPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, RSAPKCSPubSoftVerifyRecover);

}  // namespace qx
