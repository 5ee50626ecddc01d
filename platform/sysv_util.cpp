// System V helpers of platform/.
#include "platform/sysv_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/user_key.h"

namespace qx {
namespace sysv {

int GetVal(int semId) { return semctl(semId, 0, GETVAL); }

bool SetVal(int semId, int value)
{
    semun arg;
    arg.val = value;
    return semctl(semId, 0, SETVAL, arg) == 0;
}

bool RemoveSem(int semId) { return semctl(semId, 0, IPC_RMID) == 0; }

void Touch(int semId)
{
    sembuf op = {0, 0, IPC_NOWAIT};
    semop(semId, &op, 1);
}

bool PollInitialised(int semId)
{
    // A creator sets the value and then marks the semaphore operated on. Using
    // it before the mark would let the creator's SETVAL wipe a lock taken in
    // between, so wait for the mark: briefly at first, then up to about a
    // second for a creator that was descheduled; a creator that died before
    // marking leaves a usable semaphore behind.
    for (int i = 0; i < 1100; ++i) {
        semid_ds state{};
        semun arg;
        arg.buf = &state;
        if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
        if (state.sem_otime != 0) return true;
        usleep(i < 100 ? 20 : 1000);
    }
    return true;
}

void ReportCreateError(Kind kind, const char* what, const std::string& name, int error)
{
    if (error == EACCES || error == EPERM) {
        // Each user's objects have keys of their own: only a chance collision
        // of two names' keys gets here.
        DebugLine("%s \"%s\" meets another user's object under the same key; refused", what, name.c_str());
    } else if (error == ENOSPC || error == ENOMEM) {
        // Without this line the token would just be missing.
        const bool semaphore = kind == Kind::kSemaphore;
        DebugLine("%s \"%s\" cannot be made: the system's limit on %s is reached (%s)", what, name.c_str(),
                  semaphore ? "semaphores" : "shared memory",
                  semaphore ? "kernel.sem" : "kernel.shmmni, kernel.shmall");
    }
}

bool OwnObject(const ipc_perm& perm)
{
    const uid_t self = geteuid();
    return perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0;
}

namespace {

// The id of the object under `key` (-1 with errno ENOENT when there is none).
int IdAt(Kind kind, int32_t key) { return kind == Kind::kSegment ? shmget(key, 0, 0) : semget(key, 0, 0); }

bool Stat(Kind kind, int id, ipc_perm* perm)
{
    if (kind == Kind::kSegment) {
        shmid_ds state{};
        if (shmctl(id, IPC_STAT, &state) != 0) return false;
        *perm = state.shm_perm;
        return true;
    }
    semid_ds state{};
    semun arg;
    arg.buf = &state;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
    *perm = state.sem_perm;
    return true;
}

struct Kept {
    int32_t key;
    int id;
};

// Constant-initialised and without a destructor to run, so it serves until
// the last instruction of the process.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the kept lock must outlive static destruction");
std::mutex keptLock;
std::map<std::string, Kept>* kept = nullptr;  // guarded by keptLock; by name

// Held across fork, so a child never starts with it taken by a thread it
// does not have.
std::mutex& KeptLock()
{
    static const bool forkSafe = [] {
        pthread_atfork([] { keptLock.lock(); }, [] { keptLock.unlock(); }, [] { keptLock.unlock(); });
        return true;
    }();
    (void)forkSafe;
    return keptLock;
}

}  // namespace

void KeepWithProgram(const std::string& name, int32_t key, int id)
{
    if (!KeysOfThisProgramAlone()) return;
    {
        // In the table before the key stops finding it: a thread of ours
        // looking meanwhile finds it one way or the other.
        std::lock_guard<std::mutex> hold(KeptLock());
        if (kept == nullptr) kept = new std::map<std::string, Kept>;
        (*kept)[name] = {key, id};
    }
    shmctl(id, IPC_RMID, nullptr);
}

int KeptSegment(const std::string& name, int32_t* key)
{
    std::lock_guard<std::mutex> hold(KeptLock());
    if (kept == nullptr) return -1;
    auto found = kept->find(name);
    if (found == kept->end()) return -1;
    shmid_ds state{};
    if (shmctl(found->second.id, IPC_STAT, &state) == 0 && OwnObject(state.shm_perm) &&
        (state.shm_perm.mode & SHM_DEST) != 0) {
        if (key != nullptr) *key = found->second.key;
        return found->second.id;
    }
    kept->erase(found);
    return -1;
}

void ForgetKept(int id, bool onlyIfGone)
{
    std::lock_guard<std::mutex> hold(KeptLock());
    if (kept == nullptr) return;
    shmid_ds state{};
    if (onlyIfGone && shmctl(id, IPC_STAT, &state) == 0) return;
    for (auto entry = kept->begin(); entry != kept->end(); ++entry) {
        if (entry->second.id == id) {
            kept->erase(entry);
            break;
        }
    }
}

bool SegmentsOutliveTheirUsers()
{
    static const bool outlive = [] {
        const int fd = open("/proc/sys/kernel/shm_rmid_forced", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        char value = '0';
        const bool read1 = read(fd, &value, 1) == 1;
        close(fd);
        return !read1 || value == '0';
    }();
    return outlive;
}

int OwnAt(Kind kind, int32_t key)
{
    if (key == QX_NO_KEY) return -1;
    const int id = IdAt(kind, key);
    ipc_perm perm{};
    if (id == -1 || !Stat(kind, id, &perm) || !OwnObject(perm)) return -1;
    return id;
}

int32_t KeyOf(Kind kind, int id)
{
    ipc_perm perm{};
    return Stat(kind, id, &perm) ? perm.__key : QX_NO_KEY;
}

Found FindOwnAmong(Kind kind, const int32_t* keys, unsigned count)
{
    Found found;
    for (unsigned i = 0; i < count && keys[i] != QX_NO_KEY; ++i) {
        const int id = IdAt(kind, keys[i]);
        if (id == -1 && errno == ENOENT) {
            if (found.freeKey == QX_NO_KEY) found.freeKey = keys[i];
            continue;
        }
        ipc_perm perm{};
        if (id != -1 && Stat(kind, id, &perm) && OwnObject(perm)) {
            found.id = id;
            found.key = keys[i];
            return found;
        }
        found.othersHold = true;
        if (found.freeKey == QX_NO_KEY) found.passedOver = true;
    }
    return found;
}

void TellPassedOver(const std::string& name)
{
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        DebugLine("another user's object holds a key of \"%s\"; passed over for the next key", name.c_str());
}

Found FindOwn(Kind kind, const std::string& name, Purpose purpose)
{
    Found found;
    if (purpose == Purpose::kLook && !UserObjectsMayExist()) {
        found.noneMadeYet = true;
        return found;
    }
    int32_t keys[kUserKeyCandidates];
    for (unsigned i = 0; i < kUserKeyCandidates; ++i) keys[i] = UserObjectKey(name, i);
    found = FindOwnAmong(kind, keys, kUserKeyCandidates);
    if (found.passedOver) TellPassedOver(name);
    if (found.id != -1 || keys[0] == QX_NO_KEY) return found;
    if (kind == Kind::kSegment) {
        int32_t key = QX_NO_KEY;
        const int id = KeptSegment(name, &key);
        if (id != -1) {
            found.id = id;
            found.key = key;
            return found;
        }
    }
    if (found.freeKey == QX_NO_KEY && found.othersHold)
        DebugLine("another user's objects hold every key of \"%s\"; it is not made", name.c_str());
    return found;
}

}  // namespace sysv
}  // namespace qx
