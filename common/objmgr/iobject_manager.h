// IObjectManager: the PKCS#11 objects of one scope (session objects, or one
// slot's token objects) under their 32-bit handles.
#pragma once

#include <cstdint>

#include "common/obj_store/istore.h"

namespace qx {

class IObjectManager {
public:
    virtual ~IObjectManager() = default;
    // Fills (when not null) what changed on the token since the last check.
    virtual CK_RV CheckUpdate(ObjList* added, ObjList* changed, ObjList* removed) = 0;
    virtual CK_RV AddObject(const IObjPtr& object) = 0;
    // Two objects that stand or fall together (the keys of a generated pair).
    virtual CK_RV AddPair(const IObjPtr& first, const IObjPtr& second)
    {
        const CK_RV rv = AddObject(first);
        return rv == CKR_OK ? AddObject(second) : rv;
    }
    // Stores a changed object: the held one, or a copy under its handle that
    // carries the change (the held object is then left as it is).
    virtual CK_RV UpdateObject(const IObjPtr& object) = 0;
    virtual CK_RV DestroyObject(const IObjPtr& object) = 0;
    // What DestroyObject would refuse without trying: asked before anything
    // else is changed for the destroy.
    virtual CK_RV CheckDestroy(const IObjPtr& object) { return object ? CKR_OK : CKR_ARGUMENTS_BAD; }
    virtual IObjPtr GetObject(uint32_t handle) = 0;
    // Appends every object.
    virtual CK_RV GetAllObj(ObjList& list) = 0;
};

}  // namespace qx
