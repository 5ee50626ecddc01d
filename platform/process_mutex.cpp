// Named cross-process mutex: a robust, process-shared POSIX mutex in a small
// System V segment named like the mutex. Taking and releasing it free costs
// no system call; a holder that dies hands it on to the next taker (the
// kernel marks it through the holder's robust list).
#include "platform/process_mutex.h"

#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/key_table.h"
#include "platform/sysv_util.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_mutex_destroy(void* addr, unsigned flags);
extern "C" void __tsan_mutex_pre_lock(void* addr, unsigned flags);
extern "C" void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion);
#endif

namespace qx {

// The segment's whole content. `state` tells openers whether `mutex` is
// ready; a creator that died half-way is taken over after a long wait.
struct SharedLockBlock {
    std::atomic<uint32_t> state;
    pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t kUnset = 0, kSettingUp = 1, kReady = 2;
// How often a bounded lock wait looks at its stop request.
constexpr long kLockSliceMs = 20;

bool InitLock(SharedLockBlock* block)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&block->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) block->state.store(kReady, std::memory_order_release);
    return ok;
}

// Waits briefly at first, then up to about a second, for a creator that was
// descheduled between making the segment and setting the lock up. A creator
// that died in between leaves it unset: the first opener to notice sets it up.
bool WaitReady(SharedLockBlock* block)
{
    for (int i = 0; i < 1100; ++i) {
        if (block->state.load(std::memory_order_acquire) == kReady) return true;
        usleep(i < 100 ? 20 : 1000);
    }
    uint32_t expected = kUnset;
    if (block->state.compare_exchange_strong(expected, kSettingUp)) return InitLock(block);
    return block->state.load(std::memory_order_acquire) == kReady;
}

// One attachment per segment and process, shared by every object open on it,
// so opening and closing many objects never piles up mappings. Kept apart
// from static destruction: threads may still lock while the process exits.
// The table exists only while a segment is attached, so an unloaded module
// leaves none behind.
struct Attachment {
    SharedLockBlock* block;
    int users;
};

// Constant-initialised and without a destructor to run, so it serves until
// the last instruction of the process.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the attach lock must outlive static destruction");
std::mutex attachLock;
std::map<int, Attachment>* attachments = nullptr;  // guarded by attachLock

// Held across fork, so a child never starts with it taken by a thread it
// does not have.
std::mutex& AttachLock()
{
    static const bool forkSafe = [] {
        pthread_atfork([] { attachLock.lock(); }, [] { attachLock.unlock(); }, [] { attachLock.unlock(); });
        return true;
    }();
    (void)forkSafe;
    return attachLock;
}

SharedLockBlock* Attach(int shmId)
{
    std::lock_guard<std::mutex> hold(AttachLock());
    if (attachments != nullptr) {
        auto found = attachments->find(shmId);
        if (found != attachments->end()) {
            ++found->second.users;
            return found->second.block;
        }
    }
    void* address = shmat(shmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    auto* block = static_cast<SharedLockBlock*>(address);
    if (attachments == nullptr) attachments = new std::map<int, Attachment>;
    (*attachments)[shmId] = {block, 1};
    return block;
}

void Detach(int shmId)
{
    {
        std::lock_guard<std::mutex> hold(AttachLock());
        if (attachments == nullptr) return;
        auto found = attachments->find(shmId);
        if (found == attachments->end() || --found->second.users > 0) return;
#if defined(__SANITIZE_THREAD__)
        // The next segment attached may land at this address: ThreadSanitizer
        // must not take its lock for this one.
        __tsan_mutex_destroy(&found->second.block->mutex, 0);
#endif
        shmdt(found->second.block);
        attachments->erase(found);
        if (attachments->empty()) {
            delete attachments;
            attachments = nullptr;
        }
    }
    // Outside the attach lock: the two locks are never held together, so the
    // fork handlers may take them in any order.
    sysv::ForgetKept(shmId, true);
}

// The lock word of a robust mutex holds the owner's thread id and, while
// somebody sleeps on it, FUTEX_WAITERS.
bool Contended(const SharedLockBlock* block)
{
    const int word = __atomic_load_n(&block->mutex.__data.__lock, __ATOMIC_RELAXED);
    return (static_cast<unsigned>(word) & FUTEX_WAITERS) != 0;
}

bool IsLockSegment(int shmId, shmid_ds* state)
{
    return shmctl(shmId, IPC_STAT, state) == 0 && state->shm_segsz == sizeof(SharedLockBlock);
}

}  // namespace

CProcessMutex::CProcessMutex() : block_(nullptr), shmId_(-1), owner_(0), count_(0) {}

CProcessMutex::~CProcessMutex() { Close(); }

std::string CProcessMutex::GetName() const
{
    std::lock_guard<std::mutex> hold(stateLock_);
    return name_;
}

bool CProcessMutex::HasWaiters() const
{
    const SharedLockBlock* block = block_.load();
    return block != nullptr && Contended(block);
}

uint32_t CProcessMutex::Create(const std::string& name)
{
    std::lock_guard<std::mutex> hold(stateLock_);
    Forget();
    name_ = name;
    if (name.empty()) return QX_IPC_NO_KEY;
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSegment, name, sysv::Purpose::kMake);
    if (found.id != -1) return QX_IPC_EXISTS;
    if (found.freeKey == QX_NO_KEY) return QX_IPC_SYS_ERROR;
    int id = shmget(found.freeKey, sizeof(SharedLockBlock), IPC_CREAT | IPC_EXCL | sysv::kMode);
    if (id == -1) {
        // Made meanwhile: by another program of ours, or by another user.
        if (errno == EEXIST)
            return sysv::OwnAt(sysv::Kind::kSegment, found.freeKey) != -1 || sysv::KeptSegment(name) != -1
                       ? QX_IPC_EXISTS
                       : QX_IPC_SYS_ERROR;
        sysv::ReportCreateError(sysv::Kind::kSegment, "mutex", name, errno);
        return QX_IPC_SYS_ERROR;
    }
    SharedLockBlock* block = Attach(id);
    uint32_t expected = kUnset;
    if (block == nullptr || !block->state.compare_exchange_strong(expected, kSettingUp) || !InitLock(block)) {
        if (block != nullptr) Detach(id);
        shmctl(id, IPC_RMID, nullptr);
        return QX_IPC_SYS_ERROR;
    }
    block_ = block;
    shmId_ = id;
    sysv::KeepWithProgram(name, found.freeKey, id);
    if (!RegSemToSharedMem(name)) return QX_IPC_SYS_ERROR;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Open(const std::string& name)
{
    std::lock_guard<std::mutex> hold(stateLock_);
    if (block_ != nullptr) return QX_IPC_OK;
    name_ = name;
    if (name.empty()) return QX_IPC_NO_KEY;
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSegment, name, sysv::Purpose::kLook);
    const int id = found.id;
    if (id == -1) return found.Missing() ? QX_IPC_MISSING : QX_IPC_SYS_ERROR;
    shmid_ds state{};
    if (!IsLockSegment(id, &state)) {
        DebugLine("mutex \"%s\" is not a lock of this build (%zu bytes); refused", name.c_str(),
                  static_cast<size_t>(state.shm_segsz));
        return QX_IPC_SYS_ERROR;
    }
    SharedLockBlock* block = Attach(id);
    if (block == nullptr) return QX_IPC_SYS_ERROR;
    if (!WaitReady(block)) {
        Detach(id);
        return QX_IPC_SYS_ERROR;
    }
    block_ = block;
    shmId_ = id;
    return QX_IPC_OK;
}

// A lock still held by the calling thread is released first: a mapping gone
// under a held robust mutex would keep it held for good.
void CProcessMutex::Forget()
{
    SharedLockBlock* block = block_;
    if (block == nullptr) return;
    const int id = shmId_;
    const bool heldElsewhere = count_ > 0 && !IsOwner();
    if (count_ > 0 && IsOwner()) pthread_mutex_unlock(&block->mutex);
    block_ = nullptr;
    shmId_ = -1;
    owner_ = 0;
    count_ = 0;
    // Another thread still holds it through this object: its mapping stays.
    if (!heldElsewhere) Detach(id);
}

uint32_t CProcessMutex::Close()
{
    std::lock_guard<std::mutex> hold(stateLock_);
    Forget();
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Destroy()
{
    std::lock_guard<std::mutex> hold(stateLock_);
    const int id = shmId_;
    if (id == -1) return QX_IPC_OK;
    const bool removed = shmctl(id, IPC_RMID, nullptr) == 0;
    sysv::ForgetKept(id, false);
    Forget();
    return removed ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t CProcessMutex::ReMove(const std::string& name)
{
    if (name.empty()) return QX_IPC_NO_KEY;
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSegment, name, sysv::Purpose::kLook);
    if (found.id == -1) return found.Missing() ? QX_IPC_MISSING : QX_IPC_SYS_ERROR;
    const bool removed = shmctl(found.id, IPC_RMID, nullptr) == 0;
    sysv::ForgetKept(found.id, false);
    return removed ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t CProcessMutex::Take(bool wait)
{
    SharedLockBlock* block = block_;
    if (block == nullptr) return QX_IPC_NOT_OPEN;
    if (IsOwner()) {
        ++count_;
        return QX_IPC_OK;
    }
    return Taken(block, wait ? pthread_mutex_lock(&block->mutex) : pthread_mutex_trylock(&block->mutex));
}

uint32_t CProcessMutex::Taken(SharedLockBlock* block, int rc)
{
    // The holder died: its lock is ours now; what it guarded is checked by
    // its users, as after any crash.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&block->mutex);
    if (rc != 0) return QX_IPC_SYS_ERROR;
    owner_ = pthread_self();
    count_ = 1;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Lock() { return Take(true); }

uint32_t CProcessMutex::TryLock() { return Take(false); }

uint32_t CProcessMutex::LockWithin(uint32_t timeoutMs, const std::atomic<bool>* stop)
{
    SharedLockBlock* block = block_;
    if (block == nullptr) return QX_IPC_NOT_OPEN;
    if (IsOwner()) {
        ++count_;
        return QX_IPC_OK;
    }
    // The wait goes in slices on the system clock, the only one the lock
    // takes; the bound itself is kept on the steady clock, so a clock step
    // stretches or shortens one slice at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stop != nullptr && stop->load()) return QX_IPC_TIMEOUT;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            const int rc = pthread_mutex_trylock(&block->mutex);
            return rc == EBUSY ? QX_IPC_TIMEOUT : Taken(block, rc);
        }
        const long sliceNs = static_cast<long>(
            std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(kLockSliceMs)).count());
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += sliceNs;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        const int rc = pthread_mutex_timedlock(&block->mutex, &until);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer counts a timed lock as taken on 0 only; a dead
        // holder's lock handed on is ours as well.
        if (rc == EOWNERDEAD) {
            __tsan_mutex_pre_lock(&block->mutex, 0);
            __tsan_mutex_post_lock(&block->mutex, 0, 0);
        }
#endif
        if (rc != ETIMEDOUT) return Taken(block, rc);
    }
}

uint32_t CProcessMutex::Unlock()
{
    SharedLockBlock* block = block_;
    if (block == nullptr) return QX_IPC_NOT_OPEN;
    if (!IsOwner() || count_ == 0) return QX_IPC_OK;
    if (--count_ > 0) return QX_IPC_OK;
    owner_ = 0;
    const bool waiters = Contended(block);
    if (pthread_mutex_unlock(&block->mutex) != 0) return QX_IPC_SYS_ERROR;
    // The pause lets a woken waiter in before this thread takes the lock
    // again; with nobody waiting it would decide nothing and cost tens of
    // microseconds of timer slack.
    if (waiters) usleep(1);
    return QX_IPC_OK;
}

bool RemoveUnusedMutex(int32_t key)
{
    const int id = sysv::OwnAt(sysv::Kind::kSegment, key);
    shmid_ds state{};
    return id != -1 && IsLockSegment(id, &state) && state.shm_nattch == 0 && shmctl(id, IPC_RMID, nullptr) == 0;
}

bool MutexExists(int32_t key) { return sysv::OwnAt(sysv::Kind::kSegment, key) != -1; }

LockProcessMutexHolder::LockProcessMutexHolder(CProcessMutex* mutex) : mutex_(mutex), locked_(false) {}

LockProcessMutexHolder::~LockProcessMutexHolder()
{
    if (locked_) mutex_->Unlock();
}

uint32_t LockProcessMutexHolder::Lock()
{
    if (mutex_ == nullptr) return QX_IPC_NOT_OPEN;
    if (locked_) return QX_IPC_OK;
    uint32_t rc = mutex_->Lock();
    locked_ = rc == QX_IPC_OK;
    return rc;
}

uint32_t LockProcessMutexHolder::LockWithin(uint32_t timeoutMs, const std::atomic<bool>* stop)
{
    if (mutex_ == nullptr) return QX_IPC_NOT_OPEN;
    if (locked_) return QX_IPC_OK;
    uint32_t rc = mutex_->LockWithin(timeoutMs, stop);
    locked_ = rc == QX_IPC_OK;
    return rc;
}

namespace {

bool OpenOrCreate(CProcessMutex& mutex, const std::string& name)
{
    if (mutex.Open(name) == QX_IPC_OK) return true;
    if (mutex.Create(name) == QX_IPC_EXISTS) mutex.Open(name);
    return mutex.IsOpen();
}

bool ChangeCounter(const std::string& name, unsigned* counter, int delta)
{
    CProcessMutex mutex;
    if (!OpenOrCreate(mutex, name)) return false;
    if (mutex.Lock() != QX_IPC_OK) return false;
    *counter += delta;
    bool unlocked = mutex.Unlock() == QX_IPC_OK;
    mutex.Close();
    return unlocked;
}

}  // namespace

bool InterlockedIncrement(const std::string& name, unsigned* counter) { return ChangeCounter(name, counter, 1); }

bool InterlockedDecrement(const std::string& name, unsigned* counter) { return ChangeCounter(name, counter, -1); }

}  // namespace qx
