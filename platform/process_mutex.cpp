// Named cross-process mutex: a binary System V semaphore, 0 free and 1 held.
// Locking waits for zero and adds one atomically, the addition undone by the
// kernel if the holder's process dies.
#include "platform/process_mutex.h"

#include <unistd.h>

#include <cerrno>

#include "platform/crc32.h"
#include "platform/key_table.h"
#include "platform/sysv_util.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {

// The semaphore orders the threads of this process too, but ThreadSanitizer
// cannot see a semop: it is told of each acquisition and release.
inline void NoteAcquired(void* lock) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(lock);
#else
    (void)lock;
#endif
}

inline void NoteReleased(void* lock) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(lock);
#else
    (void)lock;
#endif
}

}  // namespace

namespace qx {

CProcessMutex::CProcessMutex() : semId_(-1), owner_(0), count_(0) {}

CProcessMutex::~CProcessMutex() = default;

std::string CProcessMutex::GetName() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return name_;
}

uint32_t CProcessMutex::Create(const std::string& name) {
    std::lock_guard<std::mutex> hold(stateLock_);
    name_ = name;
    int32_t key = StringToKey(name);
    if (key == QX_NO_KEY) return QX_IPC_NO_KEY;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | sysv::kMode);
    if (id == -1) {
        if (errno == EEXIST) return QX_IPC_EXISTS;
        sysv::ReportAccess("semaphore", name, errno);
        return QX_IPC_SYS_ERROR;
    }
    // Value first, then mark it operated on: an opener that sees the mark
    // knows the value is final.
    bool valueSet = sysv::SetVal(id, 0);
    sysv::Touch(id);
    semId_ = id;
    owner_ = 0;
    count_ = 0;
    if (!valueSet) return QX_IPC_SYS_ERROR;
    if (!RegSemToSharedMem(name)) return QX_IPC_SYS_ERROR;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Open(const std::string& name) {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (semId_ != -1) return QX_IPC_OK;
    name_ = name;
    int32_t key = StringToKey(name);
    if (key == QX_NO_KEY) return QX_IPC_NO_KEY;
    int id = semget(key, 1, sysv::kMode);
    if (id == -1) {
        if (errno == ENOENT) return QX_IPC_MISSING;
        sysv::ReportAccess("semaphore", name, errno);
        return QX_IPC_SYS_ERROR;
    }
    if (!sysv::PollInitialised(id)) return QX_IPC_SYS_ERROR;
    semId_ = id;
    owner_ = 0;
    count_ = 0;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Close() {
    std::lock_guard<std::mutex> hold(stateLock_);
    semId_ = -1;
    owner_ = 0;
    count_ = 0;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Destroy() {
    std::lock_guard<std::mutex> hold(stateLock_);
    int id = semId_;
    if (id == -1) return QX_IPC_OK;
    if (!sysv::RemoveSem(id)) return QX_IPC_SYS_ERROR;
    semId_ = -1;
    owner_ = 0;
    count_ = 0;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::ReMove(const std::string& name) {
    int32_t key = StringToKey(name);
    if (key == QX_NO_KEY) return QX_IPC_NO_KEY;
    int id = semget(key, 1, sysv::kMode);
    if (id == -1) return errno == ENOENT ? QX_IPC_MISSING : QX_IPC_SYS_ERROR;
    return sysv::RemoveSem(id) ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t CProcessMutex::Lock() {
    int id = semId_;
    if (id == -1) return QX_IPC_NOT_OPEN;
    if (IsOwner()) {
        ++count_;
        return QX_IPC_OK;
    }
    sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (semop(id, ops, 2) == 0) {
            NoteAcquired(this);
            owner_ = pthread_self();
            count_ = 1;
            return QX_IPC_OK;
        }
    }
    return QX_IPC_SYS_ERROR;
}

uint32_t CProcessMutex::TryLock() {
    int id = semId_;
    if (id == -1) return QX_IPC_NOT_OPEN;
    if (IsOwner()) {
        ++count_;
        return QX_IPC_OK;
    }
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    if (semop(id, ops, 2) != 0) return QX_IPC_SYS_ERROR;
    NoteAcquired(this);
    owner_ = pthread_self();
    count_ = 1;
    return QX_IPC_OK;
}

uint32_t CProcessMutex::Unlock() {
    int id = semId_;
    if (id == -1) return QX_IPC_NOT_OPEN;
    if (!IsOwner() || count_ == 0) return QX_IPC_OK;
    if (--count_ > 0) return QX_IPC_OK;
    owner_ = 0;
    NoteReleased(this);
    // A semaphore removed and made anew by the clean-up reads 0: nothing to
    // undo, and the non-waiting decrement says so itself (EAGAIN).
    sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    if (semop(id, &op, 1) != 0 && errno != EAGAIN) return QX_IPC_SYS_ERROR;
    // The pause lets a waiting locker in before this thread locks again; with
    // nobody waiting it decides nothing, and every pause costs tens of
    // microseconds of timer slack on calls that take the lock many times.
    if (sysv::GetWaitersForZero(id) != 0) usleep(1);
    return QX_IPC_OK;
}

LockProcessMutexHolder::LockProcessMutexHolder(CProcessMutex* mutex) : mutex_(mutex), locked_(false) {}

LockProcessMutexHolder::~LockProcessMutexHolder() {
    if (locked_) mutex_->Unlock();
}

uint32_t LockProcessMutexHolder::Lock() {
    if (mutex_ == nullptr) return QX_IPC_NOT_OPEN;
    if (locked_) return QX_IPC_OK;
    uint32_t rc = mutex_->Lock();
    locked_ = rc == QX_IPC_OK;
    return rc;
}

namespace {

bool OpenOrCreate(CProcessMutex& mutex, const std::string& name) {
    if (mutex.Open(name) == QX_IPC_OK) return true;
    if (mutex.Create(name) == QX_IPC_EXISTS) mutex.Open(name);
    return mutex.IsOpen();
}

bool ChangeCounter(const std::string& name, unsigned* counter, int delta) {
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
