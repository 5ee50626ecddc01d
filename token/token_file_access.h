// Upward seam: how the token reads and writes a named file of its token file
// system (the token-information file) without seeing the file system's type.
// The file-system layer registers both functions at load time.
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
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, const std::string& file,
                        std::vector<uint8_t>& bytes)>
        read;
    std::function<CK_RV(IFileSystem* fs, const std::string& dir, const std::string& file, uint32_t offset,
                        const uint8_t* data, uint32_t length)>
        write;
};

// Missing functions make every token-information operation fail with
// CKR_GENERAL_ERROR, as a token without file system does.
TokenFileAccess& GetTokenFileAccess();

}  // namespace qx
