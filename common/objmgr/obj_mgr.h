// The object managers: in memory with handles (ObjMgrImpl), persisted
// through the token's object store (ObjMgrWithStore), and the decorator
// that keeps key containers in step and announces changes (ObjMgrWithCont).
#pragma once

#include <map>
#include <string>

#include "common/objmgr/icontainer_manager.h"
#include "common/objmgr/iobject_manager.h"

namespace qx {

// No locks: callers hold the slot's mutex.
class ObjMgrImpl : public IObjectManager {
public:
    static constexpr uint32_t kSessionStart = 0x80000000;
    static constexpr uint32_t kTokenStart = 1;

    explicit ObjMgrImpl(uint32_t startValue) : counter_(startValue) {}

    CK_RV CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed) override { return CKR_OK; }
    CK_RV AddObject(const IObjPtr& object) override;
    CK_RV UpdateObject(const IObjPtr& object) override { return CKR_OK; }
    CK_RV DestroyObject(const IObjPtr& object) override;
    IObjPtr GetObject(uint32_t handle) override;
    CK_RV GetAllObj(ObjList& list) override;

    // Gives an object without a handle the next handle no object holds;
    // handles only grow (0, "no handle", is skipped when the counter wraps).
    void MakeIDFor(const IObjPtr& object);

private:
    std::map<uint32_t, IObjPtr> objects_;
    uint32_t counter_;
};

class ObjMgrWithStore : public ObjMgrImpl {
public:
    ObjMgrWithStore(uint32_t startValue, const std::string& tokenName, IStore* store)
        : ObjMgrImpl(startValue), store_(store), tokenName_(tokenName)
    {
    }

    CK_RV CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed) override;
    CK_RV AddObject(const IObjPtr& object) override;
    // Stored together: on the token both or neither (IStore::StorePair).
    CK_RV AddPair(const IObjPtr& first, const IObjPtr& second) override;
    CK_RV UpdateObject(const IObjPtr& object) override;
    CK_RV DestroyObject(const IObjPtr& object) override;
    CK_RV CheckDestroy(const IObjPtr& object) override;

private:
    IStore* store_;
    std::string tokenName_;
};

class ObjMgrWithCont : public IObjectManager {
public:
    ObjMgrWithCont(IObjectManager* objects, IContainerManager* containers, const std::string& tokenName)
        : objects_(objects), containers_(containers), tokenName_(tokenName)
    {
    }

    // The replay of other processes' changes: container files first, then
    // the store; removals, changes, then additions (private keys, public
    // keys, certificates) with the container files left unwritten.
    CK_RV CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed) override;
    CK_RV AddObject(const IObjPtr& object) override;
    CK_RV AddPair(const IObjPtr& first, const IObjPtr& second) override;
    CK_RV UpdateObject(const IObjPtr& object) override;
    CK_RV DestroyObject(const IObjPtr& object) override;
    CK_RV CheckDestroy(const IObjPtr& object) override;
    IObjPtr GetObject(uint32_t handle) override;
    CK_RV GetAllObj(ObjList& list) override;

private:
    IObjectManager* objects_;
    IContainerManager* containers_;
    std::string tokenName_;
};

// Destroys a stored object of a container class and takes it out of its
// container, the container reference first; `removeEmpty` drops a container
// the object leaves without keys. A destroy the object manager refuses
// (CheckDestroy) changes nothing.
CK_RV DestroyOutOfContainer(IObjectManager& objects, IContainerManager& containers, const IObjPtr& object,
                            bool removeEmpty);

// The object's CKA_CLASS read as 4 bytes.
CK_RV ReadObjectClass(const IObj& object, uint32_t& objectClass);

}  // namespace qx
