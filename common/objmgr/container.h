// Key container records and the rules that classify an object for them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/objmgr/icontainer_manager.h"

namespace qx {

constexpr size_t kContainerNameUnits = 40;

struct key_pair_t {
    // Key file identifiers by type (private, public), as read from the
    // module's container map; 0 for none.
    uint32_t references[2] = {0, 0};
    // The pair's key size in bits as read from the container map; 0 once a
    // key of the pair leaves it here.
    uint32_t bits = 0;
    // Objects by type (private, public, certificate).
    IObjPtr objects[3];

    // Neither key slot is taken (a certificate does not count).
    bool Empty() const { return !objects[QX_OBJ_PRIVATE_KEY] && !objects[QX_OBJ_PUBLIC_KEY]; }
    // Frees the first slot holding this very object; a key's reference goes
    // with it, as the key file is no longer this container's.
    bool Erase(const IObjPtr& object);
    // Frees the first slot holding this very object and keeps its reference.
    bool Release(const IObjPtr& object);
};

struct container_t {
    std::wstring name;
    std::array<uint16_t, kContainerNameUnits> units{};
    bool isDefault = false;
    key_pair_t pairs[2];

    bool Empty() const { return pairs[0].Empty() && pairs[1].Empty(); }
    // Some key slot keeps a key file reference as read.
    bool NamesKeyFiles() const;
    bool Erase(const IObjPtr& object);
    bool Release(const IObjPtr& object);
    // Stores the reference and frees the slot whose object no longer has it.
    void SetReference(uint32_t value, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type);
    // Clears a reference as read to this key file in the slots of this type
    // that hold no object, but for the pair `kept`; true when there was one.
    bool ForgetReference(uint32_t fid, QX_OBJ_TYPE_E type, const key_pair_t* kept = nullptr);
    // The CKA_VENDOR_KEY_FID of the object in the slot, 0 when none.
    uint32_t GetReference(QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type) const;
    // What the container map keeps for a key slot: the key file of the
    // object in it; for a slot with no object here, the reference as read
    // (another program's key, or one whose object is not taken in yet).
    uint32_t SavedReference(QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type) const;
    // Sets the name and its 16-bit form; false (nothing changed) beyond 40 units.
    bool SetName(const std::wstring& text);
};

void ConvertWcharArrayToU2(uint16_t* units, const wchar_t* text, size_t count);
void ConvertU2ToWcharArray(const uint16_t* units, wchar_t* text, size_t count);

CK_RV GetObjTypeInContainer(const IObj& object, QX_OBJ_TYPE_E& type);
CK_RV GetObjUsageInContainer(const IObj& object, QX_OBJ_TYPE_E type, QX_OBJ_USAGE_E& usage);
// RSA modulus, EC point, or the RSA modulus of an X.509 certificate.
CK_RV GetCheckValue(const IObj& object, QX_OBJ_TYPE_E type, ByteVector& value);

}  // namespace qx
