// Key generation on the card: secret keys into key slots, RSA and EC key pairs
// into key files, and their registration in the card factory.
#include "token/mech/keygen_hard.h"

#include <cstring>

#include <mbedtls/platform_util.h>

#include "token/icard_mechanisms.h"
#include "token/mech/alg_factory_hard.h"
#include "token/random_source.h"

namespace qx {

namespace {

bool Only8(uint32_t n) { return n == 8; }
bool Des3Length(uint32_t n) { return n == 16 || n == 24; }
bool AesLength(uint32_t n) { return n == 16 || n == 24 || n == 32; }

// Triple DES answers a bad length with CKR_ARGUMENTS_BAD where DES and AES
// say CKR_TEMPLATE_INCONSISTENT; callers have relied on both codes.
const GenerateKeyHard::Rule kDesRule{CKM_DES_KEY_GEN, CKK_DES, CKK_DES, 8, Only8, CKR_TEMPLATE_INCONSISTENT};
const GenerateKeyHard::Rule kDes3Rule{CKM_DES3_KEY_GEN, CKK_DES3, CKK_DES, 24, Des3Length, CKR_ARGUMENTS_BAD};
const GenerateKeyHard::Rule kAesRule{CKM_AES_KEY_GEN, CKK_AES, CKK_AES, 16, AesLength, CKR_TEMPLATE_INCONSISTENT};

// Secret keys carry their slot number with 0x0500 set, the card's secret key kind.
constexpr uint32_t kSecretKeyFidMark = 0x0500;

// The first ten bytes of the named-curve parameters name the curve; the
// card's reference is always made for 256 bits, the pair for the curve's size.
constexpr uint8_t kCurveP256[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kCurveP192[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
constexpr uint32_t kEcReferenceBits = 256;

constexpr size_t kPublicPartCapacity = 512;
constexpr size_t kEcCoordinateCapacity = 256;

}  // namespace

GenerateKeyDESHard::GenerateKeyDESHard(ICardMechanisms* token) : GenerateKeyHard(token, kDesRule) {}
GenerateKeyDES3Hard::GenerateKeyDES3Hard(ICardMechanisms* token) : GenerateKeyHard(token, kDes3Rule) {}
GenerateKeyAESHard::GenerateKeyAESHard(ICardMechanisms* token) : GenerateKeyHard(token, kAesRule) {}

CK_RV GenerateKeyHard::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (mechanism == nullptr || !key) return CKR_ARGUMENTS_BAD;
    unsigned int objectClass = 0;
    CK_RV rv = key->GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass != CKO_SECRET_KEY) return CKR_ARGUMENTS_BAD;
    key_ = key;
    if (mechanism->mechanism != rule_.mechanism) return CKR_GENERAL_ERROR;
    unsigned int keyType = 0;
    rv = key->GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    if (keyType != rule_.keyType) return CKR_TEMPLATE_INCONSISTENT;
    unsigned int length = 0;
    if (key->GetAttr<CKA_VALUE_LEN>(length) == CKR_OK) {
        if (!rule_.allowed(length)) return rule_.badLength;
        valueLen_ = length;
    } else {
        valueLen_ = rule_.defaultLength;
    }
    return CKR_OK;
}

CK_RV GenerateKeyHard::GenerateRandom(uint8_t* buffer, uint32_t length)
{
    return genrate_random_bytes(buffer, length) == length ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV GenerateKeyHard::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!key_ || valueLen_ == 0) return CKR_GENERAL_ERROR;
    unsigned char onToken = 0;
    CK_RV rv = key_->GetAttr<CKA_TOKEN>(onToken);
    if (rv != CKR_OK) return rv;
    if (onToken == 0) return CKR_TEMPLATE_INCONSISTENT;
    if (token_ == nullptr) return CKR_GENERAL_ERROR;
    uint32_t fid = 0;
    rv = token_->AllocKeyFID(CKO_SECRET_KEY, rule_.slotKind, &fid);
    if (rv != CKR_OK) return rv;

    ByteVector value(valueLen_);
    rv = GenerateRandom(value.data(), valueLen_);
    if (rv == CKR_OK && token_->UpdateKey(fid & 0xFF, value.data(), value.size()) != CKR_OK) rv = CKR_DEVICE_ERROR;
    // The value stays in the object too: host HMAC with the key needs it.
    if (rv == CKR_OK) rv = key_->SetAttr<CKA_VALUE>(value);
    if (rv == CKR_OK) rv = key_->SetAttr<CKA_VENDOR_KEY_FID>(static_cast<unsigned int>(fid | kSecretKeyFidMark));
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

bool RsaSizeListed(uint8_t mask, uint32_t bits)
{
    static const struct {
        uint8_t bit;
        uint32_t size;
    } kSizes[] = {{0x01, 512}, {0x02, 768}, {0x04, 1024}, {0x08, 2048}};
    for (const auto& s : kSizes)
        if ((mask & s.bit) != 0 && s.size == bits) return true;
    return false;
}

CK_RV GenerateKeyPairHard::Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey)
{
    if (mechanism == nullptr || !publicKey || !privateKey || !AcceptsMechanism(mechanism->mechanism))
        return CKR_ARGUMENTS_BAD;
    const struct {
        const IObjPtr& object;
        CK_OBJECT_CLASS objectClass;
    } parts[] = {{publicKey, CKO_PUBLIC_KEY}, {privateKey, CKO_PRIVATE_KEY}};
    for (const auto& p : parts) {
        unsigned int objectClass = 0, keyType = 0;
        CK_RV rv = p.object->GetAttr<CKA_CLASS>(objectClass);
        if (rv == CKR_OK) rv = p.object->GetAttr<CKA_KEY_TYPE>(keyType);
        if (rv != CKR_OK) return rv;
        if (objectClass != p.objectClass || keyType != keyType_) return CKR_ARGUMENTS_BAD;
    }
    public_ = publicKey;
    private_ = privateKey;
    return CKR_OK;
}

CK_RV GenerateKeyPairHard::EitherOnToken(CK_RV neither) const
{
    if (!public_ || !private_) return CKR_GENERAL_ERROR;
    unsigned char publicOnToken = 0, privateOnToken = 0;
    CK_RV rv = public_->GetAttr<CKA_TOKEN>(publicOnToken);
    if (rv == CKR_OK) rv = private_->GetAttr<CKA_TOKEN>(privateOnToken);
    if (rv != CKR_OK) return rv;
    return publicOnToken != 0 || privateOnToken != 0 ? CKR_OK : neither;
}

// EC pairs take their files from the RSA ranges as well.
CK_RV GenerateKeyPairHard::AllocatePair(uint16_t* pubFid, uint16_t* prvFid) const
{
    uint32_t pub = 0, prv = 0;
    CK_RV rv = token_->AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, &pub);
    if (rv == CKR_OK) rv = token_->AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, &prv);
    if (rv != CKR_OK) return rv;
    *pubFid = static_cast<uint16_t>(pub);
    *prvFid = static_cast<uint16_t>(prv);
    return CKR_OK;
}

// A file the card never made answers "not found"; nothing more can be done
// about a delete the card refuses.
void GenerateKeyPairHard::DeletePair(uint16_t pubFid, uint16_t prvFid) const
{
    token_->DeleteFile(pubFid);
    token_->DeleteFile(prvFid);
}

bool GenerateKeyPairRSAHard::AcceptsMechanism(CK_MECHANISM_TYPE mechanism) const
{
    return mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN || mechanism == CKM_RSA_X9_31_KEY_PAIR_GEN;
}

CK_RV GenerateKeyPairRSAHard::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    CK_RV rv = EitherOnToken(CKR_TEMPLATE_INCONSISTENT);
    if (rv != CKR_OK) return rv;
    // Public key objects default the size to 0: a template without one.
    unsigned int bits = 0;
    if (public_->GetAttr<CKA_MODULUS_BITS>(bits) != CKR_OK || bits == 0) return CKR_TEMPLATE_INCONSISTENT;
    if (token_ == nullptr) return CKR_GENERAL_ERROR;
    // A size the card does not list is refused before any file is made; a
    // card without the record (or without size bits in it) answers for itself.
    // Asking whether the card lists the record builds its size bits first.
    uint8_t sizes = 0;
    if (token_->IsHardwareSupportAlg(CKM_RSA_PKCS_KEY_PAIR_GEN) && token_->GetAlgRSALen(&sizes) == CKR_OK &&
        sizes != 0 && !RsaSizeListed(sizes, bits))
        return CKR_KEY_SIZE_RANGE;

    uint16_t pubFid = 0, prvFid = 0;
    rv = AllocatePair(&pubFid, &prvFid);
    if (rv != CKR_OK) return rv;
    ByteVector modulus(kPublicPartCapacity), exponent(kPublicPartCapacity);
    CK_ULONG modulusLength = modulus.size(), exponentLength = exponent.size();
    if (token_->CreateRSAReference(pubFid, prvFid, bits) != CKR_OK ||
        token_->RSAGenerateKeyPair(pubFid, prvFid, bits) != CKR_OK ||
        token_->RSAReadPubKey(pubFid, modulus.data(), &modulusLength, exponent.data(), &exponentLength) != CKR_OK ||
        modulusLength == 0 || modulusLength > modulus.size() || exponentLength == 0 ||
        exponentLength > exponent.size()) {
        DeletePair(pubFid, prvFid);
        return CKR_DEVICE_ERROR;
    }
    modulus.resize(modulusLength);
    exponent.resize(exponentLength);
    // The card's exponent is written back whatever the template asked for.
    for (const IObjPtr& object : {public_, private_}) {
        if (rv == CKR_OK) rv = object->SetAttr<CKA_MODULUS>(modulus);
        if (rv == CKR_OK) rv = object->SetAttr<CKA_PUBLIC_EXPONENT>(exponent);
    }
    if (rv == CKR_OK) rv = public_->SetAttr<CKA_MODULUS_BITS>(bits);
    if (rv == CKR_OK) rv = public_->SetAttr<CKA_VENDOR_KEY_FID>(static_cast<unsigned int>(pubFid));
    if (rv == CKR_OK) rv = private_->SetAttr<CKA_VENDOR_KEY_FID>(static_cast<unsigned int>(prvFid));
    // Key files no object names would be lost card storage.
    if (rv != CKR_OK) DeletePair(pubFid, prvFid);
    return rv;
}

bool GenerateKeyPairECCHard::AcceptsMechanism(CK_MECHANISM_TYPE mechanism) const
{
    return mechanism == CKM_EC_KEY_PAIR_GEN;
}

CK_RV GenerateKeyPairECCHard::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    CK_RV rv = EitherOnToken(CKR_ARGUMENTS_BAD);
    if (rv != CKR_OK) return rv;
    if (token_ == nullptr) return CKR_GENERAL_ERROR;
    // The curve is settled before anything is made on the card.
    ByteVector params;
    rv = public_->GetAttr<CKA_EC_PARAMS>(params);
    if (rv != CKR_OK) return rv;
    uint32_t bits = 0;
    if (params.size() >= sizeof kCurveP256 && std::memcmp(params.data(), kCurveP256, sizeof kCurveP256) == 0)
        bits = 256;
    else if (params.size() >= sizeof kCurveP192 && std::memcmp(params.data(), kCurveP192, sizeof kCurveP192) == 0)
        bits = 192;
    else
        return CKR_ARGUMENTS_BAD;

    uint16_t pubFid = 0, prvFid = 0;
    rv = AllocatePair(&pubFid, &prvFid);
    if (rv != CKR_OK) return rv;
    const CK_ULONG coordinate = bits / 8;
    ByteVector x(kEcCoordinateCapacity), y(kEcCoordinateCapacity);
    CK_ULONG xLength = x.size(), yLength = y.size();
    if (token_->CreateECCReference(pubFid, prvFid, kEcReferenceBits) != CKR_OK ||
        token_->ECCGenerateKeyPair(pubFid, prvFid, bits) != CKR_OK ||
        token_->ECCReadPubKey(pubFid, x.data(), &xLength, y.data(), &yLength) != CKR_OK || xLength != coordinate ||
        yLength != coordinate) {
        DeletePair(pubFid, prvFid);
        return CKR_DEVICE_ERROR;
    }
    // The point is kept as X followed by Y, without format byte or DER.
    ByteVector point(x.begin(), x.begin() + xLength);
    point.insert(point.end(), y.begin(), y.begin() + yLength);
    for (const IObjPtr& object : {public_, private_})
        if (rv == CKR_OK) rv = object->SetAttr<CKA_EC_POINT>(point);
    if (rv == CKR_OK) rv = public_->SetAttr<CKA_VENDOR_KEY_FID>(static_cast<unsigned int>(pubFid));
    if (rv == CKR_OK) rv = private_->SetAttr<CKA_VENDOR_KEY_FID>(static_cast<unsigned int>(prvFid));
    if (rv != CKR_OK) DeletePair(pubFid, prvFid);
    return rv;
}

QX_REGISTER_HARD_ALG(CKM_DES_KEY_GEN, GenerateKeyDESHard);
QX_REGISTER_HARD_ALG(CKM_DES3_KEY_GEN, GenerateKeyDES3Hard);
QX_REGISTER_HARD_ALG(CKM_AES_KEY_GEN, GenerateKeyAESHard);
QX_REGISTER_HARD_ALG(CKM_RSA_PKCS_KEY_PAIR_GEN, GenerateKeyPairRSAHard);
QX_REGISTER_HARD_ALG(CKM_RSA_X9_31_KEY_PAIR_GEN, GenerateKeyPairRSAX931Hard);
QX_REGISTER_HARD_ALG(CKM_EC_KEY_PAIR_GEN, GenerateKeyPairECCHard);

}  // namespace qx
