// Named cross-process mutex on one System V semaphore: recursive for its
// owning thread, excludes other threads and processes, and is released by the
// kernel (SEM_UNDO) when its holder's process dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <pthread.h>

#include "platform/ipc_result.h"

namespace qx {

// Owner and count belong to the object, not the process: two objects opened
// on one name in one thread exclude each other.
class CProcessMutex {
public:
    CProcessMutex();
    ~CProcessMutex();  // forgets the semaphore; it stays in the system
    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // 0, 1 exists, 3 no key, 5 system error (also: key table refused the key,
    // the semaphore is then still open and usable).
    uint32_t Create(const std::string& name);
    // 0 (also when already open: keeps the old semaphore), 2 missing, 3 no key, 5.
    uint32_t Open(const std::string& name);
    uint32_t Close();
    uint32_t Destroy();
    static uint32_t ReMove(const std::string& name);

    // 0, 4 not open, 5 failure (not owned then).
    uint32_t Lock();
    // 0, or 5 when held by anyone else or on failure.
    uint32_t TryLock();
    // 0 (also for a non-owner: ignored), 4 not open, 5 failure.
    uint32_t Unlock();

    bool IsOpen() const { return semId_.load() != -1; }
    // True when the calling thread holds this object's lock.
    bool IsOwner() const { return pthread_equal(owner_.load(), pthread_self()) != 0; }
    int GetSemId() const { return semId_.load(); }
    std::string GetName() const;

private:
    mutable std::mutex stateLock_;  // guards opening and closing across threads
    std::atomic<int> semId_;
    std::string name_;
    std::atomic<pthread_t> owner_;
    std::atomic<uint32_t> count_;  // changed only by the owner
};

// Scope guard: Lock() locks (0 on success); the destructor unlocks what it locked.
class LockProcessMutexHolder {
public:
    explicit LockProcessMutexHolder(CProcessMutex* mutex);
    ~LockProcessMutexHolder();
    LockProcessMutexHolder(const LockProcessMutexHolder&) = delete;
    LockProcessMutexHolder& operator=(const LockProcessMutexHolder&) = delete;

    uint32_t Lock();

private:
    CProcessMutex* mutex_;
    bool locked_;
};

// Named counter helpers: open (or create) the mutex of that name, lock, change
// the counter, unlock. False when the mutex cannot be had or locked.
bool InterlockedIncrement(const std::string& name, unsigned* counter);
bool InterlockedDecrement(const std::string& name, unsigned* counter);

}  // namespace qx
