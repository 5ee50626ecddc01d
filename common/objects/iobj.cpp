// IObj: the attribute map and its raw and typed accessors.
#include "common/objects/iobj.h"

#include <cstring>

namespace qx {

bool IsNarrowedAttribute(CK_ULONG type)
{
    switch (type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_KEY_TYPE:
        case CKA_MODULUS_BITS:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_VENDOR_KEY_FID:
            return true;
        default:
            return false;
    }
}

IObj::~IObj() = default;

// Each write calls DropBuilt before the map changes, so a kept built value never outlives the
// attributes it was made from, even when the new value equals the old one. A zero length stores an
// empty value, so the attribute then exists but is empty. For example, a CKA_CLASS given in 8
// bytes is stored as 4.
CK_RV IObj::SetAttr(uint32_t type, const void* value, uint32_t length)
{
    if (!value && length != 0) return CKR_ARGUMENTS_BAD;
    // A CK_ULONG given in 8 bytes keeps its low 32 bits (the first 4 on this little-endian host).
    if (length == 8 && IsNarrowedAttribute(type)) length = 4;
    const auto* bytes = static_cast<const uint8_t*>(value);
    DropBuilt();
    attrs_[type] = length ? ByteVector(bytes, bytes + length) : ByteVector();
    return CKR_OK;
}

CK_RV IObj::GetAttr(uint32_t type, void* buffer, uint32_t* length) const
{
    if (!length) return CKR_ARGUMENTS_BAD;
    auto it = attrs_.find(type);
    if (it == attrs_.end()) {
        *length = 0;
        return QXR_NOT_FOUND;
    }
    const auto size = static_cast<uint32_t>(it->second.size());
    if (!buffer) {
        *length = size;
        return CKR_OK;
    }
    // The size check comes before anything is written, so a too-small buffer keeps its contents
    // and *length keeps the caller's size.
    if (*length < size) return QXR_BUFFER_TOO_SMALL;
    // Clearing the whole given buffer leaves the bytes past a shorter value zero. A 1-byte value
    // read into a 4-byte buffer fills byte 0 and zeroes bytes 1 to 3.
    std::memset(buffer, 0, *length);
    if (size) std::memcpy(buffer, it->second.data(), size);
    *length = size;
    return CKR_OK;
}

bool IObj::AttrExist(uint32_t type) const { return attrs_.count(type) != 0; }

// The list is not cleared first, so the numbers are added after whatever the caller already holds.
// The ascending order comes from std::map.
CK_RV IObj::GetAllTags(std::vector<uint32_t>& list) const
{
    for (const auto& entry : attrs_) list.push_back(static_cast<uint32_t>(entry.first));
    return CKR_OK;
}

CK_RV IObj::Init(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (count > 0 && !tmpl) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A length past 32 bits would be cut short; refuse it instead.
        if (tmpl[i].ulValueLen > 0xFFFFFFFFUL) return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_RV rv =
            SetAttr(static_cast<uint32_t>(tmpl[i].type), tmpl[i].pValue, static_cast<uint32_t>(tmpl[i].ulValueLen));
        if (rv != CKR_OK) return rv;
    }
    // CheckAttributes is virtual, so the derived class's defaults and checks run here. An entry
    // refused part way leaves the earlier entries applied.
    return CheckAttributes();
}

// The copy is a plain IObj, so its CheckAttributes is only the CKA_CLASS test. Its built value
// starts empty and is not carried over.
std::shared_ptr<IObj> IObj::Copy() const
{
    auto copy = std::make_shared<IObj>(id_);
    copy->attrs_ = attrs_;
    return copy;
}

void IObj::SwapAttributes(IObj& other)
{
    // Both sides drop what they kept, because each now holds the other's attributes.
    DropBuilt();
    other.DropBuilt();
    attrs_.swap(other.attrs_);
}

void IObj::Destroy()
{
    DropBuilt();
    attrs_.clear();
}

std::shared_ptr<const void> IObj::GetBuilt(const void* kind, uint64_t* stamp) const
{
    std::lock_guard<std::mutex> hold(builtLock_);
    *stamp = changes_;
    return kind != nullptr && kind == builtKind_ ? built_ : nullptr;
}

void IObj::KeepBuilt(const void* kind, std::shared_ptr<const void> built, uint64_t stamp) const
{
    // The old value is declared before the lock, so it is destroyed after the lock is released.
    // Its destructor then never runs while builtLock_ is held.
    std::shared_ptr<const void> old;
    std::lock_guard<std::mutex> hold(builtLock_);
    // A stamp that no longer matches means the build used attributes that have since changed, so
    // it is thrown away.
    if (stamp != changes_) return;
    builtKind_ = kind;
    old.swap(built_);
    built_ = std::move(built);
}

void IObj::DropBuilt()
{
    std::shared_ptr<const void> old;
    std::lock_guard<std::mutex> hold(builtLock_);
    // Raising the count makes a build already under way fail its KeepBuilt.
    ++changes_;
    builtKind_ = nullptr;
    old.swap(built_);
}

CK_RV IObj::CheckAttributes() { return AttrExist(CKA_CLASS) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE; }

CK_RV IObj::DoGetAttr(uint32_t type, unsigned int& value) const
{
    // The length is the variable's size, so a stored value wider than the variable is refused by
    // GetAttr as too small.
    uint32_t length = sizeof(value);
    return GetAttr(type, &value, &length);
}

CK_RV IObj::DoGetAttr(uint32_t type, unsigned char& value) const
{
    uint32_t length = sizeof(value);
    return GetAttr(type, &value, &length);
}

CK_RV IObj::DoGetAttr(uint32_t type, ByteVector& value) const
{
    uint32_t length = 0;
    CK_RV rv = GetAttr(type, nullptr, &length);
    if (rv != CKR_OK) return rv;
    // An empty value is answered without a second call. data() of an empty vector may be null, and
    // GetAttr treats a null buffer as a length query.
    if (length == 0) {
        value.clear();
        return CKR_OK;
    }
    value.resize(length);
    return GetAttr(type, value.data(), &length);
}

CK_RV IObj::DoSetAttr(uint32_t type, const unsigned int& value) { return SetAttr(type, &value, sizeof(value)); }

CK_RV IObj::DoSetAttr(uint32_t type, const unsigned char& value) { return SetAttr(type, &value, sizeof(value)); }

CK_RV IObj::DoSetAttr(uint32_t type, const ByteVector& value)
{
    // An empty vector passes null with length 0, which SetAttr accepts as an empty value.
    return SetAttr(type, value.empty() ? nullptr : value.data(), static_cast<uint32_t>(value.size()));
}

const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    if (!tmpl) return nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == type) return &tmpl[i];
    return nullptr;
}

}  // namespace qx
