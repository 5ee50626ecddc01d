// Software secret-key generation: template checks, key lengths and registration.
#include "common/algs/keygen_soft.h"

#include <mbedtls/platform_util.h>

#include "common/algs/alg_factory.h"
#include "token/random_source.h"

namespace qx {

// Checks run in this order: object class, mechanism, key type, then length. A class or mechanism
// mismatch gives CKR_GENERAL_ERROR; a key type or length mismatch gives CKR_TEMPLATE_INCONSISTENT.
CK_RV GenerateKeySoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (!mechanism || !key) return CKR_GENERAL_ERROR;
    unsigned int objectClass = 0;
    CK_RV rv = key->GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass != CKO_SECRET_KEY) return CKR_GENERAL_ERROR;
    key_ = key;

    const Rule& rule = GetRule();
    if (mechanism->mechanism != rule.mechanism) return CKR_GENERAL_ERROR;
    unsigned int keyType = 0;
    rv = key->GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    if (keyType != rule.keyType) return CKR_TEMPLATE_INCONSISTENT;
    unsigned int length = 0;
    // An absent CKA_VALUE_LEN leaves length at 0 and so picks the default. A present value of 0
    // fails every rule's predicate and is refused.
    if (key->GetAttr<CKA_VALUE_LEN>(length) == CKR_OK && !rule.allowed(length)) return CKR_TEMPLATE_INCONSISTENT;
    // For example, AES with no CKA_VALUE_LEN gets 16 bytes, and AES with 24 gets 24.
    valueLen_ = length ? length : rule.defaultLength;
    return CKR_OK;
}

CK_RV GenerateKeySoft::GenerateRandom(uint8_t* buffer, uint32_t length)
{
    // Any shortfall from the random source is reported as CKR_HOST_MEMORY.
    return genrate_random_bytes(buffer, length) == length ? CKR_OK : CKR_HOST_MEMORY;
}

// Needs a successful Init; the input and output arguments are ignored.
CK_RV GenerateKeySoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!key_ || valueLen_ == 0) return CKR_GENERAL_ERROR;
    ByteVector value(valueLen_);
    CK_RV rv = GenerateRandom(value.data(), valueLen_);
    if (rv == CKR_OK) rv = key_->SetAttr<CKA_VALUE>(value);
    // The generated bytes are wiped locally after the attribute is set or fails.
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

namespace {
// Length predicates, in bytes, for the rules below.
bool Only8(uint32_t n) { return n == 8; }
bool Des3Length(uint32_t n) { return n == 16 || n == 24; }
bool AesLength(uint32_t n) { return n == 16 || n == 24 || n == 32; }
bool UpTo128(uint32_t n) { return n >= 1 && n <= 128; }
bool UpTo256(uint32_t n) { return n >= 1 && n <= 256; }
}  // namespace

const GenerateKeySoft::Rule& GenerateKeyDESSoft::GetRule() const
{
    // Fields in order: mechanism, key type, default length in bytes, and length predicate.
    static const Rule rule{CKM_DES_KEY_GEN, CKK_DES, 8, Only8};
    return rule;
}
const GenerateKeySoft::Rule& GenerateKeyDES3Soft::GetRule() const
{
    // Defaults to 24 bytes; 16 is also accepted.
    static const Rule rule{CKM_DES3_KEY_GEN, CKK_DES3, 24, Des3Length};
    return rule;
}
const GenerateKeySoft::Rule& GenerateKeyAESSoft::GetRule() const
{
    static const Rule rule{CKM_AES_KEY_GEN, CKK_AES, 16, AesLength};
    return rule;
}
const GenerateKeySoft::Rule& GenerateKeyRC2Soft::GetRule() const
{
    // Defaults to 5 bytes; 1 to 128 are accepted.
    static const Rule rule{CKM_RC2_KEY_GEN, CKK_RC2, 5, UpTo128};
    return rule;
}
const GenerateKeySoft::Rule& GenerateKeyRC4Soft::GetRule() const
{
    static const Rule rule{CKM_RC4_KEY_GEN, CKK_RC4, 5, UpTo256};
    return rule;
}
const GenerateKeySoft::Rule& GenerateKeyGenericSoft::GetRule() const
{
    // Defaults to 64 bytes; 1 to 256 are accepted.
    static const Rule rule{CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 64, UpTo256};
    return rule;
}

// One creator and one registration per key generation mechanism.
QX_SOFT_ALG_CREATOR(GenerateKeyDESSoft)
QX_SOFT_ALG_CREATOR(GenerateKeyDES3Soft)
QX_SOFT_ALG_CREATOR(GenerateKeyAESSoft)
QX_SOFT_ALG_CREATOR(GenerateKeyRC2Soft)
QX_SOFT_ALG_CREATOR(GenerateKeyRC4Soft)
QX_SOFT_ALG_CREATOR(GenerateKeyGenericSoft)
QX_REGISTER_SOFT_ALG(CKM_DES_KEY_GEN, GenerateKeyDESSoft);
QX_REGISTER_SOFT_ALG(CKM_DES3_KEY_GEN, GenerateKeyDES3Soft);
QX_REGISTER_SOFT_ALG(CKM_AES_KEY_GEN, GenerateKeyAESSoft);
QX_REGISTER_SOFT_ALG(CKM_RC2_KEY_GEN, GenerateKeyRC2Soft);
QX_REGISTER_SOFT_ALG(CKM_RC4_KEY_GEN, GenerateKeyRC4Soft);
QX_REGISTER_SOFT_ALG(CKM_GENERIC_SECRET_KEY_GEN, GenerateKeyGenericSoft);

}  // namespace qx
