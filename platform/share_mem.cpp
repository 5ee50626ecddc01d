// Named System V shared-memory segment. A segment attached while nobody else
// has it attached is left over from ended processes and is cleared, but for
// the part its owner keeps across generations.
#include "platform/share_mem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/sysv_util.h"

namespace qx {

CShareMem::CShareMem() : shmId_(-1), data_(nullptr) {}

CShareMem::~CShareMem() { Close(); }

uint32_t CShareMem::Create(const std::string& name, uint32_t size)
{
    // One attachment per object: creating while attached reports the segment as existing.
    if (data_ != nullptr) return QX_IPC_EXISTS;
    if (name.empty() || size == 0) return QX_IPC_NO_KEY;
    // Looks for an object of this user among the name's candidate keys. freeKey is the first
    // candidate no object uses yet.
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSegment, name, sysv::Purpose::kMake);
    if (found.id != -1) return QX_IPC_EXISTS;
    if (found.freeKey == QX_NO_KEY) return QX_IPC_SYS_ERROR;
    // IPC_EXCL makes a concurrent creator fail with EEXIST rather than both sharing the key
    // unawares.
    int id = shmget(found.freeKey, size, IPC_CREAT | IPC_EXCL | sysv::kMode);
    if (id == -1) {
        // Made meanwhile: by another program of ours, or by another user.
        if (errno == EEXIST)
            return sysv::OwnAt(sysv::Kind::kSegment, found.freeKey) != -1 || sysv::KeptSegment(name) != -1
                       ? QX_IPC_EXISTS
                       : QX_IPC_SYS_ERROR;
        sysv::ReportCreateError(sysv::Kind::kSegment, "segment", name, errno);
        return QX_IPC_SYS_ERROR;
    }
    void* address = shmat(id, nullptr, 0);
    shmid_ds state{};
    // On attach or stat failure the segment just made is detached if needed and removed, so
    // nothing is left under the key.
    if (address == reinterpret_cast<void*>(-1) || shmctl(id, IPC_STAT, &state) != 0) {
        if (address != reinterpret_cast<void*>(-1)) shmdt(address);
        shmctl(id, IPC_RMID, nullptr);
        return QX_IPC_SYS_ERROR;
    }
    data_ = static_cast<uint8_t*>(address);
    shmId_ = id;
    // When keys belong to this program alone, KeepWithProgram records the segment and marks it
    // removed, so it goes away with the last detach.
    sysv::KeepWithProgram(name, found.freeKey, id);
    // shm_nattch counts this attach, so 1 means nobody else uses the segment and the whole of it
    // is cleared.
    if (state.shm_nattch == 1) std::memset(data_, 0, state.shm_segsz);
    return QX_IPC_OK;
}

uint32_t CShareMem::Open(const std::string& name, uint32_t size, size_t keptFrom)
{
    if (data_ != nullptr) return QX_IPC_EXISTS;
    if (name.empty()) return QX_IPC_NO_KEY;
    const int id = sysv::FindOwn(sysv::Kind::kSegment, name, sysv::Purpose::kLook).id;
    // Open never creates: a missing segment gives QX_IPC_SYS_ERROR, which GetData takes as its cue
    // to call Create.
    if (id == -1) return QX_IPC_SYS_ERROR;
    shmid_ds state{};
    if (shmctl(id, IPC_STAT, &state) != 0) return QX_IPC_SYS_ERROR;
    // A segment made smaller (by another build) would be overrun.
    if (state.shm_segsz < size) {
        DebugLine("segment \"%s\" has %zu bytes, %u expected; refused", name.c_str(),
                  static_cast<size_t>(state.shm_segsz), size);
        return QX_IPC_SYS_ERROR;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return QX_IPC_SYS_ERROR;
    // Stat is taken again after attaching so that shm_nattch includes this process.
    if (shmctl(id, IPC_STAT, &state) != 0) {
        shmdt(address);
        return QX_IPC_SYS_ERROR;
    }
    data_ = static_cast<uint8_t*>(address);
    shmId_ = id;
    // Alone means a new generation. With keptFrom 2048, as for the notification segment, only
    // bytes 0..2047 are cleared and the table from 2048 on survives.
    if (state.shm_nattch == 1) std::memset(data_, 0, std::min<size_t>(state.shm_segsz, keptFrom));
    return QX_IPC_OK;
}

uint32_t CShareMem::Close()
{
    if (data_ == nullptr) return QX_IPC_OK;
    // When the detach fails, data_ is kept, so the object still counts as attached.
    if (shmdt(data_) != 0) return QX_IPC_SYS_ERROR;
    data_ = nullptr;
    // The record is dropped only once the segment no longer stats, which happens when this detach
    // was the last one of a segment marked removed.
    if (shmId_ != -1) sysv::ForgetKept(shmId_, true);
    return QX_IPC_OK;
}

uint32_t CShareMem::Destroy()
{
    uint32_t rc = QX_IPC_OK;
    if (data_ != nullptr) {
        // The removal goes ahead even when the detach failed; rc reports either failure.
        if (shmdt(data_) != 0) rc = QX_IPC_SYS_ERROR;
        data_ = nullptr;
    }
    if (shmId_ != -1) {
        if (shmctl(shmId_, IPC_RMID, nullptr) != 0) rc = QX_IPC_SYS_ERROR;
        sysv::ForgetKept(shmId_, false);
        shmId_ = -1;
    }
    return rc;
}

}  // namespace qx
