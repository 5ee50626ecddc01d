// Named cross-process mutex: recursive for its owning thread, excludes other
// threads and processes, and is handed on when its holder dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <pthread.h>

#include "platform/ipc_result.h"

namespace qx {

struct SharedLockBlock;

// Owner and count belong to the object, not the process: two objects opened
// on one name in one thread exclude each other.
class CProcessMutex {
public:
    CProcessMutex();
    ~CProcessMutex();  // closes; the mutex stays in the system
    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // 0, 1 exists, 3 no key, 5 system error (also: key table refused the key,
    // the mutex is then still open and usable).
    uint32_t Create(const std::string& name);
    // 0 (also when already open: keeps the old mutex), 2 missing, 3 no key, 5.
    uint32_t Open(const std::string& name);
    // Releases a lock the calling thread still holds, then forgets the mutex.
    uint32_t Close();
    uint32_t Destroy();
    static uint32_t ReMove(const std::string& name);

    // 0, 4 not open, 5 failure (not owned then).
    uint32_t Lock();
    // 0, or 5 when held by anyone else or on failure.
    uint32_t TryLock();
    // Lock() that gives up after `timeoutMs` or, looked at every few
    // milliseconds, once `*stop` is raised: 0, 4, 5, or 7 (QX_IPC_TIMEOUT)
    // when it gave up.
    uint32_t LockWithin(uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);
    // 0 (also for a non-owner: ignored), 4 not open, 5 failure.
    uint32_t Unlock();

    bool IsOpen() const { return block_.load() != nullptr; }
    // True when the calling thread holds this object's lock.
    bool IsOwner() const { return pthread_equal(owner_.load(), pthread_self()) != 0; }
    // True while some thread of any process waits for the lock.
    bool HasWaiters() const;
    // The System V segment that holds the lock, -1 when closed.
    int GetShmId() const { return shmId_.load(); }
    std::string GetName() const;

private:
    void Forget();  // under stateLock_
    uint32_t Take(bool wait);
    // The calling thread took the lock (or its holder died): records it.
    uint32_t Taken(SharedLockBlock* block, int rc);

    mutable std::mutex stateLock_;  // guards opening and closing across threads
    std::atomic<SharedLockBlock*> block_;
    std::atomic<int> shmId_;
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
    // CProcessMutex::LockWithin under the guard.
    uint32_t LockWithin(uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);

private:
    CProcessMutex* mutex_;
    bool locked_;
};

// Named counter helpers: open (or create) the mutex of that name, lock, change
// the counter, unlock. False when the mutex cannot be had or locked.
bool InterlockedIncrement(const std::string& name, unsigned* counter);
bool InterlockedDecrement(const std::string& name, unsigned* counter);

// Room in a full key table: removes this user's mutex of that key unless a
// process still has it open. True when removed.
bool RemoveUnusedMutex(int32_t key);
// True when a mutex of this user's exists under that key.
bool MutexExists(int32_t key);

}  // namespace qx
