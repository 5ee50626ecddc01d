// Key wrapping and unwrapping with RSA. Templates are compared in their self-contained
// form only; size failures use the standard codes so that no caller retries forever.
#include "common/algs/pk/wrap.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/attr_template.h"

namespace qx {
namespace {

// Size of the one buffer CheckP11Template reads each object attribute into. A stored value that
// does not fit comes back as QXR_BUFFER_TOO_SMALL, which the loop treats as a mismatch.
constexpr size_t kAttrMax = 1024;
// Longest CKA_VALUE that Do will wrap; anything longer is CKR_KEY_SIZE_RANGE before the value is
// read.
constexpr uint32_t kWrapValueMax = 1024;
// Scratch size for the cipher's output. wrappedLen starts at this value and the cipher lowers it
// to the real length.
constexpr uint32_t kWrapOutMax = 2048;
// Plaintext buffer size for unwrapping. A cipher that needs more reports QXR_BUFFER_TOO_SMALL,
// which Do turns into CKR_WRAPPED_KEY_LEN_RANGE.
constexpr uint32_t kUnwrapOutMax = 1024;

// A null mechanism counts as not RSA. Both RSA Init methods call this first, so a null mechanism
// yields CKR_MECHANISM_INVALID rather than CKR_ARGUMENTS_BAD.
bool IsRsaWrapMechanism(const CK_MECHANISM* m)
{
    return m != nullptr && (m->mechanism == CKM_RSA_PKCS || m->mechanism == CKM_RSA_X_509);
}

// Reads a one-byte boolean attribute. A failed read, such as an absent attribute, returns that
// read's code unchanged. A stored false returns the caller's chosen code, e.g. CKA_EXTRACTABLE
// false gives CKR_KEY_UNEXTRACTABLE.
CK_RV RequireTrue(const IObj& obj, CK_ATTRIBUTE_TYPE type, CK_RV mismatch)
{
    unsigned char value = 0;
    CK_RV rv = obj.DoGetAttr(static_cast<uint32_t>(type), value);
    if (rv != CKR_OK) return rv;
    return value != 0 ? CKR_OK : mismatch;
}

}  // namespace

CK_RV CheckP11Template(const IObjPtr& holder, const IObjPtr& object, bool wrap)
{
    if (!holder || !object) return QXR_TEMPLATE_MISMATCH;
    const uint32_t attr = wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE;
    uint32_t len = 0;
    // The first call passes a null buffer to ask only for the length. A failed query or a zero
    // length means the holder sets no condition.
    if (holder->GetAttr(attr, nullptr, &len) != CKR_OK || len == 0) return CKR_OK;
    // An oversized template is refused before anything is allocated for it.
    if (len > kAttributeTemplateMax) return CKR_GENERAL_ERROR;
    std::vector<uint8_t> bytes(len);
    if (holder->GetAttr(attr, bytes.data(), &len) != CKR_OK) return CKR_GENERAL_ERROR;
    std::vector<TemplateEntry> entries;
    if (!DecodeAttributeTemplate(bytes.data(), len, &entries)) return CKR_GENERAL_ERROR;
    // The buffer is reused for every entry, so valueLen is reset to the full size on each pass
    // because GetAttr overwrites it.
    std::vector<uint8_t> value(kAttrMax);
    for (const TemplateEntry& e : entries) {
        uint32_t valueLen = static_cast<uint32_t>(value.size());
        CK_RV rv = object->GetAttr(e.type, value.data(), &valueLen);
        // A secret key need not keep its CKA_VALUE_LEN: its value says it.
        uint32_t impliedLen = 0;
        // The implied length goes in as the raw four bytes of a uint32_t in host order. A 16-byte
        // CKA_VALUE therefore compares as valueLen 4 holding 16, and it matches only a template
        // entry stored in that same form.
        if (rv == QXR_NOT_FOUND && e.type == CKA_VALUE_LEN &&
            object->GetAttr(CKA_VALUE, nullptr, &impliedLen) == CKR_OK) {
            std::memcpy(value.data(), &impliedLen, sizeof impliedLen);
            valueLen = sizeof impliedLen;
            rv = CKR_OK;
        }
        // An attribute the object lacks, or one longer than any template value, differs.
        if (rv == QXR_NOT_FOUND || rv == QXR_BUFFER_TOO_SMALL) return QXR_TEMPLATE_MISMATCH;
        // Any other read failure is passed back as it is rather than reported as a mismatch.
        if (rv != CKR_OK) return rv;
        // Lengths are compared first, so memcmp never reads past either value. Zero-length entries
        // match without any compare.
        if (valueLen != e.value.size()) return QXR_TEMPLATE_MISMATCH;
        if (valueLen != 0 && std::memcmp(value.data(), e.value.data(), valueLen) != 0) return QXR_TEMPLATE_MISMATCH;
    }
    return CKR_OK;
}

CK_RV CheckWrappingTemplate(const IObjPtr& wrappingKey, const IObjPtr& key)
{
    const CK_RV rv = CheckP11Template(wrappingKey, key, true);
    // Only a mismatch is renamed. Read and decode errors pass through unchanged.
    return rv == QXR_TEMPLATE_MISMATCH ? CKR_KEY_NOT_WRAPPABLE : rv;
}

CK_RV CheckUnwrappingTemplate(const IObjPtr& unwrappingKey, const IObjPtr& newKey)
{
    // On the unwrap side a mismatch stays QXR_TEMPLATE_MISMATCH.
    return CheckP11Template(unwrappingKey, newKey, false);
}

CK_RV WrapKeySoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
                        AlgMultiPart* cipher)
{
    // The checks run in order: arguments, CKA_WRAP on the wrapping key, extractability, trusted
    // wrapping, then the template. Members are written only after all of them pass, so a failed
    // Init leaves earlier state in place.
    if (!wrappingKey || !key || mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RequireTrue(*wrappingKey, CKA_WRAP, CKR_GENERAL_ERROR);
    if (rv != CKR_OK) return rv;
    rv = RequireTrue(*key, CKA_EXTRACTABLE, CKR_KEY_UNEXTRACTABLE);
    if (rv != CKR_OK) return rv;
    unsigned char withTrusted = 0;
    // A key whose CKA_WRAP_WITH_TRUSTED cannot be read is treated as not requiring a trusted
    // wrapping key.
    if (key->GetAttr<CKA_WRAP_WITH_TRUSTED>(withTrusted) == CKR_OK && withTrusted != 0) {
        rv = RequireTrue(*wrappingKey, CKA_TRUSTED, CKR_GENERAL_ERROR);
        if (rv != CKR_OK) return rv;
    }
    rv = CheckWrappingTemplate(wrappingKey, key);
    if (rv != CKR_OK) return rv;
    wrappingKey_ = wrappingKey;
    key_ = key;
    mechanism_ = mechanism->mechanism;
    hasParameter_ = mechanism->pParameter != nullptr;
    if (hasParameter_) {
        const auto* p = static_cast<const uint8_t*>(mechanism->pParameter);
        // The parameter bytes are copied, so the caller's mechanism buffer need not outlive Init.
        parameter_.assign(p, p + mechanism->ulParameterLen);
    }
    // The cipher is not owned; it must stay valid until Do has run.
    cipher_ = cipher;
    return CKR_OK;
}

CK_RV WrapKeySoft::Do(const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLen)
{
    if (!wrappingKey_ || !key_ || cipher_ == nullptr) return CKR_GENERAL_ERROR;
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    uint32_t valueLen = 0;
    // A length query comes first. A key with no readable CKA_VALUE, or an empty one, is not
    // wrappable.
    if (key_->GetAttr(CKA_VALUE, nullptr, &valueLen) != CKR_OK || valueLen == 0) return CKR_KEY_NOT_WRAPPABLE;
    if (valueLen > kWrapValueMax) return CKR_KEY_SIZE_RANGE;
    std::vector<uint8_t> value(valueLen);
    CK_RV rv = key_->GetAttr(CKA_VALUE, value.data(), &valueLen);
    if (rv != CKR_OK) return CKR_KEY_NOT_WRAPPABLE;
    CK_MECHANISM mech = {mechanism_, hasParameter_ ? parameter_.data() : nullptr,
                         static_cast<CK_ULONG>(parameter_.size())};
    rv = cipher_->Init(&mech, wrappingKey_);
    // The wrap always goes into scratch, so a length query with out null still runs the full
    // encryption and reports the exact length.
    std::vector<uint8_t> wrapped(kWrapOutMax);
    uint32_t wrappedLen = kWrapOutMax;
    if (rv == CKR_OK) rv = cipher_->Do(value.data(), valueLen, wrapped.data(), &wrappedLen);
    // The key's plaintext is wiped whether or not the cipher succeeded, before any return.
    mbedtls_platform_zeroize(value.data(), value.size());
    // The wrapping key is too short for this value; an internal buffer code here would
    // make the caller retry forever.
    if (rv == QXR_BUFFER_TOO_SMALL || rv == CKR_DATA_LEN_RANGE) return CKR_KEY_SIZE_RANGE;
    if (rv != CKR_OK) return rv;
    // The capacity is saved before *outLen is overwritten, so a short buffer still learns the
    // needed size. For example, 256 wrapped bytes with a capacity of 128 set *outLen to 256 and
    // return QXR_BUFFER_TOO_SMALL.
    const uint32_t capacity = *outLen;
    *outLen = wrappedLen;
    if (out == nullptr) return CKR_OK;
    if (capacity < wrappedLen) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, wrapped.data(), wrappedLen);
    return CKR_OK;
}

CK_RV WrapSecKeyWithRSAPubSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
                                     AlgMultiPart* cipher)
{
    // The mechanism is checked before the base class's argument checks.
    if (!IsRsaWrapMechanism(mechanism)) return CKR_MECHANISM_INVALID;
    return WrapKeySoft::Init(mechanism, wrappingKey, key, cipher);
}

CK_RV WrapSecKeyWithSecKeySoft::Init(const CK_MECHANISM*, const IObjPtr&, const IObjPtr&, AlgMultiPart*)
{
    return QXR_NOT_SUPPORTED;
}

CK_RV WrapRSAPriWithSecKeySoft::Init(const CK_MECHANISM*, const IObjPtr&, const IObjPtr&, AlgMultiPart*)
{
    return QXR_NOT_SUPPORTED;
}

CK_RV WrapRSAPriWithSecKeySoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return QXR_NOT_SUPPORTED; }

CK_RV UnwrapKey::Init(const CK_MECHANISM* mechanism, const IObjPtr& unwrappingKey, const IObjPtr& newKey,
                      AlgMultiPart* cipher)
{
    if (!IsRsaWrapMechanism(mechanism)) return CKR_MECHANISM_INVALID;
    if (!unwrappingKey || !newKey) return CKR_ARGUMENTS_BAD;
    // A failed CKA_UNWRAP check skips the CKA_TOKEN read. Either one failing returns its code.
    CK_RV rv = RequireTrue(*unwrappingKey, CKA_UNWRAP, CKR_GENERAL_ERROR);
    if (rv == CKR_OK) rv = RequireTrue(*unwrappingKey, CKA_TOKEN, CKR_GENERAL_ERROR);
    if (rv != CKR_OK) return rv;
    unsigned int value = 0;
    // The same variable receives CKA_CLASS and then CKA_KEY_TYPE. A wrong class or key type is
    // CKR_GENERAL_ERROR.
    rv = unwrappingKey->GetAttr<CKA_CLASS>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKO_PRIVATE_KEY) return CKR_GENERAL_ERROR;
    rv = unwrappingKey->GetAttr<CKA_KEY_TYPE>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKK_RSA) return CKR_GENERAL_ERROR;
    unwrappingKey_ = unwrappingKey;
    newKey_ = newKey;
    mechanism_ = mechanism->mechanism;
    cipher_ = cipher;
    return CKR_OK;
}

CK_RV UnwrapKey::RawKeyLength(size_t* length) const
{
    unsigned int valueLen = 0;
    // A nonzero CKA_VALUE_LEN wins. Otherwise only the DES types have a fixed length; a DES3 key
    // without CKA_VALUE_LEN gives 24, and any other type is CKR_TEMPLATE_INCOMPLETE.
    if (newKey_->GetAttr<CKA_VALUE_LEN>(valueLen) == CKR_OK && valueLen != 0) {
        *length = valueLen;
        return CKR_OK;
    }
    unsigned int keyType = 0;
    if (newKey_->GetAttr<CKA_KEY_TYPE>(keyType) == CKR_OK) {
        switch (keyType) {
            case CKK_DES:
                *length = 8;
                return CKR_OK;
            case CKK_DES2:
                *length = 16;
                return CKR_OK;
            case CKK_DES3:
                *length = 24;
                return CKR_OK;
            default:
                break;
        }
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV UnwrapKey::Do(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*)
{
    if (in == nullptr || inLen == 0) return CKR_ARGUMENTS_BAD;
    if (!unwrappingKey_ || !newKey_ || cipher_ == nullptr) return CKR_GENERAL_ERROR;
    size_t keyLen = 0;
    // The key length is resolved before decrypting, so a raw unwrap with no known length fails
    // without running the cipher.
    if (mechanism_ == CKM_RSA_X_509) {
        CK_RV rv = RawKeyLength(&keyLen);
        if (rv != CKR_OK) return rv;
    }
    std::vector<uint8_t> plain(kUnwrapOutMax);
    uint32_t plainLen = kUnwrapOutMax;
    CK_RV rv = cipher_->Do(in, inLen, plain.data(), &plainLen);
    if (rv == QXR_BUFFER_TOO_SMALL) return CKR_WRAPPED_KEY_LEN_RANGE;
    if (rv != CKR_OK) return rv;
    // The buffer is trimmed to what the cipher actually produced.
    plain.resize(plainLen);
    ByteVector value;
    if (mechanism_ == CKM_RSA_X_509) {
        // The raw result is the key left-padded with zeros to the modulus length.
        if (keyLen > plain.size()) plain.insert(plain.begin(), keyLen - plain.size(), 0);
        const size_t extra = plain.size() - keyLen;
        for (size_t i = 0; i < extra; ++i) {
            if (plain[i] != 0) {
                mbedtls_platform_zeroize(plain.data(), plain.size());
                return CKR_WRAPPED_KEY_INVALID;
            }
        }
        value.assign(plain.begin() + static_cast<long>(extra), plain.end());
    } else {
        // For CKM_RSA_PKCS the whole plaintext becomes the value, and its length is not checked
        // here.
        value = plain;
    }
    rv = newKey_->SetAttr<CKA_VALUE>(value);
    // Both copies are wiped after SetAttr whatever it returned.
    mbedtls_platform_zeroize(plain.data(), plain.size());
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

// Each RSA mechanism is registered once with the wrap class and once with the unwrap class; the
// two report different GetFunc values.
QX_SOFT_ALG_CREATOR(WrapSecKeyWithRSAPubSoft)
QX_SOFT_ALG_CREATOR(UnwrapKey)
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, WrapSecKeyWithRSAPubSoft);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, WrapSecKeyWithRSAPubSoft);
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS, UnwrapKey);
QX_REGISTER_SOFT_ALG(CKM_RSA_X_509, UnwrapKey);

}  // namespace qx
