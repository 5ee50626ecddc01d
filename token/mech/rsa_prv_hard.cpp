// RSA private-key classes over the card: length checks and padding on the host, the
// private-key operation on the card.
#include "token/mech/rsa_prv_hard.h"

#include <algorithm>
#include <cstring>

#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/rsa_padding.h"
#include "token/mech/alg_factory_hard.h"
#include "token/mech/card_private_key.h"

namespace qx {
namespace {

// Together with the cap below, this admits moduli of 64, 128, 192 or 256 bytes. For example, 128
// passes and 130 fails.
constexpr uint32_t kBlockUnit = 64;    // card key files hold moduli in 64-byte steps
constexpr uint32_t kMaxModulus = 256;  // and at most 2048 bits
// Longest OAEP label accepted, in bytes. A longer one is refused with CKR_MECHANISM_PARAM_INVALID.
constexpr size_t kMaxOaepLabel = 512;
// A type-1 block needs 11 bytes besides the data, so a 128-byte modulus signs at most 117 input
// bytes.
constexpr uint32_t kPkcs1Overhead = 11;
// X9.31 padding needs 2 bytes besides the data, so a 256-byte modulus takes up to 254 input bytes.
constexpr uint32_t kX931Overhead = 2;
constexpr uint32_t kSha1Length = 20;
constexpr uint8_t kX931Sha1Id = 0x33;

// Clears a work buffer that held decrypted or padded data.
void Wipe(std::vector<uint8_t>& buf) { std::fill(buf.begin(), buf.end(), uint8_t(0)); }

}  // namespace

// Zero maps to -2; any other value keeps only its low 32 bits, read as signed. For example, 20
// stays 20 and 0xFFFFFFFF becomes -1.
long PssSaltLength(CK_ULONG sLen)
{
    return sLen == 0 ? -2L : static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(sLen)));
}

CK_RV RSAPrvHard::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckCardPrivateKey(key, CKK_RSA);
    if (rv != CKR_OK) return rv;
    rv = GetKeyParams(key);
    if (rv != CKR_OK) return rv;
    key_ = key;
    if (k_ == 0 || k_ % kBlockUnit != 0 || k_ > kMaxModulus) return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

// Shared by the single-mechanism classes: the base checks, then the requested mechanism must equal
// the class's own.
CK_RV RSAPrvHard::InitAs(CK_MECHANISM_TYPE own, const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = RSAPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == own ? CKR_OK : CKR_MECHANISM_INVALID;
}

// `k_` is the stored byte length, leading zeros included, while `modBits_` counts from the first
// nonzero byte. For example, 128 bytes beginning 0x7F give 8*127+7 = 1023. A 129-byte modulus with
// a zero first byte gives 1024 bits, but `k_` of 129 fails the size check in Init.
CK_RV RSAPrvHard::GetKeyParams(const IObjPtr& key)
{
    ByteVector n;
    CK_RV rv = key->GetAttr<CKA_MODULUS>(n);
    if (rv != CKR_OK) return rv;
    k_ = static_cast<uint32_t>(n.size());
    modBits_ = 0;
    for (size_t i = 0; i < n.size(); ++i) {
        if (n[i] == 0) continue;
        uint32_t bits = 8;
        // This drops one bit per leading zero bit of the top nonzero byte. It ends because that
        // byte has a set bit.
        for (uint8_t top = n[i]; (top & 0x80) == 0; top <<= 1) --bits;
        modBits_ = static_cast<uint32_t>(8 * (n.size() - i - 1)) + bits;
        break;
    }
    return CKR_OK;
}

// The base classes are single-part only, and classes that hash in parts override these.
CK_RV RSAPrvHard::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV RSAPrvHard::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

CK_RV RSAPrvHard::KeyFile(uint16_t* fid) const
{
    unsigned int value = 0;
    CK_RV rv = key_->GetAttr<CKA_VENDOR_KEY_FID>(value);
    if (rv != CKR_OK) return rv;
    *fid = static_cast<uint16_t>(value);
    return CKR_OK;
}

CK_RV RSAPrvHard::RawCipher(uint16_t fid, CK_ULONG salt, const uint8_t* block, uint32_t blockLen, uint8_t* out,
                            uint32_t* outLen)
{
    // `*outLen` is the capacity on entry. It is updated only on success, and a reply longer than
    // the capacity counts as a device failure.
    CK_ULONG length = *outLen;
    if (token_->RSAPrvRawCipher(fid, salt, block, blockLen, out, &length) != CKR_OK || length > *outLen)
        return CKR_DEVICE_ERROR;
    *outLen = static_cast<uint32_t>(length);
    return CKR_OK;
}

CK_RV RSAPrvHard::DecryptBlock(uint16_t fid, const uint8_t* in, uint8_t* block)
{
    // The card may drop the leading zero bytes of the result; they are part of the
    // encoded block (an OAEP block begins with one, and its masked seed may too).
    std::vector<uint8_t> reply(k_);
    uint32_t length = k_;
    CK_RV rv = RawCipher(fid, 0, in, k_, reply.data(), &length);
    if (rv == CKR_OK) {
        // The reply is right-aligned with zeros in front. For example, with `k_` 128 a 127-byte
        // reply gets one leading zero.
        std::memset(block, 0, k_ - length);
        std::memcpy(block + (k_ - length), reply.data(), length);
    }
    // The reply is cleared on both success and failure.
    Wipe(reply);
    return rv;
}

CK_RV RSAPrvHard::SignBlock(const uint8_t* block, uint8_t* out, uint32_t* outLen)
{
    uint16_t fid = 0;
    CK_RV rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    // The block must be `k_` bytes. The card's result may be shorter and is returned as is.
    uint32_t length = k_;
    rv = RawCipher(fid, 0, block, k_, out, &length);
    if (rv == CKR_OK) *outLen = length;
    return rv;
}

// ---- PKCS#1 v1.5 ----

CK_RV RSAPKCSPrvHardDecrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_RSA_PKCS, mechanism, key);
}

CK_RV RSAPKCSPrvHardDecrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    // Input must be whole `k_`-byte blocks; for example, with `k_` 128 an input of 256 bytes is
    // two blocks. The length check comes before the null check.
    if (inLen == 0 || inLen % k_ != 0) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    // The capacity is judged against the input length, before any card command, so
    // that no answer depends on the padding of the blocks.
    bool proceed = false;
    // Each block yields fewer than `k_` bytes, so `inLen` is an upper bound for the whole output.
    CK_RV rv = CheckOutputBuffer(out, outLen, inLen, &proceed);
    if (!proceed) return rv;
    uint16_t fid = 0;
    rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> block(k_);
    // The host buffer holds every block's output, so `out` is written only after all blocks
    // decode.
    std::vector<uint8_t> plain(inLen);
    size_t written = 0;
    CK_RV result = CKR_OK;
    // Every block is deciphered and decoded even after a bad one, so neither the
    // code nor the time taken tells which block was malformed.
    for (uint32_t off = 0; off < inLen; off += k_) {
        rv = DecryptBlock(fid, in + off, block.data());
        if (rv == CKR_OK) {
            int len = static_cast<int>(k_);
            // `len` goes in as the room for one block and comes back as that block's message
            // length.
            rv = RSA_padding_strip_PKCS1_after_decrypt(plain.data() + written, len, block.data(), static_cast<int>(k_));
            if (rv == CKR_OK) written += static_cast<size_t>(len);
        }
        // Only the first failure is kept, while later blocks still run.
        if (result == CKR_OK) result = rv;
    }
    if (result == CKR_OK) {
        // Nothing is copied and `outLen` is unchanged unless every block succeeded.
        if (written > 0) std::memcpy(out, plain.data(), written);
        *outLen = static_cast<uint32_t>(written);
    }
    Wipe(block);
    Wipe(plain);
    return result;
}

CK_RV RSAPKCSPrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_RSA_PKCS, mechanism, key);
}

// The FIPS card signs only type-1 blocks whose DigestInfo it knows; it answers the rest
// itself, so this class does not look at the channel.
CK_RV RSAPKCSPrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    // For example, a 128-byte modulus takes 1 to 117 bytes.
    if (inLen == 0 || inLen > k_ - kPkcs1Overhead) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k_);
    rv = RSA_padding_add_PKCS1_before_sign(block.data(), static_cast<int>(k_), in, static_cast<int>(inLen));
    if (rv == CKR_OK) rv = SignBlock(block.data(), out, outLen);
    Wipe(block);
    return rv;
}

// ---- raw (X.509) ----

CK_RV RSAX509PrvHardDecrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_RSA_X_509, mechanism, key);
}

CK_RV RSAX509PrvHardDecrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (outLen == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    // Exactly one block is accepted, with no padding removed.
    if (inLen != k_) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    uint16_t fid = 0;
    rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> block(k_);
    rv = DecryptBlock(fid, in, block.data());
    if (rv == CKR_OK) {
        // The output is always `k_` bytes, because DecryptBlock restored any leading zeros.
        std::memcpy(out, block.data(), k_);
        *outLen = k_;
    }
    Wipe(block);
    return rv;
}

CK_RV RSAX509PrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_RSA_X_509, mechanism, key);
}

CK_RV RSAX509PrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen > k_) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k_, 0);
    // Shorter input is right-aligned after zeros. For example, 100 bytes under a 128-byte modulus
    // get 28 zeros in front.
    std::memcpy(block.data() + (k_ - inLen), in, inLen);
    rv = SignBlock(block.data(), out, outLen);
    Wipe(block);
    return rv;
}

// ---- X9.31 ----

CK_RV RSAX931PrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return InitAs(CKM_RSA_X9_31, mechanism, key);
}

CK_RV RSAX931PrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
    // A single byte up to `k_` - 2 bytes are accepted.
    if (inLen == 0 || inLen > k_ - kX931Overhead) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k_);
    if (RSA_padding_add_X931(block.data(), static_cast<int>(k_), in, static_cast<int>(inLen)) != CKR_OK)
        return CKR_GENERAL_ERROR;
    rv = SignBlock(block.data(), out, outLen);
    Wipe(block);
    return rv;
}

CK_RV RSAX931Sha1PrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = RSAPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != CKM_SHA1_RSA_X9_31) return CKR_MECHANISM_INVALID;
    // The SHA-1 digest is started only after the key and mechanism checks pass.
    return digest_.Start(CKM_SHA_1);
}

CK_RV RSAX931Sha1PrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    // This rejects data before a successful Init has started the digest.
    if (!digest_.Ready()) return CKR_ARGUMENTS_BAD;
    return digest_.Update(in, inLen);
}

CK_RV RSAX931Sha1PrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // Unlike Final, Do needs a nonempty last chunk, which is hashed after any Update data.
    if (in == nullptr || inLen == 0 || outLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    if (!digest_.Ready()) return CKR_ARGUMENTS_BAD;
    rv = digest_.Update(in, inLen);
    if (rv != CKR_OK) return rv;
    return SignDigest(out, outLen);
}

CK_RV RSAX931Sha1PrvHardSign::Final(uint8_t* out, uint32_t* outLen)
{
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    if (!digest_.Ready()) return CKR_ARGUMENTS_BAD;
    return SignDigest(out, outLen);
}

CK_RV RSAX931Sha1PrvHardSign::SignDigest(uint8_t* out, uint32_t* outLen)
{
    uint8_t block[kSha1Length + 1];
    CK_RV rv = digest_.Final(block);
    if (rv != CKR_OK) return rv;
    block[kSha1Length] = kX931Sha1Id;
    // This qualified call runs the plain X9.31 Do on the 21 bytes, so its FIPS refusal and length
    // checks apply here too.
    return RSAX931PrvHardSign::Do(block, sizeof block, out, outLen);
}

// ---- OAEP ----

CK_RV RSAOAEPPrvHardDecrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The fields are reset first, so a failed Init keeps no label or hash from an earlier one.
    hashAlg_ = 0;
    mgfHash_ = 0;
    label_.clear();
    CK_RV rv = RSAPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != CKM_RSA_PKCS_OAEP || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_OAEP_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof params);
    const bool noLabel = params.pSourceData == nullptr && params.ulSourceDataLen == 0;
    // Source 0 with no label is what common clients send for the empty label.
    if (MgfHash(params.mgf) == 0 || HashLength(params.hashAlg) == 0 ||
        !(params.source == CKZ_DATA_SPECIFIED || (params.source == 0 && noLabel)))
        return CKR_MECHANISM_INVALID;
    // A null label with a nonzero length is refused here, after the source check above.
    if (params.ulSourceDataLen > kMaxOaepLabel || (params.pSourceData == nullptr && params.ulSourceDataLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    const auto* label = static_cast<const uint8_t*>(params.pSourceData);
    // The label is copied, so the caller's parameter memory is not needed after Init.
    label_.assign(label, label + params.ulSourceDataLen);
    hashAlg_ = params.hashAlg;
    mgfHash_ = MgfHash(params.mgf);
    return CKR_OK;
}

CK_RV RSAOAEPPrvHardDecrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (Fips()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (outLen == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen != k_) return CKR_DATA_LEN_RANGE;
    // k is asked whatever the message length, so that no answer depends on the padding.
    bool proceed = false;
    // The check asks for `k_` bytes before the card is used.
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    uint16_t fid = 0;
    rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> block(k_);
    rv = DecryptBlock(fid, in, block.data());
    if (rv == CKR_OK) {
        // OaepDecode receives the caller's capacity, and `outLen` is set to the message length
        // only on success.
        size_t length = *outLen;
        rv = OaepDecode(hashAlg_, mgfHash_, out, &length, block.data(), k_, label_.data(), label_.size());
        if (rv == CKR_OK) *outLen = static_cast<uint32_t>(length);
    }
    Wipe(block);
    return rv;
}

// ---- PSS over a hash ----

CK_RV RSAPSSPrvHardSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The fields are reset first, so a failed Init keeps no earlier parameters.
    hashAlg_ = 0;
    mgf_ = 0;
    sLen_ = 0;
    CK_RV rv = RSAPrvHard::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if (mechanism->mechanism != CKM_RSA_PKCS_PSS || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof params);
    if (MgfHash(params.mgf) == 0 || HashLength(params.hashAlg) == 0) return CKR_MECHANISM_INVALID;
    hashAlg_ = params.hashAlg;
    mgf_ = params.mgf;
    sLen_ = params.sLen;
    return CKR_OK;
}

CK_RV RSAPSSPrvHardSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // The input must already be a digest of exactly the parameter hash's length. Any other length
    // gives CKR_ARGUMENTS_BAD rather than a length error.
    if (outLen == nullptr || in == nullptr || inLen != HashLength(hashAlg_)) return CKR_ARGUMENTS_BAD;
    if (inLen > k_) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, k_, &proceed);
    if (!proceed) return rv;
    uint16_t fid = 0;
    rv = KeyFile(&fid);
    if (rv != CKR_OK) return rv;
    const long salt = PssSaltLength(sLen_);
    if (Fips()) {
        // The FIPS card encodes itself, always with MGF1 over the signature's hash.
        if (MgfHash(mgf_) != hashAlg_) return CKR_FUNCTION_NOT_SUPPORTED;
        uint32_t length = k_;
        // The digest itself and the converted salt go to the card, which builds the encoding.
        rv = RawCipher(fid, static_cast<CK_ULONG>(salt), in, inLen, out, &length);
        if (rv == CKR_OK) *outLen = length;
        return rv;
    }
    std::vector<uint8_t> block(k_);
    // Host encoding works over `modBits_`, and any encoding failure is reported as
    // CKR_DATA_INVALID.
    rv = PssEncode(modBits_, in, hashAlg_, MgfHash(mgf_), block.data(), k_, salt);
    if (rv == CKR_OK)
        rv = SignBlock(block.data(), out, outLen);
    else
        rv = CKR_DATA_INVALID;
    Wipe(block);
    return rv;
}

// CKM_RSA_PKCS and CKM_RSA_X_509 each register both a decrypt class and a sign class.
QX_REGISTER_HARD_ALG(CKM_RSA_PKCS, RSAPKCSPrvHardDecrypt);
QX_REGISTER_HARD_ALG(CKM_RSA_PKCS, RSAPKCSPrvHardSign);
QX_REGISTER_HARD_ALG(CKM_RSA_X_509, RSAX509PrvHardDecrypt);
QX_REGISTER_HARD_ALG(CKM_RSA_X_509, RSAX509PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_RSA_X9_31, RSAX931PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_SHA1_RSA_X9_31, RSAX931Sha1PrvHardSign);
QX_REGISTER_HARD_ALG(CKM_RSA_PKCS_OAEP, RSAOAEPPrvHardDecrypt);
QX_REGISTER_HARD_ALG(CKM_RSA_PKCS_PSS, RSAPSSPrvHardSign);

}  // namespace qx
