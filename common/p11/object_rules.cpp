// Attribute rules of the object calls: defaults, reading out, changing and
// matching attributes of one object.
#include "common/p11/object_rules.h"

#include <algorithm>
#include <cstring>

#include "common/obj_store/store_zarq.h"
#include "common/objects/ec_point.h"
#include "common/objects/ec_scalar.h"
#include "common/p11/attribute_change_rule.h"
#include "common/p11/standard_attribute.h"
#include "common/p11/template_attribute.h"
#include "platform/qx_result.h"

namespace qx {
namespace {

// The largest 32-bit number. It bounds attribute types here and, in CheckValueSizes, the values of
// narrowed CK_ULONG attributes, so a value that would not survive truncation to 32 bits is
// refused.
constexpr CK_ULONG kMaxAttributeType = 0xFFFFFFFFul;

// The object keeps attributes under 32-bit numbers: a wider number names
// none of them (it must not alias a stored one).
bool StorableType(CK_ATTRIBUTE_TYPE type) { return type <= kMaxAttributeType; }

// Covers the contiguous PKCS #11 range from the private exponent through the CRT coefficient, with
// both primes and both CRT exponents. FillAttributes withholds these from an RSA private key that
// is sensitive or not extractable.
bool IsRsaPrivatePart(CK_ATTRIBUTE_TYPE type) { return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT; }

// Returns the one-byte flag, or the caller's default when the read fails or the attribute is
// absent. Callers pass 1 for CKA_EXTRACTABLE and 0 for CKA_SENSITIVE, so a missing flag counts as
// extractable and not sensitive.
unsigned char ReadFlag(const IObj& object, CK_ATTRIBUTE_TYPE type, unsigned char absent)
{
    unsigned char value = absent;
    return object.DoGetAttr(uint32_t(type), value) == CKR_OK ? value : absent;
}

// These are the CK_BBOOL attributes. CheckValueSizes requires exactly sizeof(CK_BBOOL) bytes for
// each of them.
bool IsFlagAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_TRUSTED:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
        case CKA_DESTROYABLE:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED:
            return true;
        default:
            return false;
    }
}

// Secret keys whose length is the application's choice carry CKA_VALUE_LEN;
// it is answered from the value, so object files need not hold it.
bool HasValueLength(const IObj& object)
{
    // Only secret keys of the four listed types qualify. Any other class or key type reads
    // CKA_VALUE_LEN as stored.
    unsigned int objectClass = 0, keyType = 0;
    if (object.GetAttr<CKA_CLASS>(objectClass) != CKR_OK || objectClass != CKO_SECRET_KEY ||
        object.GetAttr<CKA_KEY_TYPE>(keyType) != CKR_OK)
        return false;
    return keyType == CKK_GENERIC_SECRET || keyType == CKK_RC2 || keyType == CKK_RC4 || keyType == CKK_AES;
}

// Asks only for the length of CKA_VALUE by passing a null buffer. The result stays 0 unless the
// call sets it.
CK_ULONG ValueLength(const IObj& object)
{
    uint32_t length = 0;
    object.GetAttr(CKA_VALUE, nullptr, &length);
    return length;
}

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE as answered: the stored
// flag, false while the key is not sensitive or is extractable. False when
// the type is neither or the object holds no one-byte flag for it.
bool OriginFlag(const IObj& object, CK_ATTRIBUTE_TYPE type, uint8_t* value)
{
    // Example: a key stored with CKA_ALWAYS_SENSITIVE 1 whose CKA_SENSITIVE is now 0 answers 0. A
    // key that is still sensitive answers its stored 1.
    if (type != CKA_ALWAYS_SENSITIVE && type != CKA_NEVER_EXTRACTABLE) return false;
    uint32_t length = 0;
    // A missing flag, or a stored value that is not one byte, leaves the attribute to the ordinary
    // paths in the caller.
    if (object.GetAttr(uint32_t(type), nullptr, &length) != CKR_OK || length != 1) return false;
    const bool holds = type == CKA_ALWAYS_SENSITIVE ? ReadFlag(object, CKA_SENSITIVE, 0) != 0
                                                    : ReadFlag(object, CKA_EXTRACTABLE, 1) == 0;
    *value = ReadFlag(object, type, 0) != 0 && holds ? 1 : 0;
    return true;
}

// CK_ULONG may be wider than the 32-bit size the object takes. A larger buffer is offered as
// 0xFFFFFFFF bytes rather than wrapping to a small number.
uint32_t Capacity(CK_ULONG length) { return length > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(length); }

// Problems are collected over every entry so that all entries get filled, then Code picks one
// result. Sensitive ranks over invalid type, invalid type over too small, and too small over bad
// arguments.
struct FillResult {
    bool sensitive = false, invalid = false, tooSmall = false, argumentsBad = false;

    CK_RV Code() const
    {
        if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
        if (invalid) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (tooSmall) return CKR_BUFFER_TOO_SMALL;
        return argumentsBad ? CKR_ARGUMENTS_BAD : CKR_OK;
    }
};

// Copies a computed value: a null buffer learns the length, a short one gets nothing.
void PutBytes(CK_ATTRIBUTE& entry, const uint8_t* value, size_t length, FillResult& result)
{
    if (entry.pValue != nullptr) {
        // A short buffer gets CK_UNAVAILABLE_INFORMATION, not the length it would need. Only a
        // null buffer, or a copy that took place, receives the real length.
        if (entry.ulValueLen < length) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result.tooSmall = true;
            return;
        }
        if (length != 0) std::memcpy(entry.pValue, value, length);
    }
    entry.ulValueLen = length;
}

// The object keeps CK_ULONG attributes as 32-bit unsigned ints. The value is widened so the caller
// receives sizeof(CK_ULONG) bytes.
void FillUlong(const IObj& object, CK_ATTRIBUTE& entry, FillResult& result)
{
    unsigned int narrow = 0;
    const CK_RV rv = object.DoGetAttr(uint32_t(entry.type), narrow);
    // An absent attribute counts as an invalid type. Any other read failure is reported as bad
    // arguments.
    if (rv == QXR_NOT_FOUND) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result.invalid = true;
        return;
    }
    if (rv != CKR_OK) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result.argumentsBad = true;
        return;
    }
    const CK_ULONG wide = narrow;
    PutBytes(entry, reinterpret_cast<const uint8_t*>(&wide), sizeof wide, result);
}

// The point is stored in the form ParseEcPoint yields, which NormaliseCreateTemplate puts in at
// creation. Reading converts it back to DER with EcPointToDer.
void FillEcPoint(const IObj& object, CK_ATTRIBUTE& entry, FillResult& result)
{
    ByteVector stored;
    if (object.GetAttr<CKA_EC_POINT>(stored) != CKR_OK) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result.invalid = true;
        return;
    }
    ByteVector xy, der;
    if (ParseEcPoint(stored.data(), stored.size(), &xy)) der = EcPointToDer(xy);
    // A value of no known form is handed out as it is stored.
    const ByteVector& out = der.empty() ? stored : der;
    PutBytes(entry, out.data(), out.size(), result);
}

// Template attributes are stored in their own encoding. FillTemplateAttribute converts them and
// sets the entry's length, and only its invalid-type and too-small results are recorded here.
void FillTemplate(const IObj& object, CK_ATTRIBUTE& entry, FillResult& result)
{
    ByteVector stored;
    if (object.DoGetAttr(uint32_t(entry.type), stored) != CKR_OK) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result.invalid = true;
        return;
    }
    const CK_RV rv = FillTemplateAttribute(stored, entry);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) result.invalid = true;
    if (rv == CKR_BUFFER_TOO_SMALL) result.tooSmall = true;
}

// The length is in-out. A null buffer offers capacity 0 so that only the stored length comes back.
void FillStored(const IObj& object, CK_ATTRIBUTE& entry, FillResult& result)
{
    uint32_t length = entry.pValue != nullptr ? Capacity(entry.ulValueLen) : 0;
    const CK_RV rv = object.GetAttr(uint32_t(entry.type), entry.pValue, &length);
    if (rv == CKR_OK) {
        entry.ulValueLen = length;
        return;
    }
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    // The object's own codes are mapped: not found becomes an invalid type, too small becomes
    // CKR_BUFFER_TOO_SMALL, and anything else becomes bad arguments.
    if (rv == QXR_NOT_FOUND)
        result.invalid = true;
    else if (rv == QXR_BUFFER_TOO_SMALL)
        result.tooSmall = true;
    else
        result.argumentsBad = true;
}

// Whether C_GetAttributeValue answers the type for the object: it is stored,
// or it is the container name and the object has one.
bool AnswersAttribute(const IObj& object, CK_ATTRIBUTE_TYPE type, const ContainerNameFn& containerName)
{
    if (type != CKA_CONTAINER_NAME) return object.AttrExist(uint32_t(type));
    std::string name;
    return containerName && containerName(&name) != QXR_NOT_FOUND;
}

// Only the first byte is read, and any nonzero value is true. A missing buffer or a zero length
// yields no flag.
bool FlagValue(const CK_ATTRIBUTE& entry, bool* value)
{
    if (entry.pValue == nullptr || entry.ulValueLen == 0) return false;
    *value = *static_cast<const uint8_t*>(entry.pValue) != 0;
    return true;
}

// A null search value matches any object that has a container name. A name that cannot be read
// matches nothing.
bool MatchContainerName(const CK_ATTRIBUTE& entry, const ContainerNameFn& containerName)
{
    std::string name;
    if (!containerName || containerName(&name) != CKR_OK) return false;
    if (entry.pValue == nullptr) return true;
    // The text with its terminating zero: a prefix of it matches.
    if (entry.ulValueLen > name.size() + 1) return false;
    return std::memcmp(entry.pValue, name.c_str(), entry.ulValueLen) == 0;
}

// A search entry's CK_ULONG, given in 8 bytes or in the stored 4.
bool WantedUlong(const CK_ATTRIBUTE& entry, CK_ULONG* wanted)
{
    // An 8-byte value is taken whole and a 4-byte one is widened. Where CK_ULONG is 4 bytes, the
    // first branch handles both.
    if (entry.pValue == nullptr) return false;
    if (entry.ulValueLen == sizeof(CK_ULONG)) {
        std::memcpy(wanted, entry.pValue, sizeof *wanted);
        return true;
    }
    if (entry.ulValueLen == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        std::memcpy(&narrow, entry.pValue, sizeof narrow);
        *wanted = narrow;
        return true;
    }
    return false;
}

// The stored value must be exactly 4 bytes, the form FillUlong reads. Any other stored size never
// matches.
bool MatchUlong(const IObj& object, const CK_ATTRIBUTE& entry)
{
    uint32_t length = 0;
    if (object.GetAttr(uint32_t(entry.type), nullptr, &length) != CKR_OK || length != sizeof(uint32_t)) return false;
    unsigned int stored = 0;
    CK_ULONG wanted = 0;
    if (object.DoGetAttr(uint32_t(entry.type), stored) != CKR_OK || !WantedUlong(entry, &wanted)) return false;
    return wanted == stored;
}

// Both sides are parsed where possible, so a DER-wrapped point and its raw form compare equal. If
// either side fails to parse, the bytes are compared as given.
bool MatchEcPoint(const IObj& object, const CK_ATTRIBUTE& entry)
{
    ByteVector stored;
    if (object.GetAttr<CKA_EC_POINT>(stored) != CKR_OK) return false;
    // A null search value matches only an empty stored point searched with length 0.
    if (entry.pValue == nullptr) return entry.ulValueLen == 0 && stored.empty();
    const auto* wanted = static_cast<const uint8_t*>(entry.pValue);
    ByteVector a, b;
    if (ParseEcPoint(stored.data(), stored.size(), &a) && ParseEcPoint(wanted, entry.ulValueLen, &b)) return a == b;
    return stored.size() == entry.ulValueLen && std::equal(stored.begin(), stored.end(), wanted);
}

// The lengths must agree first, so a zero-length search matches an empty stored value whatever the
// buffer is.
bool MatchBytes(const IObj& object, const CK_ATTRIBUTE& entry)
{
    uint32_t length = 0;
    if (object.GetAttr(uint32_t(entry.type), nullptr, &length) != CKR_OK || length != entry.ulValueLen) return false;
    if (length == 0) return true;
    if (entry.pValue == nullptr) return false;
    ByteVector stored;
    if (object.DoGetAttr(uint32_t(entry.type), stored) != CKR_OK) return false;
    return std::memcmp(stored.data(), entry.pValue, length) == 0;
}

}  // namespace

// Read-only sessions default every class to public. Otherwise keys holding secrets default to
// private. For other classes it returns false, and CreateObject then leaves CKA_PRIVATE as the
// factory set it.
bool DefaultPrivate(CK_STATE state, CK_OBJECT_CLASS objectClass, bool* value)
{
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS) {
        *value = false;
        return true;
    }
    switch (objectClass) {
        case CKO_DATA:
        case CKO_CERTIFICATE:
        case CKO_PUBLIC_KEY:
            *value = false;
            return true;
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            *value = true;
            return true;
        default:
            return false;
    }
}

CK_RV CheckValueSizes(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        // An object holding it would be taken for half a pair by the store.
        if (entry.type == CStoreZarq::kPendingPairTag) return CKR_ATTRIBUTE_TYPE_INVALID;
        // Narrowed attributes must arrive at full CK_ULONG width and fit 32 bits. For example, a
        // value of 0x100000000 is refused.
        if (IsNarrowedAttribute(entry.type)) {
            if (entry.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_ULONG value = 0;
            // With no buffer the value counts as 0, so only the length is checked.
            if (entry.pValue != nullptr) std::memcpy(&value, entry.pValue, sizeof value);
            if (value > kMaxAttributeType) return CKR_ATTRIBUTE_VALUE_INVALID;
        } else if (IsFlagAttribute(entry.type) && entry.ulValueLen != sizeof(CK_BBOOL)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return CKR_OK;
}

// Anything that is not an EC public or private key passes without checks.
CK_RV CheckEcKey(const IObj& key)
{
    unsigned int objectClass = 0, keyType = 0;
    if (key.GetAttr<CKA_CLASS>(objectClass) != CKR_OK ||
        (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY) ||
        key.GetAttr<CKA_KEY_TYPE>(keyType) != CKR_OK || keyType != CKK_EC)
        return CKR_OK;
    ByteVector value, params;
    // Both EC key classes need non-empty parameters. A public key also needs a non-empty point.
    if (key.GetAttr<CKA_EC_PARAMS>(params) != CKR_OK || params.empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (objectClass == CKO_PUBLIC_KEY) {
        ByteVector point;
        return key.GetAttr<CKA_EC_POINT>(point) == CKR_OK && !point.empty() ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
    }
    const CK_RV rv = key.GetAttr<CKA_VALUE>(value);
    if (rv != CKR_OK) return rv == QXR_NOT_FOUND ? CKR_TEMPLATE_INCOMPLETE : rv;
    // The private value must form a valid scalar for the given parameters; an empty result means
    // it does not. Both copies are zeroed before returning, whatever the outcome.
    ByteVector scalar = EcPrivateScalar(params, value);
    const bool valid = !scalar.empty();
    std::fill(value.begin(), value.end(), 0);
    std::fill(scalar.begin(), scalar.end(), 0);
    return valid ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV RefuseClaimedLocal(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // A template that says the key was not made here (as imports do) is
    // taken at its word.
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        bool local = false;
        // Only a CKA_LOCAL entry that reads as true is refused. A false or empty entry passes.
        if (tmpl[i].type == CKA_LOCAL && FlagValue(tmpl[i], &local) && local) return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

// Keys that were not generated here are marked CKA_LOCAL false. This happens before the origin
// flags are settled.
CK_RV SettleKeyOrigin(IObj& key, const CK_ATTRIBUTE* tmpl, CK_ULONG count, KeyOrigin origin)
{
    unsigned int objectClass = 0;
    if (key.GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CKR_GENERAL_ERROR;
    const bool generated = origin == KeyOrigin::Generated;
    if (!generated &&
        (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)) {
        const CK_RV rv = RefuseClaimedLocal(tmpl, count);
        if (rv != CKR_OK) return rv;
        const uint8_t notLocal = 0;
        if (key.SetAttr(uint32_t(CKA_LOCAL), &notLocal, 1) != CKR_OK) return CKR_GENERAL_ERROR;
    }
    // Only private and secret keys carry CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE.
    if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY) return CKR_OK;
    const struct {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    } flags[] = {{CKA_ALWAYS_SENSITIVE, generated && ReadFlag(key, CKA_SENSITIVE, 0) != 0},
                 {CKA_NEVER_EXTRACTABLE, generated && ReadFlag(key, CKA_EXTRACTABLE, 1) == 0}};
    for (const auto& f : flags) {
        // A template that states a different value is inconsistent. For example, creating a key
        // with CKA_ALWAYS_SENSITIVE true returns CKR_TEMPLATE_INCONSISTENT.
        for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
            bool given = false;
            if (tmpl[i].type == f.type && FlagValue(tmpl[i], &given) && given != f.value)
                return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    // Both flags are written only after both template checks pass.
    for (const auto& f : flags) {
        const uint8_t byte = f.value ? 1 : 0;
        if (key.SetAttr(uint32_t(f.type), &byte, 1) != CKR_OK) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// Example: an AES value of 16 bytes given with CKA_VALUE_LEN 32 is inconsistent. A template
// without CKA_VALUE_LEN passes.
CK_RV CheckCreatedValueLen(const IObj& key)
{
    if (!HasValueLength(key) || !key.AttrExist(CKA_VALUE_LEN)) return CKR_OK;
    unsigned int given = 0;
    if (key.GetAttr<CKA_VALUE_LEN>(given) != CKR_OK || given != ValueLength(key)) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV FillAttributes(const IObj& object, CK_ATTRIBUTE* tmpl, CK_ULONG count, const ContainerNameFn& containerName)
{
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    unsigned int objectClass = 0, keyType = 0;
    if (object.GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CKR_GENERAL_ERROR;
    object.GetAttr<CKA_KEY_TYPE>(keyType);
    // A key that is sensitive, or not extractable, hides its value. A missing CKA_EXTRACTABLE
    // counts as extractable.
    const bool hidden = ReadFlag(object, CKA_SENSITIVE, 0) != 0 || ReadFlag(object, CKA_EXTRACTABLE, 1) == 0;
    const bool rsaPrivate = objectClass == CKO_PRIVATE_KEY && keyType == CKK_RSA;
    const bool valueLength = HasValueLength(object);

    FillResult result;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& entry = tmpl[i];
        uint8_t flag = 0;
        // Types wider than 32 bits are reported invalid without any read, since truncating them
        // could name a stored attribute.
        if (!StorableType(entry.type)) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result.invalid = true;
        } else if (hidden && (entry.type == CKA_VALUE || (rsaPrivate && IsRsaPrivatePart(entry.type)))) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result.sensitive = true;
        } else if (entry.type == CKA_CONTAINER_NAME) {
            std::string name;
            const CK_RV rv = containerName ? containerName(&name) : CK_RV(QXR_NOT_FOUND);
            if (rv == QXR_NOT_FOUND) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result.invalid = true;
            } else if (rv != CKR_OK) {
                return rv;
            } else if (entry.pValue != nullptr && entry.ulValueLen < name.size()) {
                entry.ulValueLen = name.size();
                result.tooSmall = true;
            } else {
                PutBytes(entry, reinterpret_cast<const uint8_t*>(name.data()), name.size(), result);
            }
        } else if (entry.type == CKA_EC_POINT) {
            FillEcPoint(object, entry, result);
        } else if (IsTemplateAttribute(entry.type)) {
            FillTemplate(object, entry, result);
        } else if (entry.type == CKA_VALUE_LEN && valueLength) {
            const CK_ULONG length = ValueLength(object);
            PutBytes(entry, reinterpret_cast<const uint8_t*>(&length), sizeof length, result);
        } else if (OriginFlag(object, entry.type, &flag)) {
            PutBytes(entry, &flag, 1, result);
        } else if (IsNarrowedAttribute(entry.type)) {
            FillUlong(object, entry, result);
        } else {
            FillStored(object, entry, result);
        }
    }
    // A single code covers the whole template, after every entry has been filled or marked.
    return result.Code();
}

// Every entry is checked before ApplySetTemplate changes anything. A template refused here
// therefore leaves the object as it was.
CK_RV CheckSetTemplate(const IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       const ContainerNameFn& containerName)
{
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    unsigned int objectClass = 0, certType = 0;
    if (object.GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CKR_GENERAL_ERROR;
    object.GetAttr<CKA_CERTIFICATE_TYPE>(certType);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        if (!StorableType(entry.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        // A type of the standard is fixed or open by the class's rule, held or
        // not; any other is known only through the object that holds it.
        if (!IsStandardAttributeType(entry.type) && !AnswersAttribute(object, entry.type, containerName))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (entry.pValue == nullptr && entry.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
        const AttributeChange change = AttributeChangeRule(objectClass, certType, entry.type);
        const bool oneWay = change == AttributeChange::OnlyToTrue || change == AttributeChange::OnlyToFalse;
        bool flag = false;
        // One-way attributes and CKA_ALWAYS_AUTHENTICATE need a readable flag to compare with.
        if ((oneWay || entry.type == CKA_ALWAYS_AUTHENTICATE) && !FlagValue(entry, &flag)) return CKR_ARGUMENTS_BAD;
        const CK_RV sized = CheckValueSizes(&entry, 1);
        if (sized != CKR_OK) return sized;
        if (change == AttributeChange::Fixed) return CKR_ATTRIBUTE_READ_ONLY;
        // Example for a one-way attribute that may only become true: a stored 1 asked to become 0
        // is read-only. A stored 0 may become either value.
        if (change == AttributeChange::OnlyToTrue && !flag && ReadFlag(object, entry.type, 0) != 0)
            return CKR_ATTRIBUTE_READ_ONLY;
        if (change == AttributeChange::OnlyToFalse && flag && ReadFlag(object, entry.type, 1) == 0)
            return CKR_ATTRIBUTE_READ_ONLY;
        // CKA_ALWAYS_AUTHENTICATE can be switched on only for a private key that is itself
        // CKA_PRIVATE.
        if (entry.type == CKA_ALWAYS_AUTHENTICATE && flag && objectClass == CKO_PRIVATE_KEY &&
            ReadFlag(object, CKA_PRIVATE, 0) == 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        ByteVector stored;
        if (IsTemplateAttribute(entry.type) && StoredTemplateValue(entry, &stored) != CKR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // SetAttr takes a 32-bit length, so a longer value is refused here rather than truncated
        // later.
        if (entry.ulValueLen > 0xFFFFFFFFul) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV ApplySetTemplate(IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // Before and after the change: a key that was not sensitive (or was
    // extractable) at either moment loses the flag for good.
    const CK_ATTRIBUTE_TYPE kOrigin[] = {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE};
    bool lost[2] = {false, false};
    // The origin flags are read before any change, so that a key that lost sensitivity or
    // extractability mid-template stays marked.
    for (int k = 0; k < 2; ++k) {
        uint8_t flag = 0;
        lost[k] = OriginFlag(object, kOrigin[k], &flag) && flag == 0;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        CK_RV rv;
        ByteVector stored;
        if (IsTemplateAttribute(entry.type)) {
            if ((rv = StoredTemplateValue(entry, &stored)) != CKR_OK) return rv;
            rv = object.DoSetAttr(uint32_t(entry.type), stored);
        } else {
            // The 32-bit cast is within range because CheckSetTemplate refused longer values.
            rv = object.SetAttr(uint32_t(entry.type), entry.pValue, uint32_t(entry.ulValueLen));
        }
        if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    }
    for (int k = 0; k < 2; ++k) {
        uint8_t flag = 0;
        // Example: a key with CKA_ALWAYS_SENSITIVE 1 set to CKA_SENSITIVE 0 answers 0 afterwards,
        // and its stored flag is cleared for good.
        if (OriginFlag(object, kOrigin[k], &flag) && (flag == 0 || lost[k])) {
            flag = 0;
            if (object.SetAttr(uint32_t(kOrigin[k]), &flag, 1) != CKR_OK) return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

// The copy's EC point entries point into storage, and the others into the caller's buffers, so
// both must outlive the copy. Reserving count up front keeps storage from reallocating, as each
// entry adds at most one element.
bool NormaliseCreateTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out,
                             std::vector<ByteVector>* storage)
{
    out->assign(tmpl, tmpl + count);
    storage->clear();
    storage->reserve(count);
    for (CK_ATTRIBUTE& entry : *out) {
        if (entry.type != CKA_EC_POINT) continue;
        ByteVector xy;
        // A point that does not parse fails the whole copy. The caller then returns
        // CKR_ATTRIBUTE_VALUE_INVALID.
        if (!ParseEcPoint(static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen, &xy)) return false;
        storage->push_back(std::move(xy));
        entry.pValue = storage->back().data();
        entry.ulValueLen = storage->back().size();
    }
    return true;
}

// Every entry must match, and an empty template matches every object.
bool MatchesTemplate(const IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count, const ContainerNameFn& containerName)
{
    if (tmpl == nullptr && count != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = tmpl[i];
        bool kept;
        CK_ULONG wanted = 0;
        uint8_t flag = 0;
        // The computed CKA_VALUE_LEN and the origin flags are tried before the narrowed path, so
        // they are compared as answered rather than as stored.
        if (!StorableType(entry.type))
            kept = false;
        else if (entry.type == CKA_CONTAINER_NAME)
            kept = MatchContainerName(entry, containerName);
        else if (entry.type == CKA_EC_POINT)
            kept = MatchEcPoint(object, entry);
        else if (entry.type == CKA_VALUE_LEN && HasValueLength(object))
            kept = WantedUlong(entry, &wanted) && wanted == ValueLength(object);
        else if (OriginFlag(object, entry.type, &flag))
            kept = entry.pValue != nullptr && entry.ulValueLen == 1 &&
                   (*static_cast<const uint8_t*>(entry.pValue) != 0) == (flag != 0);
        else if (IsNarrowedAttribute(entry.type))
            kept = MatchUlong(object, entry);
        else
            kept = MatchBytes(object, entry);
        if (!kept) return false;
    }
    return true;
}

}  // namespace qx
