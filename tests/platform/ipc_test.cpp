// Cross-process mutexes, events, segments, the guarded segment and the key
// table, against real helper processes in this binary's private IPC namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "helper_process.h"
#include "platform/crc32.h"
#include "platform/key_table.h"
#include "platform/named_event.h"
#include "platform/oem_config.h"
#include "platform/process_id.h"
#include "platform/process_mutex.h"
#include "platform/session_sync_shm.h"
#include "platform/share_mem.h"
#include "platform/sysv_util.h"
#include "platform/user_claim.h"
#include "platform/user_key.h"
#include "tests/support/other_users.h"

using namespace qx;

namespace {

// A key table of this run's own, even where no private IPC namespace could be made.
const bool kOwnConfig = (setenv("QX_CONFIG_ID", ("IPCTEST_" + std::to_string(getpid())).c_str(), 1), true);

// 1 while somebody holds the mutex of that name, 0 when it is free, -1 when
// it does not exist. Probed from a thread of its own, which owns nothing.
int LockState(const std::string& name)
{
    int state = -1;
    std::thread([&] {
        CProcessMutex probe;
        if (probe.Open(name) != QX_IPC_OK) return;
        state = probe.TryLock() == QX_IPC_OK ? 0 : 1;
        probe.Unlock();
    }).join();
    return state;
}

bool MutexNamed(const std::string& name) { return MutexExists(UserObjectKey(name)); }

int ShmMode(int id)
{
    shmid_ds state{};
    shmctl(id, IPC_STAT, &state);
    return state.shm_perm.mode & 0777;
}

int SemMode(int id)
{
    semid_ds state{};
    union {
        int val;
        semid_ds* buf;
    } arg;
    arg.buf = &state;
    semctl(id, 0, IPC_STAT, arg);
    return state.sem_perm.mode & 0777;
}

uint32_t KeyTableCount(const uint8_t* table)
{
    uint32_t count;
    std::memcpy(&count, table + kKeyTableCountOffset, 4);
    return count;
}

// The keys the table of this process's configuration records, in order.
std::vector<int32_t> RecordedKeys()
{
    CSessionSyncShm shm(KeyTableSegmentName(), kKeyTableMutexName, kKeyTableSize, kKeyTableKeptOffset);
    AutoReadUnlocker guard(&shm);
    uint8_t* table = guard.Lock();
    std::vector<int32_t> keys;
    if (table == nullptr) return keys;
    for (uint32_t i = 0; i < KeyTableCount(table) && i < kKeyTableMaxKeys; ++i) {
        int32_t key;
        std::memcpy(&key, table + kKeyTableKeysOffset + 4 * i, 4);
        keys.push_back(key);
    }
    return keys;
}

// Runs `body` in a child with mount and IPC namespaces of its own and an
// empty /tmp, so it may change /tmp, homes and the boot id and starts from no
// System V object, leaving the host's and the other tests' alone. The child's
// failures are printed there and fail the test here; false when no such child
// can be made.
bool OnPrivateHost(const std::function<void()>& body)
{
    constexpr int kNoPrivateHost = 77;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(kNoPrivateHost);
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        std::fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoPrivateHost) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the private host's failures are above";
    return true;
}

// A boot id of its own for the programs started from now.
bool FakeBootId()
{
    std::random_device random;
    char id[40];
    std::snprintf(id, sizeof(id), "%08x-%04x-%04x-%04x-%08x\n", random(), random() & 0xFFFF, random() & 0xFFFF,
                  random() & 0xFFFF, random());
    char path[] = "/tmp/qx_boot_id_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written =
        write(fd, id, std::strlen(id)) == static_cast<ssize_t>(std::strlen(id)) && fchmod(fd, 0444) == 0;
    close(fd);
    return written && mount(path, "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) == 0;
}

// A new boot as the programs started from now see it: no System V object
// left, and a boot id of its own unless `sameBootId` (a container restarted
// on a running host).
bool NewBoot(bool sameBootId = false)
{
    if (unshare(CLONE_NEWIPC) != 0) return false;
    return sameBootId || FakeBootId();
}

// No boot id for the programs started from now, as a service whose /proc
// shows its own processes alone sees it, until ShowBootId.
constexpr char kRandomFolder[] = "/proc/sys/kernel/random";

bool HideBootId()
{
    mkdir("/tmp/qx_no_random", 0755);
    return mount("/tmp/qx_no_random", kRandomFolder, nullptr, MS_BIND, nullptr) == 0;
}

bool ShowBootId() { return umount2(kRandomFolder, MNT_DETACH) == 0; }

// The keys of every object of that kind ("shm" or "sem") the listing shows.
std::vector<std::string> ListedKeys(const std::string& kind)
{
    std::ifstream listing("/proc/sysvipc/" + kind);
    std::vector<std::string> keys;
    std::string line;
    std::getline(listing, line);  // the heading
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string key;
        if (fields >> key) keys.push_back(key);
    }
    return keys;
}

std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> entries;
    if (DIR* folder = opendir(path.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.push_back(entry->d_name);
        }
        closedir(folder);
    }
    return entries;
}

// Gives each user the home of `homes` in the password database, for the
// programs this private host starts from now on.
void SetHomes(const std::vector<std::pair<uid_t, std::string>>& homes)
{
    const char* const file = "/tmp/qx_passwd";
    {
        // Written over in place: a bind mount of it shows the new entries.
        std::ofstream out(file, std::ios::trunc);
        for (const auto& home : homes)
            out << "u" << home.first << ":x:" << home.first << ":" << home.first << "::" << home.second << ":/bin/sh\n";
    }
    ASSERT_EQ(chmod(file, 0644), 0);
    ASSERT_EQ(mount(file, "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
}

// Homes of their own for root and bin (uid 2); nobody has none.
void GiveHomes()
{
    for (const auto& home : {std::make_pair(0, "/tmp/home_root"), std::make_pair(2, "/tmp/home_bin")}) {
        ASSERT_EQ(mkdir(home.second, 0700), 0);
        ASSERT_EQ(chown(home.second, home.first, home.first), 0);
    }
    SetHomes({{0, "/tmp/home_root"}, {2, "/tmp/home_bin"}, {65534, "/nonexistent"}});
}

// A reader's node every user may use.
std::string NodeForAll()
{
    const std::string node = "/tmp/qx_claim_node";
    close(open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    chmod(node.c_str(), 0666);
    return node;
}

// Standard error of the helpers started while it lives goes to `path`.
class HelperErrorsTo {
public:
    explicit HelperErrorsTo(const std::string& path) : saved_(dup(2))
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~HelperErrorsTo()
    {
        dup2(saved_, 2);
        close(saved_);
    }
    HelperErrorsTo(const HelperErrorsTo&) = delete;
    HelperErrorsTo& operator=(const HelperErrorsTo&) = delete;

private:
    int saved_;
};

int LinesContaining(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

TEST(ProcessMutex, CreateOpenAndNoKeyResults)
{
    std::string name = UniqueName("mtx_results");
    CProcessMutex a, b, c;
    EXPECT_EQ(a.Create(name), QX_IPC_OK);
    EXPECT_EQ(b.Create(name), QX_IPC_EXISTS);
    EXPECT_EQ(b.Open(name), QX_IPC_OK);
    EXPECT_EQ(c.Open(UniqueName("mtx_missing")), QX_IPC_MISSING);
    EXPECT_EQ(c.Open(""), QX_IPC_NO_KEY);
    EXPECT_EQ(c.Create(""), QX_IPC_NO_KEY);
    EXPECT_EQ(c.Lock(), QX_IPC_NOT_OPEN);
    EXPECT_EQ(c.Unlock(), QX_IPC_NOT_OPEN);
    EXPECT_EQ(ShmMode(a.GetShmId()), 0600);
    EXPECT_EQ(a.Destroy(), QX_IPC_OK);
    EXPECT_FALSE(MutexNamed(name));
    EXPECT_EQ(CProcessMutex::ReMove(name), QX_IPC_MISSING);
}

TEST(ProcessMutex, RecursionCountsAndExcludesOtherThreads)
{
    std::string name = UniqueName("mtx_recursion");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(name), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    EXPECT_EQ(LockState(name), 1);
    std::thread([&] {
        EXPECT_EQ(mutex.TryLock(), QX_IPC_SYS_ERROR);
        EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);  // not the owner: ignored
    }).join();
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
    EXPECT_EQ(LockState(name), 1);
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
    EXPECT_EQ(LockState(name), 0);
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);  // count 0: no effect
    EXPECT_EQ(LockState(name), 0);
    std::thread([&] {
        EXPECT_EQ(mutex.TryLock(), QX_IPC_OK);
        EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
    }).join();
    mutex.Destroy();
}

// The clean-up or a user may remove a held mutex: the holder still unlocks,
// and the name starts afresh with a free mutex.
TEST(ProcessMutex, RemovedWhileHeldStillUnlocksAndTheNameStartsAfresh)
{
    std::string name = UniqueName("mtx_removed");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(name), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    EXPECT_EQ(CProcessMutex::ReMove(name), QX_IPC_OK);
    EXPECT_EQ(LockState(name), -1);
    CProcessMutex fresh;
    ASSERT_EQ(fresh.Create(name), QX_IPC_OK);
    EXPECT_EQ(LockState(name), 0);
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
    fresh.Destroy();
}

// Closing forgets the mutex; a lock the closing thread still holds is given
// back instead of staying held for the life of the process.
TEST(ProcessMutex, CloseGivesBackTheCallersLock)
{
    std::string name = UniqueName("mtx_close");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(name), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    EXPECT_EQ(mutex.Close(), QX_IPC_OK);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(LockState(name), 0);
    EXPECT_EQ(CProcessMutex::ReMove(name), QX_IPC_OK);
}

// The process id kept by the fork handler follows every fork.
TEST(ProcessId, FollowsFork)
{
    EXPECT_EQ(CurrentProcessId(), getpid());
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(CurrentProcessId() == getpid() && CurrentProcessId() != parent ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(CurrentProcessId(), parent);
}

TEST(ProcessMutex, ExcludesAnotherProcessUntilItUnlocks)
{
    std::string name = UniqueName("mtx_cross");
    HelperProcess holder;
    ASSERT_EQ(holder.Call("lock " + name), "locked 0");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), QX_IPC_OK);
    EXPECT_EQ(mutex.TryLock(), QX_IPC_SYS_ERROR);
    std::atomic<bool> locked(false), release(false);
    std::thread waiter([&] {
        EXPECT_EQ(mutex.Lock(), QX_IPC_OK);
        locked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
    });
    CProcessMutex observer;
    ASSERT_EQ(observer.Open(name), QX_IPC_OK);
    while (!observer.HasWaiters()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(locked);
    EXPECT_EQ(holder.Call("unlock"), "unlocked 0");
    while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);  // this thread is not the owner: ignored
    EXPECT_EQ(LockState(name), 1);
    release = true;
    waiter.join();
    EXPECT_EQ(LockState(name), 0);
}

// The bounded wait gives up at its bound or at its stop while another
// process holds the mutex, takes it once the holder lets go or dies, and
// counts a recursion of its owner like Lock().
TEST(ProcessMutex, BoundedLockGivesUpAtItsBoundOrStopAndTakesAFreedMutex)
{
    std::string name = UniqueName("mtx_bounded");
    HelperProcess holder;
    ASSERT_EQ(holder.Call("lock " + name), "locked 0");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), QX_IPC_OK);
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    EXPECT_EQ(mutex.LockWithin(150), QX_IPC_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_FALSE(mutex.IsOwner());

    std::atomic<bool> stop(false);
    std::atomic<uint32_t> stopped(QX_IPC_OK);
    std::thread waiter([&] { stopped = mutex.LockWithin(0xFFFFFFFFu, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = Clock::now();
    stop = true;
    waiter.join();
    EXPECT_EQ(stopped, QX_IPC_TIMEOUT);
    // A hang shows as a failure, not as a stuck run: the stop is looked at every few milliseconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    std::atomic<uint32_t> taken(QX_IPC_TIMEOUT);
    std::thread taker([&] {
        taken = mutex.LockWithin(60000);
        if (taken == QX_IPC_OK) {
            EXPECT_EQ(mutex.LockWithin(0), QX_IPC_OK);  // the owner's recursion
            mutex.Unlock();
            mutex.Unlock();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Kill(SIGKILL);
    holder.Reap();
    taker.join();
    EXPECT_EQ(taken, QX_IPC_OK);
    EXPECT_EQ(LockState(name), 0);
    EXPECT_EQ(mutex.LockWithin(0), QX_IPC_OK);
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
}

TEST(ProcessMutex, KilledHolderNeverBlocksOthers)
{
    std::string name = UniqueName("mtx_kill");
    HelperProcess holder;
    ASSERT_EQ(holder.Call("lock " + name), "locked 0");
    EXPECT_EQ(LockState(name), 1);
    holder.Kill(SIGKILL);
    holder.Reap();
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), QX_IPC_OK);
    EXPECT_EQ(mutex.TryLock(), QX_IPC_OK);
    EXPECT_EQ(mutex.Unlock(), QX_IPC_OK);
}

// Each user has objects of their own: another user's process neither waits
// for this user's held mutex nor reads this user's segment.
TEST(ProcessMutex, AnotherUserGetsObjectsOfItsOwn)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    std::string mutexName = UniqueName("mtx_user"), segmentName = UniqueName("seg_user");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(mutexName), QX_IPC_OK);
    ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
    CShareMem segment;
    ASSERT_EQ(segment.Create(segmentName, 64), QX_IPC_OK);
    std::memcpy(segment.GetData(), "mine", 4);
    std::unique_ptr<HelperProcess> other;
    try {
        other.reset(new HelperProcess({}, 65534));
    } catch (const std::exception&) {
        GTEST_SKIP() << "cannot run a helper as another user here";
    }
    EXPECT_EQ(other->Call("lock " + mutexName), "locked 0");
    EXPECT_EQ(other->Call("seg_open " + segmentName + " 64"), "seg 0 0000000000000000");
    EXPECT_EQ(LockState(mutexName), 1);
    EXPECT_EQ(std::memcmp(segment.GetData(), "mine", 4), 0);
    mutex.Unlock();
    mutex.Destroy();
    segment.Destroy();
}

// Another user who has learnt a key (listings show every object's key) and
// made an object under it first, in any shape: ours moves to the next key,
// never uses the planted object, and shows it nothing of ours.
TEST(UserKeys, ObjectsPlantedUnderOurKeysAreNeverUsed)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    std::unique_ptr<HelperProcess> nobody;
    try {
        nobody.reset(new HelperProcess({}, 65534));
    } catch (const std::exception&) {
        GTEST_SKIP() << "cannot run a helper as another user here";
    }
    struct Plant {
        const char* kind;  // shm or sem
        unsigned size;
        const char* mode;
        uid_t owner;  // handed over to us, or kept
    };
    const Plant plants[] = {{"shm", 64, "666", 0},
                            {"shm", 64, "600", 65534},
                            {"shm", 1, "666", 0},
                            {"sem", 0, "666", 0},
                            {"sem", 0, "600", 65534}};
    for (const Plant& plant : plants) {
        SCOPED_TRACE(std::string(plant.kind) + " " + plant.mode + " " + std::to_string(plant.size));
        const std::string name = UniqueName("planted");
        const std::string planted =
            nobody->Call(std::string("plant ") + plant.kind + " " + std::to_string(UserObjectKey(name)) + " " +
                         std::to_string(plant.size) + " " + plant.mode + " " + std::to_string(plant.owner));
        ASSERT_EQ(planted, "planted 0");
        if (std::string(plant.kind) == "shm") {
            // Both kinds of segment user: a plain segment and a mutex.
            CShareMem segment, again;
            ASSERT_EQ(segment.Create(name, 64), QX_IPC_OK);
            EXPECT_EQ(segment.GetData()[0], 0);
            std::memcpy(segment.GetData(), "secret", 6);
            ASSERT_EQ(again.Open(name, 64), QX_IPC_OK);
            EXPECT_EQ(again.GetId(), segment.GetId());
            EXPECT_EQ(ShmMode(segment.GetId()), 0600);
            const std::string mutexName = name + "_m";
            nobody->Call(std::string("plant shm ") + std::to_string(UserObjectKey(mutexName)) + " " +
                         std::to_string(plant.size) + " " + plant.mode + " " + std::to_string(plant.owner));
            CProcessMutex mutex, other;
            ASSERT_EQ(mutex.Create(mutexName), QX_IPC_OK);
            ASSERT_EQ(other.Open(mutexName), QX_IPC_OK);
            EXPECT_EQ(other.GetShmId(), mutex.GetShmId());
            ASSERT_EQ(mutex.Lock(), QX_IPC_OK);
            EXPECT_EQ(LockState(mutexName), 1);
            mutex.Unlock();
            mutex.Destroy();
            segment.Destroy();
        } else {
            const int event = QX_Event_Create(name);
            ASSERT_NE(event, -1);
            EXPECT_EQ(QX_Event_Open(name), event);
            EXPECT_EQ(QX_Event_GetValue(event), 0);
            QX_Event_Destroy(event);
        }
        // Nothing of ours went into the planted objects.
        EXPECT_EQ(nobody->Call("plant_intact"), "intact 1");
    }
}

// When another user holds every candidate key of a name, the object is not
// made and the user's keys stay as they are: the user's programs never come to
// disagree on them.
TEST(UserKeys, EveryKeyTakenLeavesTheNameUnmadeAndTheKeysAsTheyAre)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    std::unique_ptr<HelperProcess> nobody;
    try {
        nobody.reset(new HelperProcess({}, 65534));
    } catch (const std::exception&) {
        GTEST_SKIP() << "cannot run a helper as another user here";
    }
    const std::string name = UniqueName("taken");
    HelperProcess first;
    const std::string keys = first.Call("keys " + name);
    std::istringstream in(keys.substr(5));
    for (std::string key; in >> key;) ASSERT_EQ(nobody->Call("plant shm " + key + " 64 666 0"), "planted 0");
    EXPECT_EQ(first.Call("seg_open " + name + " 64").substr(0, 5), "seg 5");
    HelperProcess next;
    EXPECT_EQ(next.Call("keys " + name), keys);
    EXPECT_EQ(nobody->Call("plant_intact"), "intact 1");
}

// The secret's place depends on the user alone: a program from a desktop
// session, from cron, under sudo or as a service computes the same keys.
TEST(UserKeys, EveryEnvironmentOfOneUserFindsTheSameSecret)
{
    char runtime[] = "/tmp/qx_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    const std::vector<std::vector<std::string>> environments = {
        {},
        {std::string("XDG_RUNTIME_DIR=") + runtime, "HOME=" + std::string(runtime), "TMPDIR=" + std::string(runtime)},
        {"XDG_RUNTIME_DIR=", "HOME=/nonexistent", "TMPDIR=/var/tmp", "USER=someone", "LOGNAME=someone"}};
    const std::string name = UniqueName("env_keys");
    std::vector<int> users = {-1};
    if (harness::WhyCannotActAs({65534}).empty()) users.push_back(65534);  // a user whose home is no place for it
    for (int uid : users) {
        std::string first;
        for (const auto& environment : environments) {
            std::unique_ptr<HelperProcess> program;
            try {
                program.reset(new HelperProcess(environment, uid));
            } catch (const std::exception&) {
                GTEST_SKIP() << "cannot run a helper as another user here";
            }
            const std::string keys = program->Call("keys " + name);
            ASSERT_EQ(keys.substr(0, 5), "keys ");
            if (first.empty()) first = keys;
            EXPECT_EQ(keys, first) << "uid " << uid;
        }
    }
    rmdir(runtime);
}

// Another user who notes every key of a boot (the listing shows them) and
// plants objects under all of them, and under every candidate key of the
// names, before the next boot's first program: every boot's programs, the
// first ones started together, still settle on one set of keys, hold the
// reader together, and make and share their objects, for root, a user with a
// home and one without; whether each boot brings a new boot id, none can be
// read (a sandbox, a chroot without /proc) or it stays the same (a container
// restarted on a running host), and when the first program of each boot sees
// the folder of its user's secret read-only (a service started before the
// user logs in, with its home protected) and cannot record the boot id. Keys
// of another user's are passed over only where the boot id tells nothing new.
TEST(UserKeys, KeysSeenInEarlierBootsTellNothingOfTheNext)
{
    if (const std::string why = harness::WhyCannotActAs({0, 1, 2, 65534}); !why.empty()) GTEST_SKIP() << why;
    struct Boots {
        const char* what;
        bool hidden, sameBootId, readOnlyFirst;
    };
    const Boots rows[] = {{"a new boot id each boot", false, false, false},
                          {"no boot id", true, true, false},
                          {"the same boot id each boot", false, true, false},
                          {"a first program that sees its secret read-only", false, false, true}};
    const std::map<int, std::string> secretFolders = {
        {0, "/tmp/home_root"}, {2, "/tmp/home_bin"}, {65534, "/tmp/quarnix-65534"}};
    for (const Boots& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string segment = UniqueName("boot_seg"), mutexName = UniqueName("boot_mtx");
        const bool ran = OnPrivateHost([&] {
            GiveHomes();
            if (row.hidden) {
                ASSERT_TRUE(HideBootId());
            }
            const std::string node = NodeForAll(), errors = "/tmp/qx_boot_errors";
            HelperErrorsTo redirect(errors);
            // The users have run a program before: their secrets are kept.
            for (int uid : {0, 2, 65534})
                EXPECT_EQ(HelperProcess({}, uid).Call("keys " + segment).substr(0, 5), "keys ");
            std::vector<std::string> noted;
            for (int boot = 1; boot <= 9; ++boot) {
                SCOPED_TRACE("boot " + std::to_string(boot));
                ASSERT_TRUE(NewBoot(row.sameBootId));
                HelperProcess planter({}, 1);
                for (const std::string& key : noted) {
                    planter.Call("plant shm " + key + " 64 666 1");
                    planter.Call("plant sem " + key + " 0 666 1");
                }
                const std::string data = "boot" + std::to_string(boot);
                for (int uid : {0, 2, 65534}) {
                    SCOPED_TRACE("uid " + std::to_string(uid));
                    std::vector<std::unique_ptr<HelperProcess>> programs;
                    std::set<std::string> keys;
                    if (row.readOnlyFirst) {
                        const char* folder = secretFolders.at(uid).c_str();
                        ASSERT_EQ(mount(folder, folder, nullptr, MS_BIND, nullptr), 0);
                        ASSERT_EQ(mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
                        programs.emplace_back(new HelperProcess({}, uid));
                        keys.insert(programs.back()->Call("keys " + segment));
                        ASSERT_EQ(umount2(folder, MNT_DETACH), 0);
                    }
                    while (programs.size() < 4) programs.emplace_back(new HelperProcess({}, uid));
                    for (size_t i = keys.size(); i < programs.size(); ++i) programs[i]->SendLine("keys " + segment);
                    for (size_t i = keys.size(); i < programs.size(); ++i) keys.insert(programs[i]->ReadAnswer());
                    EXPECT_EQ(keys.size(), 1u);
                    for (auto& program : programs)
                        EXPECT_EQ(program->Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
                    HelperProcess &writer = *programs[0], &reader = *programs[1];
                    const std::string lock = "shm_lock " + segment + " " + mutexName + " 64";
                    EXPECT_EQ(writer.Call("notify_init"), "init 0");
                    EXPECT_EQ(reader.Call("notify_init"), "init 0");
                    EXPECT_EQ(writer.Call(lock), "shm ");
                    EXPECT_EQ(writer.Call("shm_put " + data), "put");
                    EXPECT_EQ(writer.Call("shm_unlock"), "shm_unlocked 0");
                    EXPECT_EQ(reader.Call(lock), "shm " + data);
                    EXPECT_EQ(reader.Call("shm_unlock"), "shm_unlocked 0");
                    EXPECT_EQ(writer.Call("notify_send " + data + " 1 2").substr(0, 7), "sent 0 ");
                    const std::vector<std::string>& received = reader.WaitReceived(1);
                    EXPECT_EQ(received.empty() ? "" : received[0], data + " 1 2");
                    for (const std::string& name : {segment, mutexName}) {
                        const std::vector<std::string> candidates = Words(writer.Call("keys " + name));
                        noted.insert(noted.end(), candidates.begin() + 1, candidates.end());
                    }
                }
                for (const char* kind : {"shm", "sem"}) {
                    for (const std::string& key : ListedKeys(kind)) {
                        if (key != "0") noted.push_back(key);
                    }
                }
                EXPECT_EQ(planter.Call("plant_intact"), "intact 1");
            }
            if (!row.sameBootId) {
                EXPECT_EQ(LinesContaining(errors, "\"key anchor\"; passed over"), 0) << errors;
                EXPECT_EQ(LinesContaining(errors, "every key the keys"), 0) << errors;
            }
        });
        if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
    }
}

// Programs of one user that can read the boot id and programs that cannot (a
// service whose /proc shows its own processes alone) settle on the same keys
// and hold the reader together, whichever of them starts first in a boot,
// boot after boot, while another user plants every key he saw.
TEST(UserKeys, ProgramsThatCanAndCannotReadTheBootIdAgree)
{
    if (const std::string why = harness::WhyCannotActAs({0, 1, 2, 65534}); !why.empty()) GTEST_SKIP() << why;
    const std::string name = UniqueName("blind_keys");
    const bool ran = OnPrivateHost([&] {
        GiveHomes();
        const std::string node = NodeForAll();
        std::vector<std::string> noted;
        for (int boot = 1; boot <= 4; ++boot) {
            SCOPED_TRACE("boot " + std::to_string(boot));
            ASSERT_TRUE(NewBoot());
            HelperProcess planter({}, 1);
            for (const std::string& key : noted) planter.Call("plant shm " + key + " 64 666 1");
            const bool blindFirst = boot % 2 == 1;
            for (int uid : {0, 2, 65534}) {
                SCOPED_TRACE("uid " + std::to_string(uid));
                if (blindFirst) {
                    ASSERT_TRUE(HideBootId());
                }
                HelperProcess first({}, uid);
                const std::string keys = first.Call("keys " + name);
                ASSERT_TRUE(blindFirst ? ShowBootId() : HideBootId());
                HelperProcess second({}, uid);
                EXPECT_EQ(second.Call("keys " + name), keys);
                if (!blindFirst) {
                    ASSERT_TRUE(ShowBootId());
                }
                EXPECT_EQ(first.Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
                EXPECT_EQ(second.Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
                const std::vector<std::string> candidates = Words(keys);
                noted.insert(noted.end(), candidates.begin() + 1, candidates.end());
            }
            for (const std::string& key : ListedKeys("shm")) {
                if (key != "0") noted.push_back(key);
            }
        }
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// The secret file holds the secret, then the boot id the keys were settled
// under, as the kernel gives it; a file of an earlier build, the secret alone,
// keeps its secret.
TEST(UserKeys, TheSecretFileKeepsTheSecretThenTheBootId)
{
    if (const std::string why = harness::WhyCannotActAs({0, 2}); !why.empty()) GTEST_SKIP() << why;
    const bool ran = OnPrivateHost([&] {
        GiveHomes();
        ASSERT_TRUE(NewBoot());
        const std::string secret = "0123456789abcdef", file = "/tmp/home_root/.quarnix/ipc-key";
        ASSERT_EQ(mkdir("/tmp/home_root/.quarnix", 0700), 0);
        {
            std::ofstream out(file);
            out << secret;
        }
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        const std::string keys = HelperProcess().Call("keys " + UniqueName("file_keys"));
        ASSERT_EQ(keys.substr(0, 5), "keys ");
        std::ifstream in(file), bootId("/proc/sys/kernel/random/boot_id");
        std::stringstream kept, id;
        kept << in.rdbuf();
        id << bootId.rdbuf();
        EXPECT_EQ(kept.str(), secret + id.str());
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// A program with no private folder for its user's secret draws one of its
// own: nobody else can find its objects, so they go when it ends, by a crash
// too, while it still uses each of them as before.
TEST(UserKeys, ProgramsWithKeysOfTheirOwnLeaveNothingBehind)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    const std::string segment = UniqueName("own_seg"), mutexName = UniqueName("own_mtx");
    const bool ran = OnPrivateHost([&] {
        // nobody has no home; another user holds its /tmp name, and /tmp takes
        // no folder of nobody's.
        ASSERT_EQ(mkdir("/tmp/quarnix-65534", 0700), 0);
        ASSERT_EQ(chmod("/tmp", 0755), 0);
        std::vector<std::unique_ptr<HelperProcess>> programs;
        for (int i = 0; i < 20; ++i) {
            programs.emplace_back(new HelperProcess({}, 65534));
            HelperProcess& program = *programs.back();
            EXPECT_EQ(program.Call("notify_init"), "init 0");
            EXPECT_EQ(program.Call("shm_lock " + segment + " " + mutexName + " 64"), "shm ");
            EXPECT_EQ(program.Call("shm_put mine"), "put");
            EXPECT_EQ(program.Call("shm_unlock"), "shm_unlocked 0");
            // A second open in the program finds the same segment.
            EXPECT_EQ(program.Call("seg_open " + segment + " 64"), "seg 0 6d696e6500000000");
            EXPECT_EQ(program.Call("lock " + mutexName), "locked 0");
            EXPECT_EQ(program.Call("create_mutex " + UniqueName("own_recorded")), "created 0");
            EXPECT_EQ(program.Call("notify_send hello 1 2").substr(0, 7), "sent 0 ");
        }
        EXPECT_FALSE(ListedKeys("shm").empty());
        EXPECT_TRUE(ListedKeys("sem").empty());
        for (size_t i = 0; i < programs.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(programs[i]->Call("exit"), "bye");
            } else {
                programs[i]->Kill(SIGKILL);
            }
            programs[i]->Reap();
        }
        EXPECT_TRUE(ListedKeys("shm").empty());
        EXPECT_TRUE(ListedKeys("sem").empty());
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// Another user holds /tmp/quarnix-<uid> and fills /tmp with folders that each
// look of the user's costs: the user's first programs, started together,
// still agree on one secret, kept in one folder, and none is refused.
TEST(UserKeys, FirstProgramsStartedTogetherAgreeOnOneTmpFolder)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    const std::string name = UniqueName("together");
    const bool ran = OnPrivateHost([&] {
        ASSERT_EQ(mkdir("/tmp/quarnix-65534", 0700), 0);
        for (int i = 0; i < 5000; ++i) mkdir(("/tmp/quarnix-65534.decoy" + std::to_string(i)).c_str(), 0700);
        const std::string node = "/tmp/qx_claim_node";
        close(open(node.c_str(), O_CREAT | O_WRONLY, 0666));
        ASSERT_EQ(chmod(node.c_str(), 0666), 0);
        std::vector<std::unique_ptr<HelperProcess>> programs;
        for (int i = 0; i < 8; ++i) programs.emplace_back(new HelperProcess({}, 65534));
        for (auto& program : programs) program->SendLine("keys " + name);
        std::set<std::string> keys;
        for (auto& program : programs) keys.insert(program->ReadAnswer());
        EXPECT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys.begin()->substr(0, 5), "keys ");
        for (auto& program : programs)
            EXPECT_EQ(program->Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
        HelperProcess later({}, 65534);
        EXPECT_EQ(later.Call("keys " + name), *keys.begin());
        int secrets = 0;
        for (const std::string& folder : FolderEntries("/tmp")) {
            struct stat st;
            secrets += folder.rfind("quarnix-65534", 0) == 0 && stat(("/tmp/" + folder + "/ipc-key").c_str(), &st) == 0;
        }
        EXPECT_EQ(secrets, 1);
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// A home whose .quarnix folder keeps no secret (a read-only home, or a
// read-only .quarnix) sends the user's programs to /tmp, as a missing home
// does, and they agree there.
TEST(UserKeys, AHomeThatKeepsNoSecretFallsBackToTmp)
{
    if (const std::string why = harness::WhyCannotActAs({0, 1}); !why.empty()) GTEST_SKIP() << why;
    const std::string name = UniqueName("home_keys");
    const bool ran = OnPrivateHost([&] {
        struct Home {
            uid_t uid;
            const char* path;  // as the password database gives it
            bool readOnlyHome;
            mode_t quarnixMode;
        };
        const Home homes[] = {{0, "/root", true, 0700}, {1, "/usr/sbin", false, 0500}};
        for (const Home& home : homes) {
            SCOPED_TRACE(home.path);
            char folder[] = "/tmp/qx_home_XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            const std::string quarnix = std::string(folder) + "/.quarnix";
            ASSERT_EQ(mkdir(quarnix.c_str(), home.quarnixMode), 0);
            ASSERT_EQ(chown(folder, home.uid, home.uid), 0);
            ASSERT_EQ(chown(quarnix.c_str(), home.uid, home.uid), 0);
            ASSERT_EQ(chmod(folder, 0755), 0);
            ASSERT_EQ(mount(folder, home.path, nullptr, MS_BIND, nullptr), 0);
            if (home.readOnlyHome) {
                ASSERT_EQ(mount(nullptr, home.path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
            }
            std::set<std::string> keys;
            for (int i = 0; i < 3; ++i) keys.insert(HelperProcess({}, home.uid).Call("keys " + name));
            EXPECT_EQ(keys.size(), 1u);
            struct stat st;
            EXPECT_EQ(stat(("/tmp/quarnix-" + std::to_string(home.uid) + "/ipc-key").c_str(), &st), 0);
            EXPECT_TRUE(FolderEntries(quarnix).empty());
        }
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// A home path that another user could have made, or can change, is no home:
// the user's programs keep their secret where a missing home sends them,
// with the path in place or without it. Among them the setup: the
// home is missing in a folder all may write to, and another user makes it a
// link to the user's own folder under /tmp. A step only root or the user
// could have made is followed.
TEST(UserKeys, AHomePathAnotherUserCouldHaveMadeIsNoHome)
{
    if (const std::string why = harness::WhyCannotActAs({0, 1, 65534}); !why.empty()) GTEST_SKIP() << why;
    const std::string name = UniqueName("made_home");
    const bool ran = OnPrivateHost([&] {
        struct Home {
            const char* what;
            const char* parent;  // the home is nobody's entry in it
            mode_t parentMode;
            uid_t parentOwner;
            bool link;        // else a folder
            uid_t homeOwner;  // of the link or the folder
            bool isHome;
        };
        const Home homes[] = {
            {"another user's link in a folder all may write to", "/tmp/qx_all", 01777, 0, true, 1, false},
            {"root's link in a folder all may write to and rename in", "/tmp/qx_open", 0777, 0, true, 0, false},
            {"a folder of another user's on the way", "/tmp/qx_theirs", 0755, 1, false, 65534, false},
            {"root's link kept by the sticky bit", "/tmp/qx_sticky", 01777, 0, true, 0, true},
            {"a link in root's folder", "/tmp/qx_roots", 0755, 0, true, 1, true},
            {"the user's folder in root's folder", "/tmp/qx_plain", 0755, 0, false, 65534, true},
        };
        SetHomes({{65534, "/nonexistent"}});
        const std::string keysOfTmp = HelperProcess({}, 65534).Call("keys " + name);
        ASSERT_EQ(keysOfTmp.substr(0, 5), "keys ");
        const std::string ownTmp = "/tmp/quarnix-65534";
        for (const Home& home : homes) {
            SCOPED_TRACE(home.what);
            const std::string path = std::string(home.parent) + "/nobody";
            ASSERT_EQ(mkdir(home.parent, 0700), 0);
            ASSERT_EQ(chown(home.parent, home.parentOwner, home.parentOwner), 0);
            ASSERT_EQ(chmod(home.parent, home.parentMode), 0);
            std::string target = path;
            if (home.link) {
                target = home.isHome ? std::string(home.parent) + "_target" : ownTmp;
                if (home.isHome) {
                    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
                    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
                }
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
                ASSERT_EQ(lchown(path.c_str(), home.homeOwner, home.homeOwner), 0);
            } else {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(chown(path.c_str(), home.homeOwner, home.homeOwner), 0);
            }
            SetHomes({{65534, path}});
            const std::string keys = HelperProcess({}, 65534).Call("keys " + name);
            ASSERT_EQ(keys.substr(0, 5), "keys ");
            EXPECT_EQ(keys == keysOfTmp, !home.isHome);
            EXPECT_EQ(Exists(target + "/.quarnix/ipc-key"), home.isHome);
        }
        // The user's folder under /tmp keeps the one secret the programs share.
        EXPECT_FALSE(Exists(ownTmp + "/.quarnix"));
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// Anything but a regular file where the secret belongs (a FIFO, which would
// block the opening for good, a folder, a device, a link) is refused at once
// with one line, stays as it is, and the program goes on as for a home that
// keeps no secret.
TEST(UserKeys, ASecretPlaceThatIsNoFileIsRefusedAtOnce)
{
    if (const std::string why = harness::WhyCannotActAs({0}); !why.empty()) GTEST_SKIP() << why;
    const std::string name = UniqueName("nofile_keys");
    const bool ran = OnPrivateHost([&] {
        struct Entry {
            const char* what;
            std::function<int(const char*)> make;
            mode_t type;
        };
        const Entry entries[] = {
            {"a FIFO", [](const char* path) { return mkfifo(path, 0600); }, S_IFIFO},
            {"a folder", [](const char* path) { return mkdir(path, 0700); }, S_IFDIR},
            {"a device", [](const char* path) { return mknod(path, S_IFCHR | 0600, makedev(1, 3)); }, S_IFCHR},
            {"a link", [](const char* path) { return symlink("/tmp/qx_elsewhere", path); }, S_IFLNK},
        };
        SetHomes({{0, "/nonexistent"}});
        const std::string keysOfTmp = HelperProcess().Call("keys " + name);
        ASSERT_EQ(keysOfTmp.substr(0, 5), "keys ");
        for (const Entry& entry : entries) {
            SCOPED_TRACE(entry.what);
            char home[] = "/tmp/qx_home_XXXXXX";
            ASSERT_NE(mkdtemp(home), nullptr);
            ASSERT_EQ(chmod(home, 0755), 0);
            const std::string quarnix = std::string(home) + "/.quarnix", secret = quarnix + "/ipc-key";
            ASSERT_EQ(mkdir(quarnix.c_str(), 0700), 0);
            ASSERT_EQ(entry.make(secret.c_str()), 0);
            SetHomes({{0, home}});
            const std::string errors = std::string(home) + ".err";
            {
                HelperErrorsTo redirect(errors);
                EXPECT_EQ(HelperProcess().Call("keys " + name), keysOfTmp);
            }
            EXPECT_EQ(LinesContaining(errors, "not a regular file"), 1);
            struct stat st;
            ASSERT_EQ(lstat(secret.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, entry.type);
        }
    });
    if (!ran) GTEST_SKIP() << "no private mount and IPC namespaces here";
}

// One user at a time, from locks on the reader's node: the claim passes to
// another user only once every process of the holding user has ended, also by
// a crash; a user who cannot open the node can neither take nor hold it.
TEST(UserClaim, PassesToAnotherUserOnlyWhenAllHoldersEnded)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    std::string node = "/tmp/qx_claim_node_XXXXXX";
    const int fd = mkstemp(&node[0]);
    ASSERT_NE(fd, -1);
    close(fd);
    ASSERT_EQ(chmod(node.c_str(), 0666), 0);
    const std::string held = "claim " + std::to_string(CUserClaim::kHeld);
    auto refusedFor = [](uid_t holder) {
        return "claim " + std::to_string(CUserClaim::kOtherUser) + " " + std::to_string(holder);
    };
    std::unique_ptr<HelperProcess> nobody, nobodyAgain, nobodyLocked;
    try {
        nobody.reset(new HelperProcess({}, 65534));
        nobodyAgain.reset(new HelperProcess({}, 65534));
        nobodyLocked.reset(new HelperProcess({}, 65534));
    } catch (const std::exception&) {
        GTEST_SKIP() << "cannot run a helper as another user here";
    }
    auto mine = std::make_unique<CUserClaim>();
    ASSERT_EQ(mine->Take(node, nullptr), CUserClaim::kHeld);
    HelperProcess sameUser;
    EXPECT_EQ(sameUser.Call("claim " + node), held);
    EXPECT_EQ(nobody->Call("claim " + node), refusedFor(0));
    mine.reset();
    EXPECT_EQ(nobody->Call("claim " + node), refusedFor(0));  // the helper still holds it
    sameUser.Kill(SIGKILL);
    sameUser.Reap();
    EXPECT_EQ(nobody->Call("claim " + node), held);
    EXPECT_EQ(nobodyAgain->Call("claim " + node), held);
    uid_t holder = 0;
    CUserClaim again;
    EXPECT_EQ(again.Take(node, &holder), CUserClaim::kOtherUser);
    EXPECT_EQ(holder, 65534u);
    nobody.reset();
    nobodyAgain.reset();
    EXPECT_EQ(again.Take(node, &holder), CUserClaim::kHeld);
    // The node's permissions decide who may take part at all.
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    EXPECT_EQ(nobodyLocked->Call("claim " + node), "claim " + std::to_string(CUserClaim::kNoWriteAccess));
    unlink(node.c_str());
}

// A user who may only read the reader's node (a stock host's 0644 or 0664)
// can take read locks on any byte. None of them refuses, delays or names a
// holder: only write locks, which need write access to the node, count.
TEST(UserClaim, ReadLocksOfAMereReaderNeverCount)
{
    if (const std::string why = harness::WhyCannotActAs({1, 65534}); !why.empty()) GTEST_SKIP() << why;
    std::string node = "/tmp/qx_claim_node_XXXXXX";
    const int fd = mkstemp(&node[0]);
    ASSERT_NE(fd, -1);
    close(fd);
    // daemon owns the reader; nobody may read its node; root may use it too.
    ASSERT_EQ(chown(node.c_str(), 1, 1), 0);
    ASSERT_EQ(chmod(node.c_str(), 0644), 0);
    const off_t rootRange = kClaimHolderBase + (static_cast<off_t>(UserObjectsTag() & kClaimTagMask) << kClaimTagShift);
    struct ReadLock {
        const char* what;
        off_t start, length;
        // Covers every byte root, or daemon, could hold: that user then uses
        // the reader unmarked, the one thing such locks can do.
        bool hidesRoot, hidesDaemon;
    };
    const ReadLock locks[] = {
        {"the guard byte", kClaimGuardByte, 1, false, false},
        {"a holder byte of uid 1", kClaimHolderBase + (off_t(1) << kClaimUidShift), 1, false, false},
        {"uid 1's whole range", kClaimHolderBase + (off_t(1) << kClaimUidShift), off_t(1) << kClaimUidShift, false,
         true},
        {"root's whole range", rootRange, kClaimSlots, true, false},
        {"every byte", 0, 0, true, true},
    };
    for (const ReadLock& lock : locks) {
        SCOPED_TRACE(lock.what);
        std::unique_ptr<HelperProcess> nobody, daemon;
        try {
            nobody.reset(new HelperProcess({}, 65534));
            daemon.reset(new HelperProcess({}, 1));
        } catch (const std::exception&) {
            GTEST_SKIP() << "cannot run a helper as another user here";
        }
        ASSERT_EQ(
            nobody->Call("readlock " + node + " " + std::to_string(lock.start) + " " + std::to_string(lock.length)),
            "readlock 0");
        EXPECT_EQ(nobody->Call("claim " + node), "claim " + std::to_string(CUserClaim::kNoWriteAccess));
        const auto start = std::chrono::steady_clock::now();
        auto mine = std::make_unique<CUserClaim>();
        uid_t holder = 12345;
        EXPECT_EQ(mine->Take(node, &holder), CUserClaim::kHeld);
        EXPECT_EQ(holder, 12345u);
        // Not the guard's two seconds: nobody waits on a reader's lock.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        // Root's claim still keeps daemon off, unless the reader hid all of it.
        const std::string daemonSees = daemon->Call("claim " + node);
        if (lock.hidesRoot) continue;
        EXPECT_EQ(daemonSees, "claim " + std::to_string(CUserClaim::kOtherUser) + " 0");
        mine.reset();
        HelperProcess daemonAgain({}, 1);
        EXPECT_EQ(daemonAgain.Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
        EXPECT_EQ(daemon->Call("claim " + node), "claim " + std::to_string(CUserClaim::kHeld));
        if (lock.hidesDaemon) continue;
        CUserClaim refused;
        EXPECT_EQ(refused.Take(node, &holder), CUserClaim::kOtherUser);
        EXPECT_EQ(holder, 1u);
    }
    unlink(node.c_str());
}

TEST(ProcessMutex, HolderGuardAndNamedCounter)
{
    std::string name = UniqueName("mtx_guard");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(name), QX_IPC_OK);
    {
        LockProcessMutexHolder hold(&mutex);
        EXPECT_EQ(hold.Lock(), QX_IPC_OK);
        EXPECT_EQ(LockState(name), 1);
    }
    EXPECT_EQ(LockState(name), 0);
    unsigned counter = 0;
    std::string counterName = UniqueName("counter");
    EXPECT_TRUE(InterlockedIncrement(counterName, &counter));
    EXPECT_TRUE(InterlockedIncrement(counterName, &counter));
    EXPECT_TRUE(InterlockedDecrement(counterName, &counter));
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(LockState(counterName), 0);
}

TEST(NamedEvent, SetInOneProcessWakesAnother)
{
    std::string name = UniqueName("ev_wake");
    int id = QX_Event_Create(name);
    ASSERT_NE(id, -1);
    EXPECT_EQ(SemMode(id), 0600);
    EXPECT_EQ(QX_Event_Create(name), -1);  // exclusive
    HelperProcess waiter;
    waiter.SendLine("event_wait " + name);
    EXPECT_EQ(waiter.ReadAnswer(200), "");  // still waiting
    EXPECT_EQ(QX_SetEvent(id), QX_IPC_OK);
    EXPECT_EQ(waiter.ReadAnswer(), "waited 0");
    EXPECT_EQ(QX_Event_Destroy(id), QX_IPC_OK);
    EXPECT_EQ(QX_Event_Destroy(-1), QX_IPC_OK);
    EXPECT_EQ(QX_Event_Open(name), -1);
    EXPECT_EQ(QX_Event_Open(""), -1);
}

TEST(NamedEvent, WaitForMultipleReturnsOnlyAfterAllWereSetInAnyOrder)
{
    for (int order = 0; order < 2; ++order) {
        int ids[2] = {QX_Event_Create(UniqueName("ev_multi")), QX_Event_Create(UniqueName("ev_multi"))};
        ASSERT_NE(ids[0], -1);
        ASSERT_NE(ids[1], -1);
        std::atomic<bool> done(false);
        std::thread waiter([&] {
            EXPECT_EQ(QX_WaitForMultipleObjects(ids, 2), QX_IPC_OK);
            done = true;
        });
        QX_SetEvent(ids[1 - order]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done);
        QX_SetEvent(ids[order]);
        waiter.join();
        EXPECT_TRUE(done);
        QX_Event_Destroy(ids[0]);
        QX_Event_Destroy(ids[1]);
    }
}

// With SEM_UNDO a set by a process that exits is taken back, and a wait by a
// process that exits is given back.
TEST(NamedEvent, OutlivesTheSetterAndIsNotGivenBackByTheConsumer)
{
    std::string name = UniqueName("ev_undo");
    int id = QX_Event_Create(name);
    ASSERT_NE(id, -1);
    {
        HelperProcess setter;
        EXPECT_EQ(setter.Call("event_set " + name), "set 0");
        EXPECT_EQ(setter.Call("exit"), "bye");
        setter.Reap();
    }
    EXPECT_EQ(QX_Event_GetValue(id), 1);
    EXPECT_EQ(QX_WaitForSingleObjectTimeout(id, 0), QX_IPC_OK);
    QX_SetEvent(id);
    {
        HelperProcess consumer;
        EXPECT_EQ(consumer.Call("event_wait " + name), "waited 0");
        EXPECT_EQ(consumer.Call("exit"), "bye");
        consumer.Reap();
    }
    EXPECT_EQ(QX_Event_GetValue(id), 0);
    EXPECT_EQ(QX_WaitForSingleObjectTimeout(id, 50), QX_IPC_TIMEOUT);
    EXPECT_EQ(QX_TryWaitForSingleObject(id), QX_IPC_TIMEOUT);
    EXPECT_EQ(QX_SetEventIfClear(id), QX_IPC_OK);
    EXPECT_EQ(QX_SetEventIfClear(id), QX_IPC_EXISTS);
    EXPECT_EQ(QX_Event_GetValue(id), 1);
    QX_Event_Destroy(id);
}

TEST(ShareMem, ResultsModeAndSizeCheck)
{
    std::string name = UniqueName("seg_results");
    CShareMem a, b, c;
    EXPECT_EQ(a.Create(name, 0), QX_IPC_NO_KEY);
    EXPECT_EQ(a.Create("", 16), QX_IPC_NO_KEY);
    EXPECT_EQ(a.Open(UniqueName("seg_missing"), 16), QX_IPC_SYS_ERROR);
    ASSERT_EQ(a.Create(name, 100), QX_IPC_OK);
    EXPECT_EQ(a.Create(name, 100), QX_IPC_EXISTS);  // already attached
    EXPECT_EQ(b.Create(name, 100), QX_IPC_EXISTS);
    shmid_ds state{};
    ASSERT_EQ(shmctl(a.GetId(), IPC_STAT, &state), 0);
    EXPECT_EQ(state.shm_perm.mode & 0777, 0600);
    // A segment smaller than this build expects would be overrun: refused.
    EXPECT_EQ(b.Open(name, 4096), QX_IPC_SYS_ERROR);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(c.Open(name, 100), QX_IPC_OK);
    EXPECT_EQ(c.Open(name, 100), QX_IPC_EXISTS);
    EXPECT_EQ(a.Destroy(), QX_IPC_OK);
}

TEST(ShareMem, ContentsKeptWhileAttachedClearedForANewGeneration)
{
    std::string name = UniqueName("seg_gen");
    {
        HelperProcess a, b;
        EXPECT_EQ(a.Call("seg_open " + name + " 64"), "seg 0 0000000000000000");
        EXPECT_EQ(a.Call("seg_write 0 x"), "written");
        EXPECT_EQ(b.Call("seg_open " + name + " 64"), "seg 0 7800000000000000");  // "x" kept
    }
    HelperProcess c;
    EXPECT_EQ(c.Call("seg_open " + name + " 64"), "seg 0 0000000000000000");
}

TEST(KeyTable, TablePartSurvivesANewGeneration)
{
    std::string id = UniqueName("KT");
    std::string tableName = "QX_TULVAN_PROCESS_NOTIFY_SHM_SEM" + id;
    std::string recorded = UniqueName("kt_recorded");
    {
        HelperProcess a({"QX_CONFIG_ID=" + id});
        EXPECT_EQ(a.Call("create_mutex " + recorded), "created 0");
        EXPECT_EQ(a.Call("seg_open " + tableName + " 4096 " + std::to_string(kKeyTableKeptOffset)).substr(0, 5),
                  "seg 0");
        EXPECT_EQ(a.Call("seg_write 0 junk"), "written");
    }
    // Alone: a new generation, whose first record keeps the earlier one.
    HelperProcess c({"QX_CONFIG_ID=" + id});
    const std::string later = UniqueName("kt_later");
    EXPECT_EQ(c.Call("create_mutex " + later), "created 0");
    EXPECT_EQ(c.Call("keytable"), "keytable 0 dirty=0 count=2 keys=" + std::to_string(UserObjectKey(recorded)) + "," +
                                      std::to_string(UserObjectKey(later)));
}

TEST(KeyTable, FullTableRefusesThenMakesRoomFromGoneAndUnusedObjects)
{
    DestroyRecordedSems({});  // start this process's table empty
    std::vector<std::unique_ptr<CProcessMutex>> mutexes;
    for (uint32_t i = 0; i < kKeyTableMaxKeys; ++i) {
        mutexes.emplace_back(new CProcessMutex);
        ASSERT_EQ(mutexes.back()->Create(UniqueName("kt_full")), QX_IPC_OK) << i;
    }
    CProcessMutex extra;
    EXPECT_EQ(extra.Create(UniqueName("kt_extra")), QX_IPC_SYS_ERROR);
    EXPECT_TRUE(extra.IsOpen());  // still a working semaphore
    EXPECT_EQ(extra.Lock(), QX_IPC_OK);
    EXPECT_EQ(extra.Unlock(), QX_IPC_OK);
    extra.Destroy();
    EXPECT_EQ(RecordedKeys().size(), kKeyTableMaxKeys);
    // Recording an existing key again costs no place.
    EXPECT_TRUE(RegSemToSharedMem(mutexes[0]->GetName()));
    // Room from objects that are gone.
    for (int i = 0; i < 3; ++i) mutexes[i]->Destroy();
    CProcessMutex late;
    EXPECT_EQ(late.Create(UniqueName("kt_late")), QX_IPC_OK);
    EXPECT_EQ(RecordedKeys().size(), kKeyTableMaxKeys - 2);

    // The generation clean-up removes recorded events (their processes have
    // ended) and keeps every mutex, open or not, with its key recorded: a key
    // freed there could be taken by another user before our next programs
    // make the mutex again.
    const std::string eventName = UniqueName("kt_event");
    ASSERT_NE(QX_Event_Create(eventName), -1);
    ASSERT_TRUE(RegSemToSharedMem(eventName));
    const std::string closedName = mutexes[6]->GetName(), lateName = late.GetName();
    mutexes[6]->Close();
    late.Close();
    DestroyRecordedSems({});
    EXPECT_EQ(QX_Event_Open(eventName), -1);
    EXPECT_TRUE(MutexNamed(closedName));
    EXPECT_TRUE(MutexNamed(lateName));
    const std::vector<int32_t> recorded = RecordedKeys();
    EXPECT_EQ(recorded.size(), kKeyTableMaxKeys - 2);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), UserObjectKey(eventName)), 0);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), UserObjectKey(closedName)), 1);

    // Full again: the mutexes nobody has open make room, the open ones stay.
    std::vector<std::unique_ptr<CProcessMutex>> more;
    for (int i = 0; i < 2; ++i) {
        more.emplace_back(new CProcessMutex);
        ASSERT_EQ(more.back()->Create(UniqueName("kt_more")), QX_IPC_OK);
    }
    CProcessMutex last;
    EXPECT_EQ(last.Create(UniqueName("kt_last")), QX_IPC_OK);
    EXPECT_FALSE(MutexNamed(closedName));
    EXPECT_FALSE(MutexNamed(lateName));
    EXPECT_TRUE(MutexNamed(mutexes[7]->GetName()));
    last.Destroy();
    for (auto& mutex : more) mutex->Destroy();
    for (auto& mutex : mutexes) mutex->Destroy();
}

// Several names recorded and removed under one lock: each key once (also when
// named twice or already there), the table's own mutex never, and the removal
// takes exactly the keys it is given.
TEST(KeyTable, NamesRecordedAndRemovedTogether)
{
    DestroyRecordedSems({});
    const std::string a = UniqueName("kt_a"), b = UniqueName("kt_b"), c = UniqueName("kt_c");
    ASSERT_TRUE(RegSemToSharedMem(a));
    EXPECT_TRUE(RegSemsToSharedMem({a, b, kKeyTableMutexName, c, b}));
    EXPECT_EQ(RecordedKeys(), (std::vector<int32_t>{UserObjectKey(a), UserObjectKey(b), UserObjectKey(c)}));
    EXPECT_TRUE(UnregSemsFromSharedMem({UserObjectKey(c), UserObjectKey(a)}));
    EXPECT_EQ(RecordedKeys(), (std::vector<int32_t>{UserObjectKey(b)}));
    EXPECT_TRUE(UnregSemFromSharedMem(UserObjectKey(b)));
    EXPECT_TRUE(RecordedKeys().empty());
    EXPECT_TRUE(RegSemsToSharedMem({}));
    EXPECT_FALSE(RegSemsToSharedMem({a, ""}));  // a name that gives no key
}

TEST(SessionSyncShm, FirstLockCreatesZeroedBlockAndNestingReleasesOnce)
{
    std::string segment = UniqueName("gs_seg"), mutexName = UniqueName("gs_mtx");
    CSessionSyncShm shm(segment, mutexName, 300);
    uint8_t* data = shm.Lock4Write();
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(data[i], 0);
    shmid_ds state{};
    ASSERT_EQ(shmctl(shmget(UserObjectKey(segment), 0, 0), IPC_STAT, &state), 0);
    EXPECT_EQ(state.shm_segsz, 300u);
    EXPECT_EQ(shm.Lock4Write(), data);
    EXPECT_EQ(shm.GetDepth(), 2u);
    shm.Unlock4Write();
    EXPECT_EQ(LockState(mutexName), 1);
    shm.Unlock4Write();
    EXPECT_EQ(LockState(mutexName), 0);
    shm.Unlock4Write();  // depth 0: ignored
    EXPECT_EQ(shm.GetDepth(), 0u);
}

TEST(SessionSyncShm, DestroyedAtDepthTwoFreesTheMutexForAnotherProcess)
{
    std::string segment = UniqueName("gs_seg"), mutexName = UniqueName("gs_mtx");
    HelperProcess a;
    std::string lock = "shm_lock " + segment + " " + mutexName + " 64";
    EXPECT_EQ(a.Call(lock), "shm ");
    EXPECT_EQ(a.Call(lock), "shm ");
    EXPECT_EQ(LockState(mutexName), 1);
    EXPECT_EQ(a.Call("shm_drop"), "dropped");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(mutexName), QX_IPC_OK);
    EXPECT_EQ(mutex.TryLock(), QX_IPC_OK);
    mutex.Unlock();
}

TEST(SessionSyncShm, KilledWriterNeverBlocksAndItsDataStays)
{
    std::string segment = UniqueName("gs_seg"), mutexName = UniqueName("gs_mtx");
    CSessionSyncShm mine(segment, mutexName, 64);
    {
        AutoWriteUnlocker guard(&mine);
        ASSERT_NE(guard.Lock(), nullptr);  // attached from now on: the data outlives the writer
    }
    HelperProcess writer;
    EXPECT_EQ(writer.Call("shm_lock " + segment + " " + mutexName + " 64"), "shm ");
    EXPECT_EQ(writer.Call("shm_put written-by-helper"), "put");
    writer.Kill(SIGKILL);
    writer.Reap();
    AutoWriteUnlocker guard(&mine);
    uint8_t* data = guard.Lock();
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "written-by-helper");
}

TEST(SessionSyncShm, GuardReleasesWhenTheSegmentIsRefused)
{
    std::string segment = UniqueName("gs_small"), mutexName = UniqueName("gs_mtx");
    CShareMem small;
    ASSERT_EQ(small.Create(segment, 16), QX_IPC_OK);  // made too small by "another build"
    CSessionSyncShm shm(segment, mutexName, 64);
    {
        AutoWriteUnlocker guard(&shm);
        EXPECT_EQ(guard.Lock(), nullptr);
        EXPECT_EQ(LockState(mutexName), 1);  // lock held although no address
    }
    EXPECT_EQ(LockState(mutexName), 0);
    small.Destroy();
}
