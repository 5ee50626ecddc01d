// Tells the token how to build its file cache and file system: the token
// layer sits below this one and sees only the interfaces.
#include <memory>

#include "common/fs/file_cache_shm.h"
#include "common/fs/file_system_zarq.h"
#include "token/itoken.h"

namespace qx {
namespace {

const bool g_fsMakersRegistered = [] {
    TokenCollaboratorMakers& makers = GetTokenCollaboratorMakers();
    makers.fileCache = [](IToken* token, const std::string& serialHex, uint16_t tableFid, uint32_t records,
                          uint32_t heapUnits) -> std::shared_ptr<IFileCache> {
        return std::make_shared<CFileCacheShm>(token, serialHex, tableFid, records, heapUnits);
    };
    makers.fileSystem = [](IFileCache* cache, IToken* token, uint16_t tableFid,
                           const std::string& serialHex) -> std::shared_ptr<IFileSystem> {
        return std::make_shared<CFileSystemZarq>(cache, token, tableFid, serialHex);
    };
    return true;
}();

}  // namespace
}  // namespace qx
