// Guarded shared-memory segment: the mutex is opened (or created) and locked
// before the segment is attached (or created and zeroed) under it.
#include "platform/session_sync_shm.h"

#include <sys/shm.h>

#include <cstring>

namespace qx {

// Opens nothing: the mutex and the segment are first touched by Lock. keptFrom is handed to every
// later Open, and depth starts at 0, so any unlock before a lock is ignored.
CSessionSyncShm::CSessionSyncShm(const std::string& segmentName, const std::string& mutexName, uint32_t size,
                                 size_t keptFrom)
    : segmentName_(segmentName), size_(size), keptFrom_(keptFrom), mutexName_(mutexName), depth_(0)
{
}

CSessionSyncShm::~CSessionSyncShm()
{
    if (depth_ > 0 && mutex_.IsOwner()) Flush2OtherSession(false);
    while (depth_ > 0 && mutex_.IsOwner()) Unlock();
    mutex_.Close();
    segment_.Close();
}

uint8_t* CSessionSyncShm::Lock(bool* taken)
{
    if (taken != nullptr) *taken = false;
    // Opening is tried first. Creation answers QX_IPC_EXISTS when another process made the mutex
    // between the two calls, and then the mutex is opened once more.
    if (mutex_.Open(mutexName_) != QX_IPC_OK) {
        // Another process may create it between our open and our create.
        if (mutex_.Create(mutexName_) == QX_IPC_EXISTS) mutex_.Open(mutexName_);
        // A refused key-table record leaves a working, open mutex.
        if (!mutex_.IsOpen()) return nullptr;
    }
    if (mutex_.Lock() != QX_IPC_OK) return nullptr;
    // Counts the levels of the recursive lock, so that each Unlock undoes one Lock.
    ++depth_;
    // Set before the segment is attached: when GetData then returns null, the caller still holds
    // the lock and must unlock it.
    if (taken != nullptr) *taken = true;
    return GetData();
}

void CSessionSyncShm::Unlock()
{
    // A stray unlock at depth 0, or from a thread that does not own the mutex, changes nothing.
    if (depth_ == 0 || !mutex_.IsOwner()) return;
    --depth_;
    mutex_.Unlock();
}

uint8_t* CSessionSyncShm::Lock4Read() { return Lock(nullptr); }
uint8_t* CSessionSyncShm::Lock4Write() { return Lock(nullptr); }
uint8_t* CSessionSyncShm::Lock4Read(bool* taken) { return Lock(taken); }
uint8_t* CSessionSyncShm::Lock4Write(bool* taken) { return Lock(taken); }

void CSessionSyncShm::Unlock4Read() { Unlock(); }

void CSessionSyncShm::Unlock4Write()
{
    if (depth_ == 0 || !mutex_.IsOwner()) return;
    // Runs before the unlock, while this thread still owns the segment.
    Flush2OtherSession(false);
    Unlock();
}

size_t CSessionSyncShm::SegmentBytes() const
{
    shmid_ds state{};
    // Reports 0 both when nothing is attached and when IPC_STAT fails.
    if (segment_.GetData() == nullptr || shmctl(segment_.GetId(), IPC_STAT, &state) != 0) return 0;
    return state.shm_segsz;
}

uint8_t* CSessionSyncShm::GetData()
{
    // Open answers QX_IPC_EXISTS while this object is already attached, so nested locks keep
    // getting the same mapping. A first attach by a lone process clears bytes below keptFrom.
    uint32_t rc = segment_.Open(segmentName_, size_, keptFrom_);
    if (rc == QX_IPC_OK || rc == QX_IPC_EXISTS) return segment_.GetData();
    // Reached only when Open could not find or attach the segment. Zeroing size_ bytes while the
    // mutex is held means no other process sees the segment half-made.
    if (segment_.Create(segmentName_, size_) != QX_IPC_OK || segment_.GetData() == nullptr) return nullptr;
    std::memset(segment_.GetData(), 0, size_);
    Flush2OtherSession(true);
    return segment_.GetData();
}

AutoReadUnlocker::~AutoReadUnlocker()
{
    // locked_ is also true when Lock returned null, so the level taken is still released.
    if (locked_) shm_->Unlock4Read();
}

uint8_t* AutoReadUnlocker::Lock()
{
    // A second Lock on the same guard returns null without locking, so a guard never holds more
    // than one level.
    if (shm_ == nullptr || locked_) return nullptr;
    return shm_->Lock4Read(&locked_);
}

AutoWriteUnlocker::~AutoWriteUnlocker()
{
    if (locked_) shm_->Unlock4Write();
}

uint8_t* AutoWriteUnlocker::Lock()
{
    if (shm_ == nullptr || locked_) return nullptr;
    return shm_->Lock4Write(&locked_);
}

}  // namespace qx
