// Key import into card key files, filed as the card class of the import
// mechanism.
#include "token/mech/import_key_hard.h"

#include <algorithm>

#include "common/objects/ec_point.h"
#include "common/objects/ec_scalar.h"
#include "platform/qx_result.h"
#include "token/icard_mechanisms.h"
#include "token/mech/alg_factory_hard.h"

namespace qx {
namespace {

// What the card's RSA key files take.
constexpr size_t kMinModulus = 64, kMaxModulus = 256;
constexpr size_t kShortExponent = 1, kLongExponent = 3;
// The card's EC key files hold P-256 keys.
constexpr uint32_t kEcBits = 256;
constexpr size_t kEcPointBytes = 2 * kEcBits / 8;
// Secret-key slots are addressed by the low byte; the object keeps 05xx.
constexpr uint32_t kSecretSlotBase = 0x0500;

bool CardTakesModulus(const ByteVector& n) { return n.size() >= kMinModulus && n.size() <= kMaxModulus; }

// A file written in part is deleted so no half key stays on the card.
CK_RV DeviceFailure(ICardMechanisms* token, uint32_t fid)
{
    token->DeleteFile(uint16_t(fid));
    return CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV ImportKeyHard::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != kImportKeyMechanism) return CKR_MECHANISM_INVALID;
    unsigned char onToken = 0;
    CK_RV rv = key->GetAttr<CKA_TOKEN>(onToken);
    if (rv != CKR_OK) return rv;
    if (onToken == 0) return QXR_NOT_SUPPORTED;
    unsigned int objectClass = 0;
    rv = key->GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
        return QXR_NOT_SUPPORTED;
    key_ = key;
    return CKR_OK;
}

CK_RV ImportKeyHard::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!key_ || token_ == nullptr) return CKR_GENERAL_ERROR;
    unsigned int objectClass = 0, keyType = 0;
    CK_RV rv = key_->GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    rv = key_->GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    uint32_t fid = 0;
    if (objectClass == CKO_SECRET_KEY) {
        if (keyType != CKK_DES && keyType != CKK_DES3 && keyType != CKK_AES) return CKR_OK;
        rv = ImportSecret(keyType, &fid);
    } else if (keyType == CKK_RSA) {
        rv = objectClass == CKO_PUBLIC_KEY ? ImportRsaPublic(&fid) : ImportRsaPrivate(&fid);
    } else if (keyType == CKK_EC) {
        rv = objectClass == CKO_PUBLIC_KEY ? ImportEcPublic(&fid) : ImportEcPrivate(&fid);
    } else {
        // No card file for other key types: a file identifier here would send
        // the key's operations to a card file that does not hold it.
        return CKR_OK;
    }
    if (rv != CKR_OK) return rv;
    return key_->SetAttr<CKA_VENDOR_KEY_FID>(fid);
}

CK_RV ImportKeyHard::ImportRsaPublic(uint32_t* fid)
{
    ByteVector n, e;
    CK_RV rv = key_->GetAttr<CKA_MODULUS>(n);
    if (rv != CKR_OK) return rv;
    if ((rv = key_->GetAttr<CKA_PUBLIC_EXPONENT>(e)) != CKR_OK) return rv;
    if (!CardTakesModulus(n) || (e.size() != kShortExponent && e.size() != kLongExponent))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((rv = key_->SetAttr<CKA_MODULUS_BITS>(static_cast<unsigned int>(8 * n.size()))) != CKR_OK) return rv;
    if ((rv = token_->AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, fid)) != CKR_OK) return rv;
    if (token_->CreateRSAReference(uint16_t(*fid), 0, uint32_t(8 * n.size())) != CKR_OK ||
        token_->RSAWritePubKey(uint16_t(*fid), n, e) != CKR_OK)
        return DeviceFailure(token_, *fid);
    return CKR_OK;
}

CK_RV ImportKeyHard::ImportRsaPrivate(uint32_t* fid)
{
    ByteVector n, d;
    CK_RV rv = key_->GetAttr<CKA_MODULUS>(n);
    if (rv != CKR_OK) return rv;
    if ((rv = key_->GetAttr<CKA_PRIVATE_EXPONENT>(d)) != CKR_OK) return rv;
    if (n.empty() || d.empty()) return CKR_ARGUMENTS_BAD;
    if (!CardTakesModulus(n)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The card takes D at exactly the modulus length: zeros in front of a
    // longer D go, a shorter D is padded and the object keeps the padded form.
    size_t lead = 0;
    while (d.size() - lead > n.size() && d[lead] == 0) ++lead;
    if (d.size() - lead > n.size()) {
        std::fill(d.begin(), d.end(), 0);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    ByteVector exact(n.size() - (d.size() - lead), 0);
    exact.insert(exact.end(), d.begin() + long(lead), d.end());
    const bool padded = d.size() < n.size();
    std::fill(d.begin(), d.end(), 0);
    if (padded && (rv = key_->SetAttr<CKA_PRIVATE_EXPONENT>(exact)) != CKR_OK) {
        std::fill(exact.begin(), exact.end(), 0);
        return rv;
    }
    rv = token_->AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, fid);
    if (rv == CKR_OK && (token_->CreateRSAReference(0, uint16_t(*fid), uint32_t(8 * n.size())) != CKR_OK ||
                         token_->RSAWritePrvKey(uint16_t(*fid), n, exact, ByteVector(), false) != CKR_OK))
        rv = DeviceFailure(token_, *fid);
    std::fill(exact.begin(), exact.end(), 0);
    return rv;
}

CK_RV ImportKeyHard::ImportEcPublic(uint32_t* fid)
{
    ByteVector stored, xy;
    CK_RV rv = key_->GetAttr<CKA_EC_POINT>(stored);
    if (rv != CKR_OK) return rv;
    if (!ParseEcPoint(stored.data(), stored.size(), &xy) || xy.size() != kEcPointBytes)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((rv = token_->AllocKeyFID(CKO_PUBLIC_KEY, CKK_EC, fid)) != CKR_OK) return rv;
    if (token_->CreateECCReference(uint16_t(*fid), 0, kEcBits) != CKR_OK ||
        token_->ECCWritePubKey(uint16_t(*fid), xy.data(), xy.size()) != CKR_OK)
        return DeviceFailure(token_, *fid);
    return CKR_OK;
}

CK_RV ImportKeyHard::ImportEcPrivate(uint32_t* fid)
{
    ByteVector value;
    CK_RV rv = key_->GetAttr<CKA_VALUE>(value);
    if (rv != CKR_OK) return rv;
    ByteVector params;
    key_->GetAttr<CKA_EC_PARAMS>(params);
    // The card takes the scalar at exactly the curve's size, which tells it
    // the curve. Tools strip leading zeros (one key in 256 comes a byte short,
    // one in 65536 two bytes), so any shorter value is padded.
    ByteVector scalar = EcPrivateScalar(params, value);
    const bool resized = value.size() != scalar.size();
    std::fill(value.begin(), value.end(), 0);
    if (scalar.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The object keeps the form the card holds.
    if (resized) rv = key_->SetAttr<CKA_VALUE>(scalar);
    if (rv == CKR_OK) rv = token_->AllocKeyFID(CKO_PRIVATE_KEY, CKK_EC, fid);
    if (rv == CKR_OK && (token_->CreateECCReference(0, uint16_t(*fid), kEcBits) != CKR_OK ||
                         token_->ECCWritePrvKey(uint16_t(*fid), scalar.data(), scalar.size()) != CKR_OK))
        rv = DeviceFailure(token_, *fid);
    std::fill(scalar.begin(), scalar.end(), 0);
    return rv;
}

CK_RV ImportKeyHard::ImportSecret(CK_KEY_TYPE keyType, uint32_t* fid)
{
    ByteVector value;
    CK_RV rv = key_->GetAttr<CKA_VALUE>(value);
    if (rv != CKR_OK) return rv;
    rv = token_->AllocKeyFID(CKO_SECRET_KEY, keyType, fid);
    if (rv == CKR_OK && !value.empty()) rv = token_->UpdateKey(*fid & 0xFF, value.data(), value.size());
    std::fill(value.begin(), value.end(), 0);
    *fid |= kSecretSlotBase;
    return rv;
}

QX_REGISTER_HARD_ALG(kImportKeyMechanism, ImportKeyHard);

}  // namespace qx
