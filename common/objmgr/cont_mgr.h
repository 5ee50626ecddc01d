// The in-memory container manager with its placement rules (ContMgrImpl),
// and the decorator that adds and removes objects through the object
// manager and announces them (ContMgrWithObj).
#pragma once

#include <map>
#include <string>

#include "common/objmgr/container.h"
#include "common/objmgr/iobject_manager.h"

namespace qx {

// No locks: callers hold the slot's mutex.
class ContMgrImpl : public IContainerManager {
public:
    ContMgrImpl() = default;

    CK_RV CheckUpdate() override { return CKR_OK; }
    CK_RV GetContainerList(std::vector<uint32_t>& indexes) override;
    CK_RV GetContainerName(uint32_t index, std::wstring& name) override;
    CK_RV GetContainerIndex(const std::wstring& name, uint32_t& index) override;
    // A name in use gives 0x10001 with its index; names beyond 40 units and
    // an index beyond MaxContainers() are refused before anything changes.
    CK_RV CreateContainer(const std::wstring& name, uint32_t& index) override;
    CK_RV DestroyContainer(uint32_t index) override;
    CK_RV AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                 const QX_OBJ_TYPE_E* type) override;
    CK_RV RemoveObj(const IObjPtr& object, bool removeEmpty) override;
    CK_RV ReleaseGoneObj(const IObjPtr& object) override;
    CK_RV RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                     QX_OBJ_TYPE_E type) override;
    CK_RV GetObj(uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type, IObjPtr& object) override;
    CK_RV GetObjContainer(const IObjPtr& object, uint32_t& index, QX_OBJ_USAGE_E& usage, QX_OBJ_TYPE_E& type) override;
    bool CheckMatchedKeyObj(const IObjPtr& object, uint32_t& index) override;
    CK_RV CheckRoom(const IObjPtr& object) override;

    // How many container indexes the manager can keep (0 .. MaxContainers()-1).
    virtual uint32_t MaxContainers() const { return UINT32_MAX; }
    // A fresh upper-case GUID text from the module's random source, unused here.
    std::wstring NewContainerName();

protected:
    // Where AddObj without a fixed place puts an object.
    struct Placement {
        enum Kind { kNowhere, kHeld, kNewContainer } kind = kNowhere;
        uint32_t index = 0;
        QX_OBJ_USAGE_E usage = QX_USAGE_SIGNATURE;
        QX_OBJ_TYPE_E type = QX_OBJ_PRIVATE_KEY;
        // Into the slot a reference as read names for its key file.
        bool byReference = false;
    };
    // AddObj's search, changing nothing; `index`, `usage` and `type` as there.
    CK_RV Locate(const IObjPtr& object, const QX_OBJ_USAGE_E* usage, const QX_OBJ_TYPE_E* type, Placement& place) const;
    // The key slot whose reference as read names this key file (not 0):
    // of the given type where one is, a pair naming the partner's key file
    // too before one naming this file alone (a record a cut or an earlier
    // version left naming it twice); false when no container names it.
    bool FindKeyFileReference(unsigned fid, QX_OBJ_TYPE_E type, uint32_t& index, QX_OBJ_USAGE_E& usage,
                              QX_OBJ_TYPE_E& foundType) const;
    // A key placed by its reference is named there alone: the references
    // as read to its key file in other slots without an object go.
    void ForgetOtherReferences(unsigned fid, uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type);
    // The lowest index no container holds; MaxContainers() or more when full.
    uint32_t FreeIndex() const;

    std::map<uint32_t, container_t> containers_;

private:
    // The object's type in its container: `type` when given, else read from
    // the object; QXR_NOT_SUPPORTED beyond the types a container holds.
    static CK_RV ObjectType(const IObj& object, const QX_OBJ_TYPE_E* type, QX_OBJ_TYPE_E& t);
};

// A fresh upper-case GUID text from the module's random source that names no
// container of the manager; empty when the random source fails.
std::wstring NewContainerName(IContainerManager& containers);
// The name has the form NewContainerName gives.
bool IsNewContainerNameForm(const std::wstring& name);

class ContMgrWithObj : public IContainerManager {
public:
    ContMgrWithObj(IContainerManager* containers, IObjectManager* objects, const std::string& tokenName)
        : containers_(containers), objects_(objects), tokenName_(tokenName)
    {
    }

    CK_RV CheckUpdate() override;
    CK_RV GetContainerList(std::vector<uint32_t>& indexes) override;
    CK_RV GetContainerName(uint32_t index, std::wstring& name) override;
    CK_RV GetContainerIndex(const std::wstring& name, uint32_t& index) override;
    CK_RV CreateContainer(const std::wstring& name, uint32_t& index) override;
    CK_RV DestroyContainer(uint32_t index) override;
    CK_RV AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                 const QX_OBJ_TYPE_E* type) override;
    CK_RV RemoveObj(const IObjPtr& object, bool removeEmpty) override;
    CK_RV ReleaseGoneObj(const IObjPtr& object) override;
    CK_RV RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                     QX_OBJ_TYPE_E type) override;
    CK_RV GetObj(uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type, IObjPtr& object) override;
    CK_RV GetObjContainer(const IObjPtr& object, uint32_t& index, QX_OBJ_USAGE_E& usage, QX_OBJ_TYPE_E& type) override;
    bool CheckMatchedKeyObj(const IObjPtr& object, uint32_t& index) override;
    CK_RV CheckRoom(const IObjPtr& object) override;

private:
    IContainerManager* containers_;
    IObjectManager* objects_;
    std::string tokenName_;
};

}  // namespace qx
