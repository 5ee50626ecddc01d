// Diffie-Hellman key pairs and derivation over mbedtls DHM with the module random source.
// A base key without a usable private value is refused, never replaced by a fresh one.
#include "common/algs/pk/dh.h"

#include <mbedtls/platform_util.h>

#include <algorithm>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/pk_random.h"

namespace qx {
namespace {

// Byte limits: the largest prime for pair generation, the largest base-key number and the secret
// buffer for derivation, and the largest secret accepted.
constexpr size_t kPairPrimeMax = 4096;
constexpr size_t kDeriveValueMax = 1024;
constexpr size_t kSecretMax = 2048;

// Owns an mbedtls_mpi, which is initialised and freed with the wrapper.
class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    mbedtls_mpi v;
};

// Minimal big-endian bytes with no leading zeros; zero gives an empty vector.
ByteVector Minimal(const mbedtls_mpi& x)
{
    ByteVector b(mbedtls_mpi_size(&x));
    if (!b.empty()) mbedtls_mpi_write_binary(&x, b.data(), b.size());
    return b;
}

// Read failures pass through unchanged; a wrong value gives the caller-chosen mismatch code.
CK_RV ExpectUlong(const IObj& obj, CK_ATTRIBUTE_TYPE type, unsigned int expected, CK_RV mismatch)
{
    unsigned int value = 0;
    CK_RV rv = obj.DoGetAttr(static_cast<uint32_t>(type), value);
    if (rv != CKR_OK) return rv;
    return value == expected ? CKR_OK : mismatch;
}

// A number attribute of the base key, at most kDeriveValueMax bytes.
CK_RV ReadNumber(const IObj& key, CK_ATTRIBUTE_TYPE type, ByteVector* value)
{
    CK_RV rv = key.DoGetAttr(static_cast<uint32_t>(type), *value);
    if (rv != CKR_OK) return rv;
    // For example, a 1025-byte value is refused with CKR_KEY_SIZE_RANGE.
    return value->size() > kDeriveValueMax ? CKR_KEY_SIZE_RANGE : CKR_OK;
}

}  // namespace

GenerateKeyPairDHSoft::GenerateKeyPairDHSoft() { mbedtls_dhm_init(&dhm_); }
GenerateKeyPairDHSoft::~GenerateKeyPairDHSoft() { mbedtls_dhm_free(&dhm_); }

// Both objects must be DH keys of the right class; any mismatch is CKR_ARGUMENTS_BAD. They are
// kept only after every check passes.
CK_RV GenerateKeyPairDHSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey)
{
    if (mechanism == nullptr || !publicKey || !privateKey || mechanism->mechanism != CKM_DH_PKCS_KEY_PAIR_GEN)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = ExpectUlong(*publicKey, CKA_CLASS, CKO_PUBLIC_KEY, CKR_ARGUMENTS_BAD);
    if (rv == CKR_OK) rv = ExpectUlong(*privateKey, CKA_CLASS, CKO_PRIVATE_KEY, CKR_ARGUMENTS_BAD);
    if (rv == CKR_OK) rv = ExpectUlong(*publicKey, CKA_KEY_TYPE, CKK_DH, CKR_ARGUMENTS_BAD);
    if (rv == CKR_OK) rv = ExpectUlong(*privateKey, CKA_KEY_TYPE, CKK_DH, CKR_ARGUMENTS_BAD);
    if (rv != CKR_OK) return rv;
    public_ = publicKey;
    private_ = privateKey;
    return CKR_OK;
}

// The group comes from the public key's template. A missing attribute is CKR_GENERAL_ERROR and an
// empty one is CKR_TEMPLATE_INCONSISTENT.
CK_RV GenerateKeyPairDHSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!public_ || !private_) return CKR_GENERAL_ERROR;
    ByteVector prime, base;
    if (public_->GetAttr<CKA_PRIME>(prime) != CKR_OK) return CKR_GENERAL_ERROR;
    if (prime.empty()) return CKR_TEMPLATE_INCONSISTENT;
    if (public_->GetAttr<CKA_BASE>(base) != CKR_OK) return CKR_GENERAL_ERROR;
    if (base.empty()) return CKR_TEMPLATE_INCONSISTENT;
    if (prime.size() > kPairPrimeMax) return CKR_GENERAL_ERROR;
    unsigned int bits = 0;
    // The private key must have a readable CKA_VALUE_BITS; 0 means the full prime length.
    if (private_->GetAttr<CKA_VALUE_BITS>(bits) != CKR_OK) return CKR_GENERAL_ERROR;

    // Resets the context so nothing from an earlier run remains.
    mbedtls_dhm_free(&dhm_);
    mbedtls_dhm_init(&dhm_);
    Mpi P, G;
    if (mbedtls_mpi_read_binary(&P.v, prime.data(), prime.size()) != 0 ||
        mbedtls_mpi_read_binary(&G.v, base.data(), base.size()) != 0 || mbedtls_dhm_set_group(&dhm_, &P.v, &G.v) != 0)
        return CKR_GENERAL_ERROR;
    const size_t primeLen = dhm_.len;
    const size_t b = bits != 0 ? bits : 8 * primeLen;
    // The private value size in bytes. For example, 160 bits gives 20 bytes, and 0 bits with a
    // 256-byte prime gives 256.
    const size_t xSize = (b + 7) / 8;
    ByteVector gx(primeLen);
    if (primeLen == 0 ||
        mbedtls_dhm_make_public(&dhm_, static_cast<int>(xSize), gx.data(), primeLen, RandomForLibrary, nullptr) != 0)
        return CKR_GENERAL_ERROR;

    // The private key receives copies of the prime and base, the public key receives g^x, and the
    // private key receives x. If one SetAttr fails, the ones before it stay set.
    CK_RV rv = private_->SetAttr<CKA_PRIME>(prime);
    if (rv == CKR_OK) rv = private_->SetAttr<CKA_BASE>(base);
    if (rv == CKR_OK) rv = public_->SetAttr<CKA_VALUE>(Minimal(dhm_.GX));
    if (rv != CKR_OK) return rv;
    ByteVector x = Minimal(dhm_.X);
    rv = private_->SetAttr<CKA_VALUE>(x);
    mbedtls_platform_zeroize(x.data(), x.size());
    return rv;
}

DeriveKey::DeriveKey() { mbedtls_dhm_init(&dhm_); }
DeriveKey::~DeriveKey() { mbedtls_dhm_free(&dhm_); }

// CKA_DERIVE is probed by length first. A zero length skips the check; a stored false refuses the
// key. The parameter, which is the peer's public value, is copied.
CK_RV DeriveKeyDHPKCS::Init(const CK_MECHANISM* mechanism, const IObjPtr& baseKey, const IObjPtr& newKey)
{
    if (!baseKey || !newKey) return CKR_ARGUMENTS_BAD;
    if (mechanism == nullptr || mechanism->pParameter == nullptr || mechanism->mechanism != CKM_DH_PKCS_DERIVE)
        return CKR_MECHANISM_INVALID;
    uint32_t len = 0;
    CK_RV rv = baseKey->GetAttr(CKA_DERIVE, nullptr, &len);
    if (rv != CKR_OK) return rv;
    if (len != 0) {
        unsigned char derive = 0;
        rv = baseKey->GetAttr<CKA_DERIVE>(derive);
        if (rv != CKR_OK) return rv;
        if (derive == 0) return CKR_GENERAL_ERROR;
    }
    // The base key must be a DH private key and the new key a secret key.
    rv = ExpectUlong(*baseKey, CKA_CLASS, CKO_PRIVATE_KEY, CKR_GENERAL_ERROR);
    if (rv == CKR_OK) rv = ExpectUlong(*baseKey, CKA_KEY_TYPE, CKK_DH, CKR_GENERAL_ERROR);
    if (rv == CKR_OK) rv = ExpectUlong(*newKey, CKA_CLASS, CKO_SECRET_KEY, CKR_GENERAL_ERROR);
    if (rv != CKR_OK) return rv;
    base_ = baseKey;
    newKey_ = newKey;
    mechanism_ = mechanism->mechanism;
    const auto* p = static_cast<const uint8_t*>(mechanism->pParameter);
    parameter_.assign(p, p + mechanism->ulParameterLen);
    return CKR_OK;
}

CK_RV DeriveKeyDHPKCS::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!base_ || !newKey_) return CKR_GENERAL_ERROR;
    ByteVector prime, base, x;
    CK_RV rv = ReadNumber(*base_, CKA_PRIME, &prime);
    if (rv == CKR_OK) rv = ReadNumber(*base_, CKA_BASE, &base);
    // Without its own private value the key cannot derive anything the peer can match.
    if (rv == CKR_OK) rv = ReadNumber(*base_, CKA_VALUE, &x);
    if (rv != CKR_OK) return rv;

    // Resets the context before loading the base key's group and private value.
    mbedtls_dhm_free(&dhm_);
    mbedtls_dhm_init(&dhm_);
    Mpi P, G, bound;
    if (mbedtls_mpi_read_binary(&P.v, prime.data(), prime.size()) != 0 ||
        mbedtls_mpi_read_binary(&G.v, base.data(), base.size()) != 0 || mbedtls_dhm_set_group(&dhm_, &P.v, &G.v) != 0 ||
        dhm_.len == 0)
        return CKR_GENERAL_ERROR;
    // The private value must lie in 2..P-2.
    if (mbedtls_mpi_read_binary(&dhm_.X, x.data(), x.size()) != 0 || mbedtls_mpi_sub_int(&bound.v, &P.v, 1) != 0)
        return CKR_GENERAL_ERROR;
    mbedtls_platform_zeroize(x.data(), x.size());
    // bound is P-1, so X < P-1 means X <= P-2; for P = 23, X may be 2 to 21.
    if (mbedtls_mpi_cmp_int(&dhm_.X, 2) < 0 || mbedtls_mpi_cmp_mpi(&dhm_.X, &bound.v) >= 0) return CKR_GENERAL_ERROR;

    // The peer's public value, which mbedtls checks against the group.
    if (parameter_.empty() || mbedtls_dhm_read_public(&dhm_, parameter_.data(), parameter_.size()) != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // The buffer is sized kDeriveValueMax and shrunk to the secret's real length.
    ByteVector secret(kDeriveValueMax);
    size_t olen = 0;
    if (mbedtls_dhm_calc_secret(&dhm_, secret.data(), secret.size(), &olen, RandomForLibrary, nullptr) != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    secret.resize(olen);
    if (olen == 0 || olen > kSecretMax) return CKR_GENERAL_ERROR;

    ByteVector value;
    rv = FitSecret(secret, &value);
    mbedtls_platform_zeroize(secret.data(), secret.size());
    if (rv != CKR_OK) return rv;
    rv = newKey_->SetAttr<CKA_VALUE>(value);
    mbedtls_platform_zeroize(value.data(), value.size());
    if (rv != CKR_OK) return rv;
    // Marked as not generated on the token, since it was derived.
    rv = newKey_->SetAttr<CKA_LOCAL>(static_cast<unsigned char>(0));
    if (rv != CKR_OK) return rv;

    // CKA_ALWAYS_SENSITIVE becomes false if the base's is false, otherwise it follows the new
    // key's CKA_SENSITIVE. CKA_NEVER_EXTRACTABLE becomes false if the base's is false, otherwise
    // it is true only for a non-extractable new key. A base attribute that cannot be read leaves
    // the new key's flag untouched, and these SetAttr results are not checked.
    unsigned char baseFlag = 0;
    unsigned char own = 0;
    if (base_->GetAttr<CKA_ALWAYS_SENSITIVE>(baseFlag) == CKR_OK) {
        if (baseFlag == 0) {
            newKey_->SetAttr<CKA_ALWAYS_SENSITIVE>(static_cast<unsigned char>(0));
        } else if (newKey_->GetAttr<CKA_SENSITIVE>(own) == CKR_OK) {
            newKey_->SetAttr<CKA_ALWAYS_SENSITIVE>(static_cast<unsigned char>(own != 0));
        }
    }
    if (base_->GetAttr<CKA_NEVER_EXTRACTABLE>(baseFlag) == CKR_OK) {
        if (baseFlag == 0) {
            newKey_->SetAttr<CKA_NEVER_EXTRACTABLE>(static_cast<unsigned char>(0));
        } else if (newKey_->GetAttr<CKA_EXTRACTABLE>(own) == CKR_OK) {
            newKey_->SetAttr<CKA_NEVER_EXTRACTABLE>(static_cast<unsigned char>(own == 0));
        }
    }
    return CKR_OK;
}

// Picks the key length from the new key's type and any CKA_VALUE_LEN; types not listed, the
// generic secret among them, are refused.
CK_RV DeriveKeyDHPKCS::FitSecret(const ByteVector& secret, ByteVector* value) const
{
    unsigned int valueLen = 0;
    const bool present = newKey_->AttrExist(CKA_VALUE_LEN);
    if (present) newKey_->GetAttr<CKA_VALUE_LEN>(valueLen);
    unsigned int keyType = 0;
    CK_RV rv = newKey_->GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    size_t length = 0;
    switch (keyType) {
        case CKK_RC2:
        case CKK_RC4:
            // RC2 and RC4 take 5 to 128 bytes and default to 5.
            if (present && (valueLen < 5 || valueLen > 128)) return CKR_KEY_SIZE_RANGE;
            length = present ? valueLen : 5;
            break;
        case CKK_DES:
            if (present && valueLen != 8) return CKR_KEY_SIZE_RANGE;
            length = 8;
            break;
        case CKK_DES3:
            if (present && valueLen != 24) return CKR_KEY_SIZE_RANGE;
            length = 24;
            break;
        case CKK_AES:
            if (present && valueLen != 16 && valueLen != 24 && valueLen != 32) return CKR_KEY_SIZE_RANGE;
            length = present ? valueLen : 16;
            break;
        default:
            return CKR_GENERAL_ERROR;
    }
    // A longer secret keeps its trailing bytes, a shorter one is zero-extended at its end.
    value->assign(length, 0);
    if (secret.size() >= length) {
        // For example, a 256-byte secret for a 16-byte AES key keeps bytes 240 to 255. A 3-byte
        // secret for DES gives those 3 bytes followed by 5 zeros.
        value->assign(secret.end() - static_cast<long>(length), secret.end());
    } else {
        std::copy(secret.begin(), secret.end(), value->begin());
    }
    return CKR_OK;
}

// One creator and one registration for pair generation and one for derivation.
QX_SOFT_ALG_CREATOR(GenerateKeyPairDHSoft)
QX_SOFT_ALG_CREATOR(DeriveKeyDHPKCS)
QX_REGISTER_SOFT_ALG(CKM_DH_PKCS_KEY_PAIR_GEN, GenerateKeyPairDHSoft);
QX_REGISTER_SOFT_ALG(CKM_DH_PKCS_DERIVE, DeriveKeyDHPKCS);

}  // namespace qx
