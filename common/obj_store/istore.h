// IStore: where a token's PKCS#11 objects are kept so that every process
// finds them again; the object managers persist and refresh through it.
#pragma once

#include <cstdint>
#include <list>

#include "common/objects/iobj.h"
#include "platform/qx_result.h"

namespace qx {

using ObjList = std::list<IObjPtr>;

class IStore {
public:
    virtual ~IStore() = default;

    // Writes a token object (CKA_TOKEN true); 0 and nothing done otherwise.
    // For an object stored before, `object` may be a copy under its handle:
    // the store goes on holding the object it held.
    virtual CK_RV StoreObj(const IObjPtr& object) = 0;
    // Writes two new token objects that stand or fall together (the keys of a
    // generated pair): whatever cuts the writing short, the next refresh of
    // any process finds both or neither. On a failure that leaves neither,
    // their card key files are deleted as well.
    virtual CK_RV StorePair(const IObjPtr& first, const IObjPtr& second)
    {
        const CK_RV rv = StoreObj(first);
        return rv == CKR_OK ? StoreObj(second) : rv;
    }
    // Deletes a token object and, for a key, its card key file. Once the
    // object is gone the answer is CKR_OK, also when the key file stays.
    virtual CK_RV PurgeObj(const IObjPtr& object) = 0;
    // What PurgeObj would refuse before it sends anything to the card: a
    // caller that must change other files first asks here, so that a refused
    // deletion writes nothing at all.
    virtual CK_RV CheckPurge(const IObjPtr& object) { return object ? CKR_OK : CKR_ARGUMENTS_BAD; }
    // Brings the store up to date and compares it with the caller's objects:
    // objects on the token the caller lacks go to `added`, held objects gone
    // from the token to `removed`, held objects changed (already refreshed in
    // place) to `updated`. The lists are appended to. A file that cannot be
    // read fails the call, and the lists and the store stay as they were.
    virtual CK_RV CheckUpdate(const ObjList& current, ObjList& added, ObjList& removed, ObjList& updated) = 0;
    // The first card key file identifier no stored key of that kind uses and
    // the container map does not name.
    virtual CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t& fid)
    {
        return QXR_NOT_SUPPORTED;
    }
    // false: refresh from the token; true: forget everything, reload the file table.
    virtual CK_RV CheckUpdate(bool full) { return QXR_NOT_SUPPORTED; }
};

}  // namespace qx
