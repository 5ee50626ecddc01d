// Tells the token how to build its file cache and file system: the token
// layer sits below this one and sees only the interfaces.
#include <memory>

#include "common/fs/file_cache_shm.h"
#include "common/fs/file_system_zarq.h"
#include "token/itoken.h"
#include "token/token_file_access.h"

namespace qx {
namespace {

// The lambda runs once, during static initialization of this translation unit, and fills the
// token's maker slots. After that the token layer can build a CFileCacheShm and a CFileSystemZarq
// while seeing only their interfaces.
const bool g_fsMakersRegistered = [] {
    TokenCollaboratorMakers& makers = GetTokenCollaboratorMakers();
    makers.fileCache = [](ICardFiles* token, const std::string& serialHex, uint16_t tableFid, uint32_t records,
                          uint32_t heapUnits) -> std::shared_ptr<IFileCache> {
        return std::make_shared<CFileCacheShm>(token, serialHex, tableFid, records, heapUnits);
    };
    makers.fileSystem = [](IFileCache* cache, ICardFiles* token, uint16_t tableFid,
                           const std::string& serialHex) -> std::shared_ptr<IFileSystem> {
        return std::make_shared<CFileSystemZarq>(cache, token, tableFid, serialHex);
    };
    // The token reads the cache's change count through this hook instead of calling the cache type
    // directly.
    makers.cacheChangeCount = [](IFileCache* cache) -> uint32_t { return cache->ChangeCount(); };
    return true;
}();

// The token reads, writes and creates its named files through the file system.
const bool g_fileAccessRegistered = [] {
    TokenFileAccess& access = GetTokenFileAccess();
    access.read = [](IFileSystem* fs, const std::string& dir, const std::string& file,
                     std::vector<uint8_t>& bytes) -> CK_RV {
        // A null file system gets CKR_GENERAL_ERROR instead of a call through a null pointer; each
        // hook below makes the same check.
        if (!fs) return CKR_GENERAL_ERROR;
        // The cookie is local and thrown away: callers of these hooks get only the result code.
        uint32_t cookie = 0;
        // Reads always start at offset 0, so `bytes` receives the file from its beginning.
        return fs->ReadFile(dir, file, 0, bytes, cookie);
    };
    access.write = [](IFileSystem* fs, const std::string& dir, const std::string& file, uint32_t offset,
                      const uint8_t* data, uint32_t length) -> CK_RV {
        if (!fs) return CKR_GENERAL_ERROR;
        uint32_t cookie = 0;
        return fs->WriteFile(dir, file, offset, data, length, cookie);
    };
    access.createDirectory = [](IFileSystem* fs, const std::string& dir, uint16_t rule) -> CK_RV {
        if (!fs) return CKR_GENERAL_ERROR;
        uint32_t cookie = 0;
        // The token passes a bare rule value, and it is wrapped in a tagTEMPACL before the call.
        return fs->CreateDirectory(dir, tagTEMPACL(rule), cookie);
    };
    access.createFile = [](IFileSystem* fs, const std::string& dir, const std::string& file, uint32_t size,
                           uint32_t capacity, uint16_t rule) -> CK_RV {
        if (!fs) return CKR_GENERAL_ERROR;
        uint32_t cookie = 0;
        return fs->CreateFile(dir, file, size, capacity, tagTEMPACL(rule), cookie);
    };
    return true;
}();

}  // namespace
}  // namespace qx
