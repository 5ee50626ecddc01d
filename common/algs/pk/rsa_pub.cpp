// Public-key RSA base and the three encryption classes, registered with the software
// registry at load time.
#include "common/algs/pk/rsa_pub.h"

#include <cstring>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/rsa_padding.h"

namespace qx {

// Checks only the key: class must be CKO_PUBLIC_KEY and type CKK_RSA, or CKR_GENERAL_ERROR. A
// failed attribute read passes its own code through. The mechanism itself is left to the leaves,
// which call this first.
CK_RV AlgRSAPubSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    unsigned int value = 0;
    CK_RV rv = key->GetAttr<CKA_CLASS>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKO_PUBLIC_KEY) return CKR_GENERAL_ERROR;
    rv = key->GetAttr<CKA_KEY_TYPE>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKK_RSA) return CKR_GENERAL_ERROR;
    return GetKeyParams(key);
}

namespace {

// Names the public keys loaded from N and E that key objects keep.
const char kLoadedPublicKey = 0;

}  // namespace

// The address of kLoadedPublicKey, not its value, names the cached entry. GetBuilt fills stamp
// before the attributes are read, and the same stamp goes back to KeepBuilt, so the cache entry is
// tied to that lookup.
CK_RV AlgRSAPubSoft::GetKeyParams(const IObjPtr& key)
{
    // The key loaded for an earlier operation with unchanged attributes.
    uint64_t stamp = 0;
    if (auto kept = std::static_pointer_cast<const RsaKey>(key->GetBuilt(&kLoadedPublicKey, &stamp))) {
        // The cached RsaKey is copied into rsa_, and modBits_ is recomputed on this path as well
        // as after SetPublic, so both paths leave the same state.
        rsa_ = *kept;
        modBits_ = static_cast<int>(rsa_.Bits());
        return CKR_OK;
    }
    ByteVector n, e;
    CK_RV rv = key->GetAttr<CKA_MODULUS>(n);
    if (rv != CKR_OK) return rv;
    rv = key->GetAttr<CKA_PUBLIC_EXPONENT>(e);
    if (rv != CKR_OK) return rv;
    rv = rsa_.SetPublic(n, e);
    if (rv != CKR_OK) return rv;
    modBits_ = static_cast<int>(rsa_.Bits());
    // Stores a const shared copy, so a later operation on the same key object can skip reading N
    // and E and calling SetPublic.
    key->KeepBuilt(&kLoadedPublicKey, std::make_shared<const RsaKey>(rsa_), stamp);
    return CKR_OK;
}

// The base handles no data. Each leaf supplies its own Do, and Update and Final stay unsupported
// for single-part leaves.
CK_RV AlgRSAPubSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV AlgRSAPubSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV AlgRSAPubSoft::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

bool AlgRSAPubSoft::PublicOp(const uint8_t* in, uint8_t* out)
{
    // Short-circuits in order: an unloaded key (length 0), then input not below N, then a library
    // failure, each giving false.
    return rsa_.Len() != 0 && rsa_.BelowModulus(in, rsa_.Len()) && rsa_.Public(in, out) == 0;
}

CK_RV RSAPKCSPubSoftEncrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAPKCSPubSoftEncrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    const uint64_t k = rsa_.Len();
    // Each block spends 11 bytes on padding, so chunk = k - 11 must stay positive.
    if (k < kRsaMinModulusBytes) return CKR_GENERAL_ERROR;
    const uint64_t chunk = k - 11;
    // Example: k = 256 gives chunk 245. inLen 500 gives (500 + 244) / 245 = 3 blocks and 768 bytes
    // out. inLen 0 still gives one block holding the padded empty message.
    const uint64_t blocks = inLen == 0 ? 1 : (inLen + chunk - 1) / chunk;
    const uint64_t required = k * blocks;
    // Computed in 64 bits so many blocks cannot wrap, then rejected if the total would not fit the
    // 32-bit *outLen.
    if (required > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    // *outLen is written before the buffer checks, so both a size query and a too-small buffer
    // tell the caller the length it needs.
    const uint32_t capacity = *outLen;
    *outLen = static_cast<uint32_t>(required);
    if (in == nullptr || out == nullptr) return CKR_OK;
    if (capacity < required) return QXR_BUFFER_TOO_SMALL;
    std::vector<uint8_t> block(k);
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint64_t off = i * chunk;
        // The last chunk may be short: for inLen 500 and chunk 245, block 2 starts at 490 and
        // takes 10 bytes.
        const uint64_t len = inLen - off < chunk ? inLen - off : chunk;
        if (RSA_padding_add_PKCS1_before_encrypt(block.data(), static_cast<int>(k), in + off, static_cast<int>(len)) !=
                CKR_OK ||
            rsa_.Public(block.data(), out + i * k) != 0)
            return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV RSAX509PubSoftEncrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX509PubSoftEncrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    // Raw encryption always outputs exactly k bytes, whatever inLen is.
    const size_t k = rsa_.Len();
    const uint32_t capacity = *outLen;
    *outLen = static_cast<uint32_t>(k);
    if (in == nullptr || out == nullptr) return CKR_OK;
    if (inLen > k) return CKR_DATA_LEN_RANGE;
    if (capacity < k) return QXR_BUFFER_TOO_SMALL;
    std::vector<uint8_t> block(k, 0);
    // Input is right-aligned in a zeroed k-byte block. Example: inLen 3 with k 256 fills bytes 253
    // to 255 and leaves 0 to 252 zero.
    std::memcpy(block.data() + k - inLen, in, inLen);
    // A left-padded value can still be at or above N when inLen equals k; that case is refused as
    // CKR_DATA_INVALID rather than reduced mod N.
    if (!rsa_.BelowModulus(block.data(), k)) return CKR_DATA_INVALID;
    return rsa_.Public(block.data(), out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV RSAOAEPPubSoftEncrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // Reset before anything can fail, so a rejected Init never leaves an earlier hash, MGF or
    // label in place.
    hashAlg_ = 0;
    mgf_ = 0;
    labelLen_ = 0;
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    // The parameter block must be exactly the size of CK_RSA_PKCS_OAEP_PARAMS before it is copied.
    if (mechanism->mechanism != CKM_RSA_PKCS_OAEP || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_OAEP_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    const bool noLabel = params.pSourceData == nullptr && params.ulSourceDataLen == 0;
    // Source 0 with no label is what common clients send for the empty label.
    if (!(params.source == CKZ_DATA_SPECIFIED || (params.source == 0 && noLabel)) || MgfHash(params.mgf) == 0)
        return CKR_MECHANISM_INVALID;
    // A label longer than kLabelMax would overflow label_. A null label with a non-zero length is
    // also refused.
    if (params.ulSourceDataLen > kLabelMax || (params.pSourceData == nullptr && params.ulSourceDataLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    hashAlg_ = params.hashAlg;
    mgf_ = params.mgf;
    // The label is copied into the object, so the caller's parameter buffer need not outlive Init.
    if (params.pSourceData != nullptr && params.ulSourceDataLen > 0) {
        std::memcpy(label_, params.pSourceData, params.ulSourceDataLen);
        labelLen_ = params.ulSourceDataLen;
    }
    return CKR_OK;
}

CK_RV RSAOAEPPubSoftEncrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    const uint32_t capacity = *outLen;
    *outLen = static_cast<uint32_t>(k);
    if (in == nullptr || out == nullptr) return CKR_OK;
    if (inLen > k) return CKR_DATA_LEN_RANGE;
    if (capacity < k) return QXR_BUFFER_TOO_SMALL;
    std::vector<uint8_t> em(k);
    CK_RV rv = RSA_padding_add_PKCS1_OAEP(em.data(), k, in, inLen, label_, labelLen_);
    if (rv != CKR_OK) return rv;
    return rsa_.Public(em.data(), out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV RSAOAEPPubSoftEncrypt::MGF1(CK_MECHANISM_TYPE hash, unsigned char* mask, size_t maskLen,
                                  const unsigned char* seed, size_t seedLen)
{
    // The qx:: qualifier selects the namespace-level PKCS1_MGF1. The unqualified name would find
    // the class's own PKCS1_MGF1, which calls back into this MGF1.
    return qx::PKCS1_MGF1(hash, mask, maskLen, seed, seedLen);
}

CK_RV RSAOAEPPubSoftEncrypt::RSA_padding_add_PKCS1_OAEP(unsigned char* to, size_t tlen, const unsigned char* from,
                                                        size_t flen, const unsigned char* label, size_t labelLen) const
{
    // The MGF digest comes from mgf_ through MgfHash, so it may differ from hashAlg_, the digest
    // used for the label hash.
    return OaepEncode(hashAlg_, MgfHash(mgf_), to, tlen, from, flen, label, labelLen);
}

// CKM_RSA_PKCS is registered here for encryption and again in rsa_verify.cpp for verify and
// verify-recover; each of those classes reports a different GetFunc.
QX_SOFT_ALG_CREATOR(RSAPKCSPubSoftEncrypt)
QX_SOFT_ALG_CREATOR(RSAX509PubSoftEncrypt)
QX_SOFT_ALG_CREATOR(RSAOAEPPubSoftEncrypt)
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, RSAPKCSPubSoftEncrypt);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, RSAX509PubSoftEncrypt);
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS_OAEP, RSAOAEPPubSoftEncrypt);

}  // namespace qx
