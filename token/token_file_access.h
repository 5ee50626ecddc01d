// Upward seam: how the token reads, writes and creates the named files of
// its token file system (the token-information file, the initial layout)
// without seeing the file system's type. The file-system layer registers the
// functions at load time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cryptoki.h"

namespace qx {

class IFileSystem;

struct TokenFileAccess {
    // The whole file.
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, const std::string& file, std::vector<uint8_t>& bytes)>
        read;
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, const std::string& file, uint32_t offset,
                        const uint8_t* data, uint32_t length)>
        write;
    // A directory or a file under access rule `rule` (its 16-bit rule word).
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, uint16_t rule)> createDirectory;
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, const std::string& file, uint32_t size,
                        uint32_t capacity, uint16_t rule)>
        createFile;
};

// Missing functions make every operation that needs them fail with
// CKR_GENERAL_ERROR, as a token without file system does.
TokenFileAccess& GetTokenFileAccess();

}  // namespace qx
