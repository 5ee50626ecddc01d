// ECDSA algorithm classes: key loading from CKA_EC_PARAMS, CKA_VALUE and CKA_EC_POINT,
// the output-length convention, hashing, and registration.
#include "common/algs/pk/ecc_alg.h"

#include "common/algs/alg_factory.h"
#include "common/objects/ec_point.h"

namespace qx {
namespace {

// This caps the byte length of a loaded private scalar, and of a public point after ParseEcPoint.
constexpr uint32_t kEcValueMax = 256;

// Names the public points that key objects keep once loaded.
const char kLoadedPublicPoint = 0;

// The caller picks the return code for a wrong class or key type: private-key loading passes
// CKR_GENERAL_ERROR and public-key loading passes CKR_ARGUMENTS_BAD. Attribute read failures are
// passed through unchanged.
CK_RV ReadKind(const IObj& key, CK_OBJECT_CLASS cls, CK_RV mismatch)
{
    unsigned int value = 0;
    CK_RV rv = key.GetAttr<CKA_CLASS>(value);
    if (rv != CKR_OK) return rv;
    if (value != cls) return mismatch;
    rv = key.GetAttr<CKA_KEY_TYPE>(value);
    if (rv != CKR_OK) return rv;
    return value == CKK_EC ? CKR_OK : mismatch;
}

// The curve comes from CKA_EC_PARAMS. On success both the key and its coordinate size are handed
// back; on failure neither output is touched.
CK_RV MakeKey(const IObj& key, std::unique_ptr<EcKey>* out, uint32_t* bs)
{
    const EcCurve* curve = nullptr;
    CK_RV rv = ReadCurve(key, &curve);
    if (rv != CKR_OK) return rv;
    auto made = std::make_unique<EcKey>(*curve);
    if (!made->Valid()) return CKR_HOST_MEMORY;
    *bs = made->BlockSize();
    *out = std::move(made);
    return CKR_OK;
}

}  // namespace

CK_RV ReadCurve(const IObj& key, const EcCurve** curve)
{
    ByteVector params;
    CK_RV rv = key.GetAttr<CKA_EC_PARAMS>(params);
    if (rv != CKR_OK) return rv;
    *curve = FindCurve(params.data(), params.size());
    return *curve != nullptr ? CKR_OK : CKR_ARGUMENTS_BAD;
}

// Only session private keys are accepted, and an object with CKA_TOKEN set is refused.
CK_RV ECCPrvSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    CK_RV rv = ReadKind(*key, CKO_PRIVATE_KEY, CKR_GENERAL_ERROR);
    if (rv != CKR_OK) return rv;
    unsigned char onToken = 0;
    rv = key->GetAttr<CKA_TOKEN>(onToken);
    if (rv != CKR_OK) return rv;
    if (onToken != 0) return CKR_GENERAL_ERROR;
    return GetKeyParams(key);
}

// key_ and bs_ are replaced before CKA_VALUE is read. If the scalar is then refused, key_ holds a
// key with no private part, and signing with it fails in ecdsa_do_sign.
CK_RV ECCPrvSoft::GetKeyParams(const IObjPtr& key)
{
    CK_RV rv = MakeKey(*key, &key_, &bs_);
    if (rv != CKR_OK) return rv;
    ByteVector d;
    if (key->GetAttr<CKA_VALUE>(d) != CKR_OK || d.size() > kEcValueMax) return CKR_GENERAL_ERROR;
    // A scalar outside 1..n-1 is no private key.
    return key_->SetPrivate(d.data(), d.size()) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV ECCPrvSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV ECCPrvSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV ECCPrvSoft::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

// capacity is read before *sigLen is overwritten with the needed size, 2*bs_ (64 on P-256). A null
// sig is a size query: it returns CKR_OK with proceed false. The caller signs only when proceed
// comes back true.
CK_RV ECCPrvSoft::SignatureBuffer(const uint8_t* sig, uint32_t* sigLen, bool* proceed) const
{
    *proceed = false;
    if (sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    const uint32_t capacity = *sigLen;
    *sigLen = 2 * bs_;
    if (sig == nullptr) return CKR_OK;
    if (capacity < 2 * bs_) return QXR_BUFFER_TOO_SMALL;
    *proceed = true;
    return CKR_OK;
}

// ECDSA_sign writes fixed-width r||s, so written equals 2*bs_ on success.
CK_RV ECCPrvSoft::SignDigest(const uint8_t* digest, uint32_t len, uint8_t* sig, uint32_t* sigLen) const
{
    if (!key_) return CKR_GENERAL_ERROR;
    unsigned written = 0;
    if (ECDSA_sign(digest, len, sig, &written, *key_) != 1) return CKR_GENERAL_ERROR;
    *sigLen = written;
    return CKR_OK;
}

// A public key may be on the token or in the session; only its class and key type are checked.
CK_RV AlgECCPubSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    CK_RV rv = ReadKind(*key, CKO_PUBLIC_KEY, CKR_ARGUMENTS_BAD);
    if (rv != CKR_OK) return rv;
    return GetKeyParams(key);
}

CK_RV AlgECCPubSoft::GetKeyParams(const IObjPtr& key)
{
    // The point loaded for an earlier operation with unchanged attributes.
    uint64_t stamp = 0;
    // The cache entry is found by the address of kLoadedPublicPoint. The stamp from this lookup is
    // later handed back to KeepBuilt.
    if (auto kept = std::static_pointer_cast<const EcKey>(key->GetBuilt(&kLoadedPublicPoint, &stamp))) {
        key_ = std::move(kept);
        bs_ = key_->BlockSize();
        return CKR_OK;
    }
    // Dropping the previous key first means a failed load cannot leave a key from an earlier Init
    // in use.
    key_.reset();
    std::unique_ptr<EcKey> made;
    CK_RV rv = MakeKey(*key, &made, &bs_);
    if (rv != CKR_OK) return rv;
    ByteVector stored;
    rv = key->GetAttr<CKA_EC_POINT>(stored);
    if (rv != CKR_OK) return rv;
    ByteVector point;
    if (!ParseEcPoint(stored.data(), stored.size(), &point)) return CKR_GENERAL_ERROR;
    if (point.size() > kEcValueMax) return QXR_BUFFER_TOO_SMALL;
    // SetPublic accepts only exactly 2*bs_ bytes, so a parsed point of any other length fails
    // here.
    if (!made->SetPublic(point.data(), point.size())) return CKR_GENERAL_ERROR;
    key_ = std::move(made);
    // The key is cached only after it loads completely.
    key->KeepBuilt(&kLoadedPublicPoint, key_, stamp);
    return CKR_OK;
}

CK_RV AlgECCPubSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV AlgECCPubSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV AlgECCPubSoft::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

// A result of 0 from ECDSA_verify covers a wrong signature and also a signature of the wrong
// length. Any other non-1 value is reported as a general error.
CK_RV AlgECCPubSoft::VerifyDigest(const uint8_t* digest, uint32_t len, const uint8_t* sig, const uint32_t* sigLen) const
{
    if (sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!key_) return CKR_GENERAL_ERROR;
    switch (ECDSA_verify(digest, len, sig, *sigLen, *key_)) {
        case 1:
            return CKR_OK;
        case 0:
            return CKR_SIGNATURE_INVALID;
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV ECCECDSAPrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = ECCPrvSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    // The mechanism pointer is known to be non-null here, because the base Init returns first on
    // null.
    return mechanism->mechanism == CKM_ECDSA ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The checks run in order: outLen, then the input length (1..kEcdsaMaxRawInput), then the input
// pointer. The input is signed as the digest itself, with no hashing.
CK_RV ECCECDSAPrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen > kEcdsaMaxRawInput) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    CK_RV rv = SignatureBuffer(out, outLen, &proceed);
    if (!proceed) return rv;
    return SignDigest(in, inLen, out, outLen);
}

CK_RV ECCECDSAHashPrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = ECCPrvSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != mech_) return CKR_MECHANISM_INVALID;
    return digest_.Start(hashMech_);
}

// The buffer is checked before hashing, so a size query or a short buffer consumes no data. Final
// repeats the same check with the same result.
CK_RV ECCECDSAHashPrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    CK_RV rv = SignatureBuffer(out, outLen, &proceed);
    if (!proceed) return rv;
    rv = digest_.Update(in, inLen);
    if (rv != CKR_OK) return rv;
    return Final(out, outLen);
}

// The output arguments are ignored, since no output comes until Final.
CK_RV ECCECDSAHashPrvSoftSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    return digest_.Update(in, inLen);
}

// A size query or a short buffer returns before digest_.Final, so the hash state survives for a
// retry. The 64-byte array holds either supported digest, and Length gives how many bytes are
// used.
CK_RV ECCECDSAHashPrvSoftSign::Final(uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    CK_RV rv = SignatureBuffer(out, outLen, &proceed);
    if (!proceed) return rv;
    uint8_t digest[64];
    rv = digest_.Final(digest);
    if (rv != CKR_OK) return rv;
    return SignDigest(digest, digest_.Length(), out, outLen);
}

CK_RV ECCECDSAPubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgECCPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_ECDSA ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCECDSAPubSoftVerify::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // A null input is accepted only with zero length. Here out and outLen carry the signature and
    // its length rather than an output buffer.
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    return VerifyDigest(in, inLen, out, outLen);
}

CK_RV ECCECDSAHashPubSoftVerify::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgECCPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != mech_) return CKR_MECHANISM_INVALID;
    return digest_.Start(hashMech_);
}

// The message is hashed, then Final verifies the signature passed in out and outLen.
CK_RV ECCECDSAHashPubSoftVerify::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    CK_RV rv = digest_.Update(in, inLen);
    if (rv != CKR_OK) return rv;
    return Final(out, outLen);
}

CK_RV ECCECDSAHashPubSoftVerify::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    return digest_.Update(in, inLen);
}

// The signature to verify is read from out and *outLen; nothing is written.
CK_RV ECCECDSAHashPubSoftVerify::Final(uint8_t* out, uint32_t* outLen)
{
    uint8_t digest[64];
    CK_RV rv = digest_.Final(digest);
    if (rv != CKR_OK) return rv;
    return VerifyDigest(digest, digest_.Length(), out, outLen);
}

// Each of the three mechanisms is registered twice, once with a signing class and once with a
// verifying class.
QX_SOFT_ALG_CREATOR(ECCECDSAPrvSoftSign)
QX_SOFT_ALG_CREATOR(ECCECDSASHA1PrvSoftSign)
QX_SOFT_ALG_CREATOR(ECCECDSASHA256PrvSoftSign)
QX_SOFT_ALG_CREATOR(ECCECDSAPubSoftVerify)
QX_SOFT_ALG_CREATOR(ECCECDSASHA1PubSoftVerify)
QX_SOFT_ALG_CREATOR(ECCECDSASHA256PubSoftVerify)
QX_REGISTER_SOFT_ALG(CKM_ECDSA, ECCECDSAPrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_ECDSA_SHA1, ECCECDSASHA1PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_ECDSA_SHA256, ECCECDSASHA256PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_ECDSA, ECCECDSAPubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_ECDSA_SHA1, ECCECDSASHA1PubSoftVerify);
QX_REGISTER_SOFT_ALG(CKM_ECDSA_SHA256, ECCECDSASHA256PubSoftVerify);

}  // namespace qx
