// IContainerManager: key containers, each a name and two key pairs
// (signature, key exchange) of private key, public key and certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/objects/iobj.h"

namespace qx {

enum QX_OBJ_TYPE_E : uint32_t {
    QX_OBJ_PRIVATE_KEY = 0,
    QX_OBJ_PUBLIC_KEY = 1,
    QX_OBJ_CERTIFICATE = 2,
};

enum QX_OBJ_USAGE_E : uint32_t {
    QX_USAGE_SIGNATURE = 0,
    QX_USAGE_EXCHANGE = 1,
};

class IContainerManager {
public:
    virtual ~IContainerManager() = default;
    virtual CK_RV CheckUpdate() = 0;
    // Appends the indexes of all containers, ascending.
    virtual CK_RV GetContainerList(std::vector<uint32_t>& indexes) = 0;
    virtual CK_RV GetContainerName(uint32_t index, std::wstring& name) = 0;
    virtual CK_RV GetContainerIndex(const std::wstring& name, uint32_t& index) = 0;
    virtual CK_RV CreateContainer(const std::wstring& name, uint32_t& index) = 0;
    virtual CK_RV DestroyContainer(uint32_t index) = 0;
    // The optional pointers fix the container, the pair and the slot.
    virtual CK_RV AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                         const QX_OBJ_TYPE_E* type) = 0;
    virtual CK_RV RemoveObj(const IObjPtr& object, bool removeEmpty) = 0;
    // Takes out an object that another process destroyed, whose container
    // files were just read: the references they give stay (a key file
    // identifier is given again at once and may already name the next key),
    // and a container left with neither key nor reference goes. Nothing is
    // written.
    virtual CK_RV ReleaseGoneObj(const IObjPtr& object) = 0;
    // Puts an object back where a removal that could not be finished took it
    // from: its slot of the container at `index`, made again there under
    // `name` when the removal dropped it. Kept as one change.
    virtual CK_RV RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                             QX_OBJ_TYPE_E type) = 0;
    virtual CK_RV GetObj(uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type, IObjPtr& object) = 0;
    virtual CK_RV GetObjContainer(const IObjPtr& object, uint32_t& index, QX_OBJ_USAGE_E& usage,
                                  QX_OBJ_TYPE_E& type) = 0;
    // True (with the index) when a held object of another class has the
    // object's modulus as its check value.
    virtual bool CheckMatchedKeyObj(const IObjPtr& object, uint32_t& index) = 0;
    // CKR_DEVICE_MEMORY when placing the object as AddObj does without a
    // fixed place would need a new container and no index is left for one;
    // a null object asks for a new container's room alone. Asked before a
    // key is written anywhere, so that a key refused for want of a container
    // leaves nothing behind. Changes no file.
    virtual CK_RV CheckRoom(const IObjPtr& object) = 0;
};

}  // namespace qx
