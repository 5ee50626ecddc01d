// Handles, the store-backed manager's events and the change replay.
#include "common/objmgr/obj_mgr.h"

#include <utility>

#include "common/objmgr/cont_mgr_fs.h"
#include "common/objmgr/slot_services.h"

namespace qx {

CK_RV ReadObjectClass(const IObj& object, uint32_t& objectClass)
{
    unsigned int value = 0;
    const CK_RV rv = object.GetAttr<CKA_CLASS>(value);
    if (rv == CKR_OK) objectClass = value;
    return rv;
}

namespace {

bool HasContainer(uint32_t objectClass)
{
    return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
}

}  // namespace

void ObjMgrImpl::MakeIDFor(const IObjPtr& object)
{
    if (!object || object->GetID() != 0) return;
    do {
        ++counter_;
    } while (counter_ == 0 || GetObject(counter_));
    object->SetID(counter_);
}

CK_RV ObjMgrImpl::AddObject(const IObjPtr& object)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    MakeIDFor(object);
    objects_[object->GetID()] = object;
    return CKR_OK;
}

CK_RV ObjMgrImpl::DestroyObject(const IObjPtr& object)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    objects_.erase(object->GetID());
    return CKR_OK;
}

IObjPtr ObjMgrImpl::GetObject(uint32_t handle)
{
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

CK_RV ObjMgrImpl::GetAllObj(ObjList& list)
{
    for (const auto& entry : objects_) list.push_back(entry.second);
    return CKR_OK;
}

CK_RV ObjMgrWithStore::AddObject(const IObjPtr& object)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    if (!object) return CKR_ARGUMENTS_BAD;
    MakeIDFor(object);
    uint32_t objectClass = 0x80000000;
    ReadObjectClass(*object, objectClass);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (slots) slots->BroadcastProcessEvent(tokenName_, obj_event::kStoreBegin, objectClass, false);
    const CK_RV rv = store_->StoreObj(object);
    if (slots)
        slots->BroadcastProcessEvent(tokenName_, rv == CKR_OK ? obj_event::kStoreSucceeded : obj_event::kStoreFailed,
                                     objectClass, false);
    if (rv != CKR_OK) return rv;
    return ObjMgrImpl::AddObject(object);
}

CK_RV ObjMgrWithStore::AddPair(const IObjPtr& first, const IObjPtr& second)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    if (!first || !second) return CKR_ARGUMENTS_BAD;
    MakeIDFor(first);
    MakeIDFor(second);
    uint32_t classes[2] = {0x80000000, 0x80000000};
    ReadObjectClass(*first, classes[0]);
    ReadObjectClass(*second, classes[1]);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (slots)
        for (uint32_t objectClass : classes)
            slots->BroadcastProcessEvent(tokenName_, obj_event::kStoreBegin, objectClass, false);
    const CK_RV rv = store_->StorePair(first, second);
    if (slots)
        for (uint32_t objectClass : classes)
            slots->BroadcastProcessEvent(
                tokenName_, rv == CKR_OK ? obj_event::kStoreSucceeded : obj_event::kStoreFailed, objectClass, false);
    if (rv != CKR_OK) return rv;
    ObjMgrImpl::AddObject(first);
    return ObjMgrImpl::AddObject(second);
}

CK_RV ObjMgrWithStore::UpdateObject(const IObjPtr& object)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    const CK_RV rv = store_->StoreObj(object);
    if (rv != CKR_OK) return rv;
    ObjMgrImpl::UpdateObject(object);
    return CKR_OK;
}

CK_RV ObjMgrWithStore::DestroyObject(const IObjPtr& object)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    const CK_RV rv = store_->PurgeObj(object);
    if (rv != CKR_OK) return rv;
    return ObjMgrImpl::DestroyObject(object);
}

CK_RV ObjMgrWithStore::CheckDestroy(const IObjPtr& object)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    return store_->CheckPurge(object);
}

CK_RV ObjMgrWithStore::CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed)
{
    if (!store_) return CKR_TOKEN_NOT_RECOGNIZED;
    ObjList all, newObjects, goneObjects, changedObjects;
    CK_RV rv = GetAllObj(all);
    if (rv == CKR_OK) rv = store_->CheckUpdate(all, newObjects, goneObjects, changedObjects);
    if (rv != CKR_OK) return rv;
    for (const IObjPtr& o : newObjects)
        if ((rv = ObjMgrImpl::AddObject(o)) != CKR_OK) return rv;
    for (const IObjPtr& o : goneObjects)
        if ((rv = ObjMgrImpl::DestroyObject(o)) != CKR_OK) return rv;
    for (const IObjPtr& o : changedObjects)
        if ((rv = ObjMgrImpl::UpdateObject(o)) != CKR_OK) return rv;
    if (added) added->insert(added->end(), newObjects.begin(), newObjects.end());
    if (changed) changed->insert(changed->end(), changedObjects.begin(), changedObjects.end());
    if (removed) removed->insert(removed->end(), goneObjects.begin(), goneObjects.end());
    return CKR_OK;
}

// The container reference goes before the object file: a key file that a cut
// leaves behind is then named by nothing, and the key-file clean-up frees it.
// What the object manager refuses outright is asked first, so that such a
// destroy writes nothing. When the container write or the object's destroy
// fails, the object goes back into its container, at its index and in one
// save: the key stays whole, and a cut in that save never leaves the
// container made again without its key. Once the object file is gone the
// destroy has happened, whatever the card answers after that.
CK_RV DestroyOutOfContainer(IObjectManager& objects, IContainerManager& containers, const IObjPtr& object,
                            bool removeEmpty)
{
    CK_RV rv = objects.CheckDestroy(object);
    if (rv != CKR_OK) return rv;
    uint32_t index = 0;
    QX_OBJ_USAGE_E usage = QX_USAGE_SIGNATURE;
    QX_OBJ_TYPE_E type = QX_OBJ_PRIVATE_KEY;
    std::wstring name;
    const bool placed = containers.GetObjContainer(object, index, usage, type) == CKR_OK &&
                        containers.GetContainerName(index, name) == CKR_OK;
    rv = containers.RemoveObj(object, removeEmpty);
    if (rv == CKR_OK) rv = objects.DestroyObject(object);
    if (rv != CKR_OK && placed) containers.RestoreObj(object, name, index, usage, type);
    return rv;
}

// A key that would need a container the map has no room for is refused
// before it is stored: stored, it would stay outside every container for
// good, where software that reads the map does not find it. A container
// failure after the object was stored (a card fault in the save) is not the
// caller's failure: the object stays on the token, the next save writes its
// container, and a retry would only store it twice.
CK_RV ObjMgrWithCont::AddObject(const IObjPtr& object)
{
    if (!objects_ || !containers_) return CKR_GENERAL_ERROR;
    if (!object) return CKR_ARGUMENTS_BAD;
    uint32_t objectClass = 0;
    const CK_RV classRead = ReadObjectClass(*object, objectClass);
    const bool inContainer = classRead == CKR_OK && HasContainer(objectClass);
    CK_RV rv = CKR_OK;
    if (inContainer && (rv = containers_->CheckRoom(object)) != CKR_OK) return rv;
    rv = objects_->AddObject(object);
    if (rv != CKR_OK) return rv;
    if (classRead != CKR_OK) return classRead;
    if (inContainer) containers_->AddObj(object, nullptr, nullptr, nullptr);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (!slots) return CKR_GENERAL_ERROR;
    slots->BroadcastProcessEvent(tokenName_, obj_event::kAdded, 0, false);
    return CKR_OK;
}

CK_RV ObjMgrWithCont::AddPair(const IObjPtr& first, const IObjPtr& second)
{
    if (!objects_ || !containers_) return CKR_GENERAL_ERROR;
    if (!first || !second) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (const IObjPtr& object : {first, second}) {
        uint32_t objectClass = 0;
        if (ReadObjectClass(*object, objectClass) == CKR_OK && HasContainer(objectClass) &&
            (rv = containers_->CheckRoom(object)) != CKR_OK)
            return rv;
    }
    rv = objects_->AddPair(first, second);
    if (rv != CKR_OK) return rv;
    // The private key is placed first, as a replay of the pair places it, so
    // that the pair goes where the private key's usage puts it and its
    // public key joins it there: an EC signing key takes the signature pair,
    // though its public key's flags would name the exchange pair.
    IObjPtr placing[2] = {first, second};
    uint32_t secondClass = 0;
    if (ReadObjectClass(*second, secondClass) == CKR_OK && secondClass == CKO_PRIVATE_KEY)
        std::swap(placing[0], placing[1]);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    for (const IObjPtr& object : placing) {
        uint32_t objectClass = 0;
        rv = ReadObjectClass(*object, objectClass);
        if (rv != CKR_OK) return rv;
        // As for one object: a container failure leaves the key stored, outside any container.
        if (HasContainer(objectClass)) containers_->AddObj(object, nullptr, nullptr, nullptr);
        if (!slots) return CKR_GENERAL_ERROR;
        slots->BroadcastProcessEvent(tokenName_, obj_event::kAdded, 0, false);
    }
    return CKR_OK;
}

CK_RV ObjMgrWithCont::UpdateObject(const IObjPtr& object)
{
    if (!objects_) return CKR_GENERAL_ERROR;
    const CK_RV rv = objects_->UpdateObject(object);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (!slots) return CKR_GENERAL_ERROR;
    slots->BroadcastProcessEvent(tokenName_, obj_event::kChanged, 0, false);
    return rv;
}

CK_RV ObjMgrWithCont::DestroyObject(const IObjPtr& object)
{
    if (!objects_ || !containers_) return CKR_GENERAL_ERROR;
    if (!object) return CKR_ARGUMENTS_BAD;
    uint32_t objectClass = 0;
    CK_RV rv = ReadObjectClass(*object, objectClass);
    if (rv != CKR_OK) return rv;
    rv = HasContainer(objectClass) ? DestroyOutOfContainer(*objects_, *containers_, object, true)
                                   : objects_->DestroyObject(object);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (slots) slots->BroadcastProcessEvent(tokenName_, obj_event::kRemoved, 0, false);
    return CKR_OK;
}

CK_RV ObjMgrWithCont::CheckDestroy(const IObjPtr& object)
{
    return objects_ ? objects_->CheckDestroy(object) : CKR_GENERAL_ERROR;
}

IObjPtr ObjMgrWithCont::GetObject(uint32_t handle) { return objects_ ? objects_->GetObject(handle) : nullptr; }

CK_RV ObjMgrWithCont::GetAllObj(ObjList& list)
{
    if (!objects_) return CKR_GENERAL_ERROR;
    ObjList all;
    if (objects_->GetAllObj(all) == CKR_OK) list.insert(list.end(), all.begin(), all.end());
    return CKR_OK;
}

CK_RV ObjMgrWithCont::CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed)
{
    if (!objects_ || !containers_) return CKR_GENERAL_ERROR;
    CK_RV rv = containers_->CheckUpdate();
    if (rv != CKR_OK) return rv;
    ObjList newObjects, changedObjects, goneObjects;
    rv = objects_->CheckUpdate(&newObjects, &changedObjects, &goneObjects);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (!slots) return CKR_GENERAL_ERROR;
    {
        // The process that made these changes wrote the container files.
        temporary_disable_save_t noSave(dynamic_cast<ContMgrFsStore*>(containers_));
        // The files just read already say what the destroyer left; a
        // reference in them to a gone key's file names the next key there.
        for (const IObjPtr& o : goneObjects) {
            rv = containers_->ReleaseGoneObj(o);
            if (rv != CKR_OK) return rv;
            slots->BroadcastThreadEvent(tokenName_, obj_event::kRemoved, o->GetID());
        }
        for (const IObjPtr& o : changedObjects)
            slots->BroadcastThreadEvent(tokenName_, obj_event::kChanged, o->GetID());
        // Keys first, so that a certificate finds its pair's container.
        for (uint32_t pass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
            for (const IObjPtr& o : newObjects) {
                uint32_t objectClass = 0;
                if (ReadObjectClass(*o, objectClass) != CKR_OK || objectClass != pass) continue;
                // An object that fits no container stays outside; the replay goes on.
                containers_->AddObj(o, nullptr, nullptr, nullptr);
                slots->BroadcastThreadEvent(tokenName_, obj_event::kAdded, o->GetID());
            }
        }
        // Data objects, secret keys and the other classes belong to no
        // container, but their arrival is announced all the same.
        for (const IObjPtr& o : newObjects) {
            uint32_t objectClass = 0;
            const bool inContainerPass =
                ReadObjectClass(*o, objectClass) == CKR_OK &&
                (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_CERTIFICATE);
            if (!inContainerPass) slots->BroadcastThreadEvent(tokenName_, obj_event::kAdded, o->GetID());
        }
    }
    if (added) added->insert(added->end(), newObjects.begin(), newObjects.end());
    if (changed) changed->insert(changed->end(), changedObjects.begin(), changedObjects.end());
    if (removed) removed->insert(removed->end(), goneObjects.begin(), goneObjects.end());
    return CKR_OK;
}

}  // namespace qx
