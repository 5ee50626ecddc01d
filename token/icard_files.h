// The card's file commands, the token as the file cache and the file system
// see it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cryptoki.h"
#include "platform/qx_result.h"
#include "token/itoken_lock.h"

namespace qx {

class ICardFiles : public virtual ITokenLock {
public:
    // Files, addressed relative to the currently selected directory.
    virtual CK_RV ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length) = 0;
    virtual CK_RV WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) = 0;
    virtual CK_RV GetFileSize(uint16_t fid, uint32_t* size) = 0;
    virtual CK_RV SelectFile(uint16_t fid) = 0;
    virtual CK_RV CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3) = 0;
    virtual CK_RV DeleteFile(uint16_t fid) = 0;
    virtual CK_RV GetFileList(std::vector<uint16_t>& fids) { return QXR_NOT_SUPPORTED; }
};

}  // namespace qx
