// Software HMAC: the MAC computation (MD2 by hand, with 64-byte pads), the
// sign and verify rules, and their registration.
#include "common/algs/hmac_soft.h"

#include <cstring>

#include <mbedtls/md.h>
#include <mbedtls/md2.h>
#include <mbedtls/platform_util.h>

#include "common/algs/alg_factory.h"

// This header of the library lacks its C linkage guard.
extern "C" {
#include <mbedtls/constant_time.h>
}

namespace qx {
namespace {

// Maps the mechanism to the mbedtls digest used by mbedtls_md_hmac. MD2 is absent because HmacMd2
// handles it. Any other mechanism yields MBEDTLS_MD_NONE, so ComputeHmac returns
// CKR_MECHANISM_INVALID.
mbedtls_md_type_t HmacHash(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
        case CKM_MD5_HMAC:
            return MBEDTLS_MD_MD5;
        case CKM_SHA_1_HMAC:
            return MBEDTLS_MD_SHA1;
        case CKM_SHA224_HMAC:
            return MBEDTLS_MD_SHA224;
        case CKM_SHA256_HMAC:
            return MBEDTLS_MD_SHA256;
        case CKM_SHA384_HMAC:
            return MBEDTLS_MD_SHA384;
        case CKM_SHA512_HMAC:
            return MBEDTLS_MD_SHA512;
        default:
            return MBEDTLS_MD_NONE;
    }
}

// The md layer pads MD2 to its own 16-byte block; this HMAC uses 64-byte pads.
void HmacMd2(const uint8_t* key, size_t keyLen, const uint8_t* in, size_t inLen, uint8_t out[16])
{
    // Pad width of 64 bytes, not MD2's own 16-byte block.
    constexpr size_t kPad = 64;
    uint8_t keyHash[16];
    // A key over 64 bytes is replaced by its 16-byte MD2 digest. For example, a 100-byte key
    // becomes 16 bytes, which are then zero-extended to 64.
    if (keyLen > kPad) {
        mbedtls_md2_ret(key, keyLen, keyHash);
        key = keyHash;
        keyLen = sizeof(keyHash);
    }
    // The zero initialisation does the zero-extension of short keys. An empty key gives pads that
    // are all 0x36 and all 0x5C.
    uint8_t ipad[kPad] = {}, opad[kPad] = {};
    if (keyLen) {
        std::memcpy(ipad, key, keyLen);
        std::memcpy(opad, key, keyLen);
    }
    for (size_t i = 0; i < kPad; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5C;
    }
    mbedtls_md2_context ctx;
    mbedtls_md2_init(&ctx);
    uint8_t inner[16];
    // Computes inner = MD2(ipad || in); the second pass below gives out = MD2(opad || inner).
    mbedtls_md2_starts_ret(&ctx);
    mbedtls_md2_update_ret(&ctx, ipad, kPad);
    if (inLen) mbedtls_md2_update_ret(&ctx, in, inLen);
    mbedtls_md2_finish_ret(&ctx, inner);
    mbedtls_md2_starts_ret(&ctx);
    mbedtls_md2_update_ret(&ctx, opad, kPad);
    mbedtls_md2_update_ret(&ctx, inner, sizeof(inner));
    mbedtls_md2_finish_ret(&ctx, out);
    mbedtls_md2_free(&ctx);
    // Wipes every buffer derived from the key, including keyHash when it was not used.
    mbedtls_platform_zeroize(ipad, sizeof(ipad));
    mbedtls_platform_zeroize(opad, sizeof(opad));
    mbedtls_platform_zeroize(keyHash, sizeof(keyHash));
    mbedtls_platform_zeroize(inner, sizeof(inner));
}

}  // namespace

// The full digest length is also GetBlockSize. It therefore sets the output size a sign needs and
// the exact signature length a verify accepts.
uint32_t HmacLength(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
        case CKM_MD2_HMAC:
            return 16;
        case CKM_MD5_HMAC:
            return 16;
        case CKM_SHA_1_HMAC:
            return 20;
        case CKM_SHA224_HMAC:
            return 28;
        case CKM_SHA256_HMAC:
            return 32;
        case CKM_SHA384_HMAC:
            return 48;
        case CKM_SHA512_HMAC:
            return 64;
        default:
            return 0;
    }
}

// out must hold HmacLength(mechanism) bytes. Null key or input pointers are swapped for a static
// byte so the libraries never receive null, even with a zero length. The lengths are used as
// given.
CK_RV ComputeHmac(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* in, size_t inLen,
                  uint8_t* out)
{
    static const uint8_t kNothing = 0;
    if (!key) key = &kNothing;
    if (!in) in = &kNothing;
    // MD2 always succeeds here; only the mbedtls md path can fail.
    if (mechanism == CKM_MD2_HMAC) {
        HmacMd2(key, keyLen, in, inLen, out);
        return CKR_OK;
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(HmacHash(mechanism));
    if (!info) return CKR_MECHANISM_INVALID;
    return mbedtls_md_hmac(info, key, keyLen, in, inLen, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// Only checks that the mechanism is this class's fixed one and that a key object is given. The
// key's value is not read until Mac.
CK_RV HmacSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != Mechanism()) return CKR_MECHANISM_INVALID;
    if (!key) return CKR_GENERAL_ERROR;
    key_ = key;
    return CKR_OK;
}

// Multi-part MACs are not offered; only the single-part Do works.
CK_RV HmacSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

CK_RV HmacSoft::Final(uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

// Reads CKA_VALUE anew on every call, so a value changed after Init is used. The local copy is
// wiped whatever ComputeHmac returns.
CK_RV HmacSoft::Mac(const uint8_t* in, uint32_t inLen, uint8_t* out) const
{
    if (!key_) return CKR_GENERAL_ERROR;
    ByteVector value;
    CK_RV rv = key_->GetAttr<CKA_VALUE>(value);
    if (rv != CKR_OK) return rv;
    rv = ComputeHmac(Mechanism(), value.data(), value.size(), in, inLen, out);
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

// A null input is allowed only with a zero length. When CheckOutputBuffer does not let the call
// proceed, the call ends with its result and no MAC is computed.
CK_RV HmacSignSoft::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, GetBlockSize(), &proceed);
    if (!proceed) return rv;
    return Mac(in, inLen, out);
}

// signature is only read. signatureLen must equal the MAC length exactly; for example, SHA-256
// needs 32.
CK_RV HmacVerifySoft::Do(const uint8_t* in, uint32_t inLen, uint8_t* signature, uint32_t* signatureLen)
{
    if (!signature || !signatureLen) return CKR_ARGUMENTS_BAD;
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    const uint32_t length = GetBlockSize();
    if (*signatureLen != length) return CKR_SIGNATURE_LEN_RANGE;
    // 64 bytes holds the longest MAC here, SHA-512.
    uint8_t expected[64] = {};
    CK_RV rv = Mac(in, inLen, expected);
    // Compared in constant time: the time does not tell where the MACs differ.
    if (rv == CKR_OK && mbedtls_ct_memcmp(expected, signature, length) != 0) rv = CKR_SIGNATURE_INVALID;
    mbedtls_platform_zeroize(expected, sizeof(expected));
    return rv;
}

// One creator each for the sign and verify class of every HMAC mechanism.
QX_SOFT_ALG_CREATOR(MD2HmacSignSoft)
QX_SOFT_ALG_CREATOR(MD5HmacSignSoft)
QX_SOFT_ALG_CREATOR(SHA1HmacSignSoft)
QX_SOFT_ALG_CREATOR(SHA224HmacSignSoft)
QX_SOFT_ALG_CREATOR(SHA256HmacSignSoft)
QX_SOFT_ALG_CREATOR(SHA384HmacSignSoft)
QX_SOFT_ALG_CREATOR(SHA512HmacSignSoft)
QX_SOFT_ALG_CREATOR(MD2HmacVerifySoft)
QX_SOFT_ALG_CREATOR(MD5HmacVerifySoft)
QX_SOFT_ALG_CREATOR(SHA1HmacVerifySoft)
QX_SOFT_ALG_CREATOR(SHA224HmacVerifySoft)
QX_SOFT_ALG_CREATOR(SHA256HmacVerifySoft)
QX_SOFT_ALG_CREATOR(SHA384HmacVerifySoft)
QX_SOFT_ALG_CREATOR(SHA512HmacVerifySoft)
QX_REGISTER_SOFT_ALG(CKM_MD2_HMAC, MD2HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_MD5_HMAC, MD5HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_SHA_1_HMAC, SHA1HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_SHA224_HMAC, SHA224HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_SHA256_HMAC, SHA256HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_SHA384_HMAC, SHA384HmacSignSoft);
QX_REGISTER_SOFT_ALG(CKM_SHA512_HMAC, SHA512HmacSignSoft);
// Each mechanism is registered a second time, with its verify class.
QX_REGISTER_SOFT_ALG(CKM_MD2_HMAC, MD2HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_MD5_HMAC, MD5HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_SHA_1_HMAC, SHA1HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_SHA224_HMAC, SHA224HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_SHA256_HMAC, SHA256HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_SHA384_HMAC, SHA384HmacVerifySoft);
QX_REGISTER_SOFT_ALG(CKM_SHA512_HMAC, SHA512HmacVerifySoft);

}  // namespace qx
