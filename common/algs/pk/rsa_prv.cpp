// Private-key RSA classes for session keys, registered with the software registry.
#include "common/algs/pk/rsa_prv.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/rsa_padding.h"

namespace qx {
namespace {

// Smallest modulus length in bytes accepted for PKCS#1 decryption, checked in Init and again in
// Do.
constexpr size_t kDecryptMinModulus = 16;
constexpr uint32_t kSha1Len = 20;
// Appended after the SHA-1 digest to make the 21-byte block that RSAX931Sha1PrvSoftSign::Do signs.
constexpr uint8_t kX931Sha1Id = 0x33;

// Checks the mechanism type before loading the key. The qualified call RSAPrvSoft::Init is not
// virtual, so it runs the base key checks rather than the derived Init that called this helper.
CK_RV MechanismThenKey(RSAPrvSoft* self, const CK_MECHANISM* mechanism, const IObjPtr& key, CK_MECHANISM_TYPE own)
{
    if (mechanism == nullptr || mechanism->mechanism != own) return CKR_ARGUMENTS_BAD;
    return self->RSAPrvSoft::Init(mechanism, key);
}

// Loads and checks the key before the mechanism type, so a wrong type is reported only for a valid
// key, and rsa_ already holds the key by then. The base Init rejects a null mechanism before it is
// dereferenced here.
CK_RV KeyThenMechanism(RSAPrvSoft* self, const CK_MECHANISM* mechanism, const IObjPtr& key, CK_MECHANISM_TYPE own)
{
    CK_RV rv = self->RSAPrvSoft::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    return mechanism->mechanism == own ? CKR_OK : CKR_ARGUMENTS_BAD;
}

// The length answer shared by the signing classes: k always, 0x10004 below it.
CK_RV SignatureBuffer(size_t k, const uint8_t* sig, uint32_t* sigLen, bool* proceed)
{
    *proceed = false;
    // Once sigLen is non-null it always receives k. A null sig is a length query answered CKR_OK
    // with proceed false, and callers return rv whenever proceed is false.
    if (sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    const uint32_t capacity = *sigLen;
    *sigLen = static_cast<uint32_t>(k);
    if (sig == nullptr) return CKR_OK;
    if (capacity < k) return QXR_BUFFER_TOO_SMALL;
    *proceed = true;
    return CKR_OK;
}

}  // namespace

// Accepts only a private RSA key whose CKA_TOKEN is false. A wrong class, type or token flag gives
// CKR_GENERAL_ERROR, and a failed attribute read returns that read's code.
CK_RV RSAPrvSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    unsigned int value = 0;
    CK_RV rv = key->GetAttr<CKA_CLASS>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKO_PRIVATE_KEY) return CKR_GENERAL_ERROR;
    rv = key->GetAttr<CKA_KEY_TYPE>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKK_RSA) return CKR_GENERAL_ERROR;
    unsigned char onToken = 0;
    rv = key->GetAttr<CKA_TOKEN>(onToken);
    if (rv != CKR_OK) return rv;
    if (onToken != 0) return CKR_GENERAL_ERROR;
    return GetKeyParams(key);
}

// Reads all seven modulus and CRT attributes, stopping at the first read that fails. It hands
// them, with e (empty when absent), to rsa_.SetPrivate and returns that call's code.
CK_RV RSAPrvSoft::GetKeyParams(const IObjPtr& key)
{
    ByteVector n, d, p, q, dp, dq, qinv, e;
    const struct {
        CK_ATTRIBUTE_TYPE type;
        ByteVector* into;
    } parts[] = {{CKA_MODULUS, &n},     {CKA_PRIVATE_EXPONENT, &d}, {CKA_PRIME_1, &p},       {CKA_PRIME_2, &q},
                 {CKA_EXPONENT_1, &dp}, {CKA_EXPONENT_2, &dq},      {CKA_COEFFICIENT, &qinv}};
    for (const auto& part : parts) {
        CK_RV rv = key->DoGetAttr(static_cast<uint32_t>(part.type), *part.into);
        if (rv != CKR_OK) return rv;
    }
    // Each private result is checked with E; without it E is derived from d, p and q.
    if (key->AttrExist(CKA_PUBLIC_EXPONENT)) {
        CK_RV rv = key->GetAttr<CKA_PUBLIC_EXPONENT>(e);
        if (rv != CKR_OK) return rv;
    }
    return rsa_.SetPrivate(n, e, d, p, q, dp, dq, qinv);
}

// The base forms of Do, Update and Final refuse; each subclass overrides the ones it supports.
CK_RV RSAPrvSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV RSAPrvSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }
CK_RV RSAPrvSoft::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

// Checks the key first, then the modulus length; a key below 16 bytes gives CKR_KEY_SIZE_RANGE.
CK_RV RSAPKCSPrvSoftDecrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = KeyThenMechanism(this, mechanism, key, CKM_RSA_PKCS);
    if (rv != CKR_OK) return rv;
    return rsa_.Len() < kDecryptMinModulus ? CKR_KEY_SIZE_RANGE : CKR_OK;
}

// Decrypts inLen / k blocks and joins their messages. For example, k 128 and inLen 256 ask for a
// capacity of 256, and on success *outLen becomes the total message length, at most 2 * (128 -
// 11).
CK_RV RSAPKCSPrvSoftDecrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    // Also keeps k non-zero before inLen % k on the next line.
    if (k < kDecryptMinModulus) return CKR_GENERAL_ERROR;
    if (inLen == 0 || inLen % k != 0) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    // The capacity asked for is k per block, judged before any decryption, so that
    // no answer depends on the padding inside the blocks.
    const uint32_t capacity = *outLen;
    *outLen = inLen;
    if (out == nullptr) return CKR_OK;
    if (capacity < inLen) return QXR_BUFFER_TOO_SMALL;
    std::vector<uint8_t> y(k);
    std::vector<uint8_t> plain(inLen);
    size_t written = 0;
    CK_RV rv = CKR_OK;
    // Every block is decrypted even after a failure, so the time taken does not tell
    // which block was malformed.
    for (size_t off = 0; off < inLen; off += k) {
        const uint8_t* c = in + off;
        CK_RV blockRv;
        // A block whose value is not below the modulus is refused without a private-key operation.
        if (!rsa_.BelowModulus(c, k)) {
            blockRv = CKR_ENCRYPTED_DATA_INVALID;
        } else if (rsa_.Private(c, y.data()) != 0) {
            blockRv = CKR_GENERAL_ERROR;
        } else {
            int len = static_cast<int>(k);
            // written never exceeds off, so at least k bytes of plain remain for this block's
            // message.
            blockRv = RSA_padding_strip_PKCS1_after_decrypt(plain.data() + written, len, y.data(), static_cast<int>(k));
            if (blockRv == CKR_OK) written += static_cast<size_t>(len);
        }
        // Keeps the first failing block's code.
        if (rv == CKR_OK) rv = blockRv;
    }
    OPENSSL_cleanse(y.data(), y.size());
    // The caller's buffer is written only when every block decoded.
    if (rv == CKR_OK) {
        if (written > 0) std::memcpy(out, plain.data(), written);
        *outLen = static_cast<uint32_t>(written);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rv;
}

CK_RV RSAPKCSPrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return MechanismThenKey(this, mechanism, key, CKM_RSA_PKCS);
}

CK_RV RSAPKCSPrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    const size_t k = rsa_.Len();
    if (inLen == 0 || inLen > k - 11) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    // A size query or a short buffer returns before any padding or key use.
    CK_RV rv = SignatureBuffer(k, out, outLen, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k);
    if (RSA_padding_add_PKCS1_before_sign(block.data(), static_cast<int>(k), in, static_cast<int>(inLen)) != CKR_OK ||
        rsa_.Private(block.data(), out) != 0)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// Input longer than the modulus gives CKR_ARGUMENTS_BAD. A value not below the modulus gives
// CKR_DATA_INVALID when signing and CKR_ENCRYPTED_DATA_INVALID when decrypting.
CK_RV RSAX509PrvSoft::VerifyFormula(const uint8_t* data, uint32_t len, bool isSign) const
{
    if (len > rsa_.Len()) return CKR_ARGUMENTS_BAD;
    if (rsa_.BelowModulus(data, len)) return CKR_OK;
    return isSign ? CKR_DATA_INVALID : CKR_ENCRYPTED_DATA_INVALID;
}

CK_RV RSAX509PrvSoftDecrypt::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return KeyThenMechanism(this, mechanism, key, CKM_RSA_X_509);
}

// Raw private operation on exactly k bytes, giving k bytes. The range check comes after the length
// answer, so a size query needs no valid input.
CK_RV RSAX509PrvSoftDecrypt::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (in == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (inLen != k) return CKR_DATA_LEN_RANGE;
    const uint32_t capacity = *outLen;
    *outLen = static_cast<uint32_t>(k);
    if (out == nullptr) return CKR_OK;
    if (capacity < k) return QXR_BUFFER_TOO_SMALL;
    CK_RV rv = VerifyFormula(in, inLen, false);
    if (rv != CKR_OK) return rv;
    return rsa_.Private(in, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV RSAX509PrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return KeyThenMechanism(this, mechanism, key, CKM_RSA_X_509);
}

CK_RV RSAX509PrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    const size_t k = rsa_.Len();
    if (inLen == 0 || inLen > k) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    CK_RV rv = SignatureBuffer(k, out, outLen, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k, 0);
    // The input is right-aligned in a zero-filled k-byte block; k 128 and inLen 20 put it at
    // block[108..127]. Only a full k-byte input is range-checked, since shorter input leaves a 00
    // leading byte in block.
    std::memcpy(block.data() + k - inLen, in, inLen);
    if (inLen == k) {
        rv = VerifyFormula(in, inLen, true);
        if (rv != CKR_OK) return rv;
    }
    return rsa_.Private(block.data(), out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV RSAX931PrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return MechanismThenKey(this, mechanism, key, CKM_RSA_X9_31);
}

CK_RV RSAX931PrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    return SignBlock(in, inLen, out, outLen);
}

// Limiting dataLen to k - 2 leaves room for the 6A header and CC trailer. For example, k 128 and
// dataLen 21 give 6B, 104 BB bytes, BA, the data and CC.
CK_RV RSAX931PrvSoftSign::SignBlock(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen)
{
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    const size_t k = rsa_.Len();
    if (dataLen == 0 || dataLen > k - 2) return CKR_DATA_LEN_RANGE;
    bool proceed = false;
    CK_RV rv = SignatureBuffer(k, sig, sigLen, &proceed);
    if (!proceed) return rv;
    std::vector<uint8_t> block(k);
    if (RSA_padding_add_X931(block.data(), static_cast<int>(k), data, static_cast<int>(dataLen)) != CKR_OK ||
        rsa_.Private(block.data(), sig) != 0)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

CK_RV RSAX931Sha1PrvSoftSign::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    return MechanismThenKey(this, mechanism, key, CKM_SHA1_RSA_X9_31);
}

// Single-part only: the whole input is hashed with SHA-1, the id byte is appended, and the 21-byte
// block goes through SignBlock. A size query therefore also hashes the input.
CK_RV RSAX931Sha1PrvSoftSign::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (in == nullptr || inLen == 0) return CKR_ARGUMENTS_BAD;
    PkDigest sha1;
    CK_RV rv = sha1.Start(CKM_SHA_1);
    if (rv == CKR_OK) rv = sha1.Update(in, inLen);
    uint8_t block[kSha1Len + 1];
    if (rv == CKR_OK) rv = sha1.Final(block);
    if (rv != CKR_OK) return rv;
    block[kSha1Len] = kX931Sha1Id;
    return SignBlock(block, sizeof(block), out, outLen);
}

// The mechanism must equal mech_. The digest of hashMech_ is started only after the key is loaded,
// and Do, Update and Final refuse until it is Ready.
CK_RV RSAPrvHashSignSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = MechanismThenKey(this, mechanism, key, mech_);
    if (rv != CKR_OK) return rv;
    return digest_.Start(hashMech_);
}

CK_RV RSAPrvHashSignSoft::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    bool proceed = false;
    // The length answer comes before the digest is touched, so after a size query the caller can
    // repeat the call with the same digest state.
    CK_RV rv = SignatureBuffer(rsa_.Len(), out, outLen, &proceed);
    if (!proceed) return rv;
    rv = digest_.Update(in, inLen);
    uint8_t hash[64];
    if (rv == CKR_OK) rv = digest_.Final(hash);
    if (rv != CKR_OK) return rv;
    return Sign(hash, out);
}

// The output arguments are ignored; only the digest is fed.
CK_RV RSAPrvHashSignSoft::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    return digest_.Update(in, inLen);
}

CK_RV RSAPrvHashSignSoft::Final(uint8_t* out, uint32_t* outLen)
{
    if (!digest_.Ready()) return CKR_GENERAL_ERROR;
    bool proceed = false;
    // As in Do, a size query or a short buffer leaves the digest unfinished.
    CK_RV rv = SignatureBuffer(rsa_.Len(), out, outLen, &proceed);
    if (!proceed) return rv;
    uint8_t hash[64];
    rv = digest_.Final(hash);
    if (rv != CKR_OK) return rv;
    return Sign(hash, out);
}

// Builds the EMSA-PKCS1-v1_5 block for hashMech_ and signs it into sig as k bytes. An unknown
// digest, a modulus too short for the DigestInfo, or a failed private operation gives
// CKR_GENERAL_ERROR.
CK_RV RSAPrvHashSignSoft::Sign(const uint8_t* hash, uint8_t* sig)
{
    const size_t k = rsa_.Len();
    std::vector<uint8_t> block(k);
    return EncodeDigestInfoBlock(hashMech_, hash, block.data(), k) && rsa_.Private(block.data(), sig) == 0
               ? CKR_OK
               : CKR_GENERAL_ERROR;
}

QX_SOFT_ALG_CREATOR(RSAPKCSPrvSoftDecrypt)
QX_SOFT_ALG_CREATOR(RSAPKCSPrvSoftSign)
QX_SOFT_ALG_CREATOR(RSAX509PrvSoftDecrypt)
QX_SOFT_ALG_CREATOR(RSAX509PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSAX931PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSAX931Sha1PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSAMD2PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSAMD5PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSASHA1PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSASHA224PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSASHA256PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSASHA384PrvSoftSign)
QX_SOFT_ALG_CREATOR(RSASHA512PrvSoftSign)
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, RSAPKCSPrvSoftDecrypt);
// CKM_RSA_PKCS and CKM_RSA_X_509 are each registered twice, once with a decrypt class and once
// with a sign class.
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, RSAPKCSPrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, RSAX509PrvSoftDecrypt);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, RSAX509PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_RSA_X9_31, RSAX931PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA1_RSA_X9_31, RSAX931Sha1PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_MD2_RSA_PKCS, RSAMD2PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_MD5_RSA_PKCS, RSAMD5PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA1_RSA_PKCS, RSASHA1PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA224_RSA_PKCS, RSASHA224PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA256_RSA_PKCS, RSASHA256PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA384_RSA_PKCS, RSASHA384PrvSoftSign);
QX_REGISTER_SOFT_ALG(CKM_SHA512_RSA_PKCS, RSASHA512PrvSoftSign);

}  // namespace qx
