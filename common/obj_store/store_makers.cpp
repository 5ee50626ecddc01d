// Tells the token how to build its object store, how to ask it for key file
// identifiers and how to refresh it: the token sees only the IStore interface.
#include <memory>

#include "common/obj_store/store_zarq.h"
#include "token/itoken.h"

namespace qx {
namespace {

const bool g_storeMakersRegistered = [] {
    TokenCollaboratorMakers& makers = GetTokenCollaboratorMakers();
    makers.store = [](IFileSystem* fs, IStoreCard* token, const std::string& serialHex) -> std::shared_ptr<IStore> {
        return std::make_shared<CStoreZarq>(fs, token, serialHex);
    };
    makers.allocKeyFid = [](IStore* store, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid) -> CK_RV {
        if (!store || !fid) return CKR_ARGUMENTS_BAD;
        return store->AllocKeyFID(objectClass, keyType, *fid);
    };
    makers.refreshStore = [](IStore* store, bool full) -> CK_RV {
        if (!store) return CKR_GENERAL_ERROR;
        return store->CheckUpdate(full);
    };
    return true;
}();

}  // namespace
}  // namespace qx
