// IObj: a PKCS#11 object, a 32-bit handle plus an ordered map from attribute
// number to byte value, with raw and typed accessors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/qx_result.h"
#include "platform/cryptoki.h"

namespace qx {

using ByteVector = std::vector<uint8_t>;

// True for the CK_ULONG-valued attributes an object keeps in 4 bytes.
bool IsNarrowedAttribute(CK_ULONG type);

// Value form of the attributes reached through the typed accessors.
template <CK_ULONG N>
struct qx_type_trait;

#define QX_TYPE_TRAIT(attr, T)   \
    template <>                  \
    struct qx_type_trait<attr> { \
        using data_type = T;     \
    }
QX_TYPE_TRAIT(CKA_CLASS, unsigned int);
QX_TYPE_TRAIT(CKA_CERTIFICATE_TYPE, unsigned int);
QX_TYPE_TRAIT(CKA_CERTIFICATE_CATEGORY, unsigned int);
QX_TYPE_TRAIT(CKA_KEY_TYPE, unsigned int);
QX_TYPE_TRAIT(CKA_MODULUS_BITS, unsigned int);
QX_TYPE_TRAIT(CKA_VALUE_BITS, unsigned int);
QX_TYPE_TRAIT(CKA_VALUE_LEN, unsigned int);
QX_TYPE_TRAIT(CKA_VENDOR_KEY_FID, unsigned int);
QX_TYPE_TRAIT(CKA_TOKEN, unsigned char);
QX_TYPE_TRAIT(CKA_PRIVATE, unsigned char);
QX_TYPE_TRAIT(CKA_TRUSTED, unsigned char);
QX_TYPE_TRAIT(CKA_SENSITIVE, unsigned char);
QX_TYPE_TRAIT(CKA_ENCRYPT, unsigned char);
QX_TYPE_TRAIT(CKA_DECRYPT, unsigned char);
QX_TYPE_TRAIT(CKA_WRAP, unsigned char);
QX_TYPE_TRAIT(CKA_UNWRAP, unsigned char);
QX_TYPE_TRAIT(CKA_SIGN, unsigned char);
QX_TYPE_TRAIT(CKA_SIGN_RECOVER, unsigned char);
QX_TYPE_TRAIT(CKA_VERIFY, unsigned char);
QX_TYPE_TRAIT(CKA_VERIFY_RECOVER, unsigned char);
QX_TYPE_TRAIT(CKA_DERIVE, unsigned char);
QX_TYPE_TRAIT(CKA_EXTRACTABLE, unsigned char);
QX_TYPE_TRAIT(CKA_LOCAL, unsigned char);
QX_TYPE_TRAIT(CKA_NEVER_EXTRACTABLE, unsigned char);
QX_TYPE_TRAIT(CKA_ALWAYS_SENSITIVE, unsigned char);
QX_TYPE_TRAIT(CKA_MODIFIABLE, unsigned char);
QX_TYPE_TRAIT(CKA_COPYABLE, unsigned char);
QX_TYPE_TRAIT(CKA_DESTROYABLE, unsigned char);
QX_TYPE_TRAIT(CKA_ALWAYS_AUTHENTICATE, unsigned char);
QX_TYPE_TRAIT(CKA_WRAP_WITH_TRUSTED, unsigned char);
QX_TYPE_TRAIT(CKA_VALUE, ByteVector);
QX_TYPE_TRAIT(CKA_MODULUS, ByteVector);
QX_TYPE_TRAIT(CKA_PUBLIC_EXPONENT, ByteVector);
QX_TYPE_TRAIT(CKA_PRIVATE_EXPONENT, ByteVector);
QX_TYPE_TRAIT(CKA_PRIME_1, ByteVector);
QX_TYPE_TRAIT(CKA_PRIME_2, ByteVector);
QX_TYPE_TRAIT(CKA_EXPONENT_1, ByteVector);
QX_TYPE_TRAIT(CKA_EXPONENT_2, ByteVector);
QX_TYPE_TRAIT(CKA_COEFFICIENT, ByteVector);
QX_TYPE_TRAIT(CKA_PRIME, ByteVector);
QX_TYPE_TRAIT(CKA_BASE, ByteVector);
QX_TYPE_TRAIT(CKA_EC_PARAMS, ByteVector);
QX_TYPE_TRAIT(CKA_EC_POINT, ByteVector);
#undef QX_TYPE_TRAIT

class IObj {
public:
    explicit IObj(uint32_t id = 0) : id_(id) {}
    virtual ~IObj();
    IObj(const IObj&) = delete;
    IObj& operator=(const IObj&) = delete;

    uint32_t GetID() const { return id_; }
    void SetID(uint32_t id) { id_ = id; }

    // Replaces the attribute's value; a CK_ULONG attribute given in 8 bytes
    // keeps its first 4. A null value with a non-zero length is refused (7).
    CK_RV SetAttr(uint32_t type, const void* value, uint32_t length);
    // 7 for a null length; 0x10003 (length 0) when absent; a null buffer is a
    // length query; 0x10004 (nothing changed) when the buffer is too small;
    // else the whole buffer is cleared, the value copied and its length set.
    CK_RV GetAttr(uint32_t type, void* buffer, uint32_t* length) const;
    bool AttrExist(uint32_t type) const;
    // Appends every attribute number present, ascending (the order objects are stored in).
    CK_RV GetAllTags(std::vector<uint32_t>& list) const;
    // Applies the template (the last occurrence of a number wins), then CheckAttributes.
    CK_RV Init(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

    // A plain object with this one's handle and attributes: a change is
    // staged on it and taken over only once it is stored.
    std::shared_ptr<IObj> Copy() const;
    // Takes the attributes of `other`, which gets this object's in exchange.
    void SwapAttributes(IObj& other);

    virtual void Destroy();
    // Completes the defaults and validates the object; the base needs CKA_CLASS.
    virtual CK_RV CheckAttributes();

    // Typed accessors for the attributes qx_type_trait knows.
    template <CK_ULONG N>
    CK_RV GetAttr(typename qx_type_trait<N>::data_type& value) const
    {
        return DoGetAttr(static_cast<uint32_t>(N), value);
    }
    template <CK_ULONG N>
    CK_RV SetAttr(const typename qx_type_trait<N>::data_type& value)
    {
        return DoSetAttr(static_cast<uint32_t>(N), value);
    }

    // Typed reads: absent gives 0x10003 and leaves the variable as it was, a
    // stored value wider than the variable gives 0x10004, a shorter one is
    // zero-extended.
    CK_RV DoGetAttr(uint32_t type, unsigned int& value) const;
    CK_RV DoGetAttr(uint32_t type, unsigned char& value) const;
    CK_RV DoGetAttr(uint32_t type, ByteVector& value) const;
    CK_RV DoSetAttr(uint32_t type, const unsigned int& value);
    CK_RV DoSetAttr(uint32_t type, const unsigned char& value);
    CK_RV DoSetAttr(uint32_t type, const ByteVector& value);

    // What an algorithm built from this object's attributes (a loaded key),
    // kept so that the next operation with the object need not build it
    // again; `kind` names the builder (the address of one of its constants).
    // Any change of an attribute drops it. GetBuilt answers null when nothing
    // of that kind is kept and gives the stamp to build under: KeepBuilt
    // keeps nothing when an attribute changed since.
    std::shared_ptr<const void> GetBuilt(const void* kind, uint64_t* stamp) const;
    void KeepBuilt(const void* kind, std::shared_ptr<const void> built, uint64_t stamp) const;

private:
    void DropBuilt();

    uint32_t id_;
    std::map<uint64_t, ByteVector> attrs_;
    mutable std::mutex builtLock_;
    mutable const void* builtKind_ = nullptr;
    uint64_t changes_ = 0;  // attribute changes, under builtLock_
    mutable std::shared_ptr<const void> built_;
};

using IObjPtr = std::shared_ptr<IObj>;

// The first template entry of the given type, or null (also for a null template).
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type);

}  // namespace qx
