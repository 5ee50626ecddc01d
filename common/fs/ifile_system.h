// The token's named file system: directories (one level) and files with
// access rules, logical sizes and capacities, kept through the file table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/fs/access_rules.h"
#include "platform/cryptoki.h"
#include "platform/qx_result.h"

namespace qx {

// Directory names have 0 to 10 characters (empty: the root), file names 1 to
// 12. Cookies are file versions from the shared cache; 0 where an operation
// produces none.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    // Directory listings are always to be read again: true for a valid name.
    virtual bool Outdated(const std::string& dir, uint32_t cookie) = 0;
    // True when the file's version differs from `cookie` (or it is missing).
    virtual bool Outdated(const std::string& dir, const std::string& file, uint32_t cookie) = 0;
    virtual CK_RV CreateDirectory(const std::string& dir, tagTEMPACL acl, uint32_t& cookie) = 0;
    virtual CK_RV DeleteDirectory(const std::string& dir) = 0;
    // Appends the files of `dir`; for the root also all directories.
    virtual CK_RV EnumFiles(const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files,
                            uint32_t& cookie) = 0;
    virtual CK_RV CreateFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t capacity,
                             tagTEMPACL acl, uint32_t& cookie) = 0;
    virtual CK_RV DeleteFile(const std::string& dir, const std::string& file) = 0;
    virtual CK_RV WriteFile(const std::string& dir, const std::string& file, uint32_t offset, const uint8_t* data,
                            uint32_t length, uint32_t& cookie) = 0;
    // The whole file (offset is not used) and its version.
    virtual CK_RV ReadFile(const std::string& dir, const std::string& file, uint32_t offset,
                           std::vector<uint8_t>& bytes, uint32_t& cookie) = 0;
    // New logical size; with `data`, `size` bytes of it are written at 0.
    virtual CK_RV ResizeFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t& cookie,
                             const uint8_t* data) = 0;
    virtual CK_RV GetFileSize(const std::string& dir, const std::string& file, uint32_t& size) = 0;
    // The file's rule word, or the directory's when `file` is empty.
    virtual CK_RV GetFileACL(const std::string& dir, const std::string& file, tagTEMPACL& acl) = 0;
    // Reloads the table; `full` first makes the cache forget everything.
    virtual CK_RV Initialize(bool full) { return CKR_OK; }
};

}  // namespace qx
