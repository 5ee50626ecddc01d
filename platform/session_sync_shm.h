// A named fixed-size shared-memory block guarded by one named cross-process
// mutex. Every attach happens under the mutex, which keeps the clear-on-first-
// attach rule race-free: never attach a guarded segment any other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/process_mutex.h"
#include "platform/share_mem.h"

namespace qx {

class CSessionSyncShm {
public:
    // A new generation's first attach clears the segment up to `keptFrom`.
    CSessionSyncShm(const std::string& segmentName, const std::string& mutexName, uint32_t size,
                    size_t keptFrom = SIZE_MAX);
    // Unlocks every level still held, then detaches. Destroy it on the thread
    // that locked it: an unlock from another thread is ignored.
    ~CSessionSyncShm();
    CSessionSyncShm(const CSessionSyncShm&) = delete;
    CSessionSyncShm& operator=(const CSessionSyncShm&) = delete;

    // Read and write lock are the same exclusive, per-thread recursive lock.
    // Null when the mutex could not be had (nothing held) or when the segment
    // could not be had (lock held: the matching unlock releases it).
    uint8_t* Lock4Read();
    uint8_t* Lock4Write();
    // The same, telling whether the lock was taken (also when null is returned).
    uint8_t* Lock4Read(bool* taken);
    uint8_t* Lock4Write(bool* taken);
    void Unlock4Read();   // ignored at depth 0
    void Unlock4Write();  // ignored at depth 0

    // Opens (or creates and zeroes) the segment; call only under the lock.
    uint8_t* GetData();
    bool Flush2OtherSession(bool) { return true; }
    bool IsSessionRemote(unsigned) { return true; }

    // Bytes of the attached segment (0 when none is attached).
    size_t SegmentBytes() const;
    uint32_t GetDepth() const { return depth_; }
    uint32_t GetSize() const { return size_; }

private:
    uint8_t* Lock(bool* taken);
    void Unlock();

    std::string segmentName_;
    CShareMem segment_;
    uint32_t size_;
    size_t keptFrom_;
    std::string mutexName_;
    CProcessMutex mutex_;
    std::atomic<uint32_t> depth_;  // changed only under the lock
};

// Scope guards over a guarded segment: their destructor unlocks whenever their
// Lock took the lock, also when it returned null.
class AutoReadUnlocker {
public:
    explicit AutoReadUnlocker(CSessionSyncShm* shm) : shm_(shm), locked_(false) {}
    ~AutoReadUnlocker();
    AutoReadUnlocker(const AutoReadUnlocker&) = delete;
    AutoReadUnlocker& operator=(const AutoReadUnlocker&) = delete;
    uint8_t* Lock();

private:
    CSessionSyncShm* shm_;
    bool locked_;
};

class AutoWriteUnlocker {
public:
    explicit AutoWriteUnlocker(CSessionSyncShm* shm) : shm_(shm), locked_(false) {}
    ~AutoWriteUnlocker();
    AutoWriteUnlocker(const AutoWriteUnlocker&) = delete;
    AutoWriteUnlocker& operator=(const AutoWriteUnlocker&) = delete;
    uint8_t* Lock();

private:
    CSessionSyncShm* shm_;
    bool locked_;
};

}  // namespace qx
