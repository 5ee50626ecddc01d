// A helper process the cross-process tests start: it reads one command per
// line on standard input and answers one line on standard output, so a test
// can hold several processes at chosen points. Received notifications are
// reported as "received <text> <value1> <value2>" lines at any time.
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/key_table.h"
#include "platform/named_event.h"
#include "platform/oem_config.h"
#include "platform/process_mutex.h"
#include "platform/process_notify.h"
#include "platform/session_sync_shm.h"
#include "platform/share_mem.h"
#include "platform/user_claim.h"
#include "platform/user_key.h"

using namespace qx;

namespace {

// Reply runs on the main thread and on the notification receiver's thread, so whole lines are
// written under this lock and answers never interleave with "received" lines.
std::mutex g_outLock;

void Reply(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_outLock);
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        // write may accept only part of the line, so the loop continues from where it stopped.
        ssize_t n = write(1, out.data() + done, out.size() - done);
        // With SIGPIPE ignored, a closed stdout makes write fail instead of killing the helper,
        // and the helper then exits with code 3.
        if (n <= 0) _exit(3);
        done += static_cast<size_t>(n);
    }
}

struct Receiver : INotifyReceiver {
    void OnNotify(const std::string& text, uint32_t value1, uint32_t value2) override
    {
        Reply("received " + text + " " + std::to_string(value1) + " " + std::to_string(value2));
    }
    // Values 1 below the number of kinds are kinds of their own.
    uint32_t KindOf(uint32_t value1) const override { return value1 < kNotifyKinds ? value1 : kNotifyNoKind; }
    // The parent collects this as "missed <kind>" among the received lines.
    void OnMissed(uint32_t kind) override { Reply("received missed " + std::to_string(kind)); }
};

// Lower-case hex, unlike HexToAsc.
std::string Hex(const uint8_t* data, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

// Steady clock, so elapsed times reported to the parent are unaffected by clock changes.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs fn with the notification segment locked (the names come from g_Config).
template <typename Fn>
void WithNotifySegment(Fn fn)
{
    // The notify object is built only to provide the segment and mutex names. The segment is
    // opened on every call and released when guard goes out of scope.
    CProcessNotify names;
    CSessionSyncShm table(names.SegmentName(), names.MutexName(), kNotifySegmentSize, kNotifyKeptOffset);
    AutoWriteUnlocker guard(&table);
    // Lock() may give null, which the callers check before touching the data.
    fn(guard.Lock());
}

}  // namespace

// A real handler, rather than SIG_IGN, lets SIGUSR1 interrupt blocking calls; an ignored signal
// would never reach the process at all.
void Ignore(int) {}

int main()
{
    signal(SIGPIPE, SIG_IGN);
    // SIGUSR1 stands for a host's signals: reads restart, System V waits never do.
    struct sigaction interrupt {};
    interrupt.sa_handler = Ignore;
    interrupt.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &interrupt, nullptr);
    Receiver receiver;
    CProcessMutex mutex;
    std::unique_ptr<CSessionSyncShm> shm;
    CShareMem segment;
    CUserClaim claim;
    std::unique_ptr<CProcessNotify> notify;
    struct Planted {
        int semId;  // -1 for a segment
        const uint8_t* bytes;
        unsigned size;
    };
    std::vector<Planted> planted;
    std::string line;
    // This is the line the parent's constructor waits for; the pid is the one the helper sees
    // inside any namespace.
    Reply("ready " + std::to_string(getpid()));
    // End of input ends the loop, and the objects above are destroyed in reverse order.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "lock") {  // lock NAME: open or create, then lock
            std::string name;
            in >> name;
            // If Open fails, the mutex is created. If another process created it in between
            // (QX_IPC_EXISTS), it is opened again.
            if (mutex.Open(name) != 0 && mutex.Create(name) == QX_IPC_EXISTS) mutex.Open(name);
            Reply("locked " + std::to_string(mutex.Lock()));
        } else if (command == "unlock") {
            Reply("unlocked " + std::to_string(mutex.Unlock()));
        } else if (command == "create_mutex") {  // create_mutex NAME: recorded in the key table
            std::string name;
            in >> name;
            // The mutex object is destroyed when this branch ends.
            CProcessMutex created;
            Reply("created " + std::to_string(created.Create(name)));
        } else if (command == "shm_lock") {  // shm_lock SEGMENT MUTEX SIZE
            std::string segmentName, mutexName;
            uint32_t size = 0;
            in >> segmentName >> mutexName >> size;
            // The guarded segment is built only once. Later shm_lock arguments are ignored until
            // shm_drop resets it.
            if (!shm) shm.reset(new CSessionSyncShm(segmentName, mutexName, size));
            uint8_t* data = shm->Lock4Write();
            const char* text = reinterpret_cast<const char*>(data);
            // Up to 32 bytes from offset 0 are shown as text; strnlen stops at 32 if no NUL is
            // found.
            Reply(data == nullptr ? "shm null" : "shm " + std::string(text, strnlen(text, 32)));
        } else if (command == "shm_put") {  // shm_put TEXT: write at offset 0 (lock held)
            std::string text;
            in >> text;
            // Needs a prior shm_lock. The terminating NUL is copied too, so a later shm_lock shows
            // exactly this text.
            std::memcpy(shm->GetData(), text.c_str(), text.size() + 1);
            Reply("put");
        } else if (command == "shm_unlock") {
            shm->Unlock4Write();
            Reply("shm_unlocked " + std::to_string(shm->GetDepth()));
        } else if (command == "shm_drop") {  // destroy the guarded-segment object, whatever its depth
            shm.reset();
            Reply("dropped");
        } else if (command == "keys") {  // keys NAME: this user's candidate keys of the name
            std::string name;
            in >> name;
            std::string keys;
            // One key per candidate index, space-separated, in index order.
            for (unsigned i = 0; i < kUserKeyCandidates; ++i) keys += " " + std::to_string(UserObjectKey(name, i));
            Reply("keys" + keys);
        } else if (command == "plant") {  // plant shm|sem KEY SIZE MODE OWNER: an object under another's key
            std::string kind;
            int32_t key = 0;
            unsigned size = 0, mode = 0, owner = 0;
            in >> kind >> key >> size >> std::oct >> mode >> std::dec >> owner;
            int rc = -1;
            if (kind == "shm") {
                const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
                shmid_ds state{};
                if (id != -1 && shmctl(id, IPC_STAT, &state) == 0) {
                    // The segment is kept attached so plant_intact can later read it through this
                    // mapping.
                    void* at = shmat(id, nullptr, 0);  // stays attached
                    if (at != reinterpret_cast<void*>(-1)) {
                        std::memset(at, 'N', size);
                        planted.push_back({-1, static_cast<const uint8_t*>(at), size});
                    }
                    // The reply's rc is the result of handing the object to the given owner.
                    state.shm_perm.uid = owner;
                    rc = shmctl(id, IPC_SET, &state);
                }
            } else {
                const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
                semid_ds state{};
                // The caller must define semun for semctl; only the two members used here are
                // declared.
                union semun {
                    int val;
                    semid_ds* buf;
                } arg;
                // The semaphore is set to 1, the marker plant_intact checks for.
                arg.val = 1;
                if (id != -1 && semctl(id, 0, SETVAL, arg) == 0) {
                    planted.push_back({id, nullptr, 0});
                    arg.buf = &state;
                    semctl(id, 0, IPC_STAT, arg);
                    state.sem_perm.uid = owner;
                    rc = semctl(id, 0, IPC_SET, arg);
                }
            }
            Reply("planted " + std::to_string(rc));
        } else if (command == "plant_intact") {  // whether every planted object still holds what was put in
            bool intact = true;
            for (const Planted& object : planted) {
                if (object.semId != -1) {
                    // A semaphore still holding 1, and a segment whose bytes are all still 'N',
                    // count as intact.
                    intact = intact && semctl(object.semId, 0, GETVAL) == 1;
                    continue;
                }
                for (unsigned i = 0; i < object.size; ++i) intact = intact && object.bytes[i] == 'N';
            }
            Reply("intact " + std::to_string(intact ? 1 : 0));
        } else if (command == "readlock") {  // readlock NODE START LENGTH: a read lock, kept until the end
            std::string node;
            off_t start = 0, length = 0;
            in >> node >> start >> length;
            // The descriptor is never closed, so the open-file-description lock stays held until
            // the helper exits. F_OFD_SETLK does not wait.
            const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = start;
            lock.l_len = length;
            // The reply is 0 on success, otherwise the errno of the open or fcntl that failed.
            Reply("readlock " + std::to_string(fd != -1 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno));
        } else if (command == "claim") {  // claim NODE: take the user claim on that node, kept until the end
            std::string name;
            in >> name;
            uid_t holder = 0;
            const CUserClaim::Result result = claim.Take(name, &holder);
            // The holder's uid is appended only when another user holds the claim.
            Reply("claim " + std::to_string(result) +
                  (result == CUserClaim::kOtherUser ? " " + std::to_string(holder) : ""));
        } else if (command == "seg_open") {  // seg_open NAME SIZE [KEPT_FROM]: open, or create when missing
            std::string name;
            uint32_t size = 0;
            size_t keptFrom = SIZE_MAX;
            in >> name >> size;
            // A failed extraction sets keptFrom to 0, so it is put back to SIZE_MAX when the third
            // word is absent.
            if (!(in >> keptFrom)) keptFrom = SIZE_MAX;
            uint32_t rc = segment.Open(name, size, keptFrom);
            // On a failed open, the reply carries the code from Create instead.
            if (rc != 0) rc = segment.Create(name, size);
            // Shows the segment's first 8 bytes in hex.
            Reply("seg " + std::to_string(rc) + " " + (segment.GetData() ? Hex(segment.GetData(), 8) : ""));
        } else if (command == "seg_write") {  // seg_write OFFSET TEXT
            size_t offset = 0;
            std::string text;
            in >> offset >> text;
            // Unlike shm_put, no terminating NUL is written.
            std::memcpy(segment.GetData() + offset, text.data(), text.size());
            Reply("written");
        } else if (command == "event_set") {
            std::string name;
            in >> name;
            Reply("set " + std::to_string(QX_SetEvent(QX_Event_Open(name))));
        } else if (command == "event_wait") {
            std::string name;
            in >> name;
            Reply("waited " + std::to_string(QX_WaitForSingleObject(QX_Event_Open(name))));
        } else if (command == "notify_init") {
            if (!notify) notify.reset(new CProcessNotify());
            uint32_t rc = notify->Init(&receiver);
            // From now on SIGUSR1 lands on the receiver thread, which keeps it unblocked.
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            // Blocking only after Init matters: a thread inherits its creator's mask, so a thread
            // started by Init keeps SIGUSR1 unblocked while the main thread stops taking it.
            pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
            Reply("init " + std::to_string(rc));
        } else if (command == "notify_send") {  // notify_send TEXT V1 V2 (TEXT "#N": N bytes of 'x')
            std::string text;
            uint32_t v1 = 0, v2 = 0;
            in >> text >> v1 >> v2;
            // For example, "#300" becomes a string of 300 'x' characters.
            if (!text.empty() && text[0] == '#') text = std::string(std::strtoul(text.c_str() + 1, nullptr, 10), 'x');
            if (!notify) notify.reset(new CProcessNotify());
            // The reply gives the send's result and how many milliseconds it took.
            long long start = NowMs();
            uint32_t rc = notify->Send(text, v1, v2);
            Reply("sent " + std::to_string(rc) + " " + std::to_string(NowMs() - start));
        } else if (command == "notify_burst") {  // notify_burst PREFIX COUNT: reports failed sends
            std::string prefix;
            int count = 0;
            in >> prefix >> count;
            int failures = 0;
            // Needs an earlier notify_init or notify_send. Each message has value1 3 and value2
            // equal to its index; every non-zero result counts as one failure.
            for (int i = 0; i < count; ++i) failures += notify->Send(prefix + "-" + std::to_string(i), 3, i) != 0;
            Reply("burst " + std::to_string(failures));
        } else if (command == "notify_table") {  // the registered pids, in table order
            std::string out = "table";
            WithNotifySegment([&out](uint8_t* data) {
                if (data == nullptr) return;
                uint32_t count;
                // Values are copied with memcpy, since the offsets need not be aligned for direct
                // reads.
                std::memcpy(&count, data + kNotifyCountOffset, 4);
                // At most kNotifyMaxProcesses pids are shown, whatever the stored count says.
                for (uint32_t i = 0; i < count && i < kNotifyMaxProcesses; ++i) {
                    int32_t pid;
                    std::memcpy(&pid, data + kNotifyPidsOffset + 4 * i, 4);
                    out += " " + std::to_string(pid);
                }
            });
            Reply(out);
        } else if (command == "notify_fill") {  // notify_fill PID COUNT: pre-fill the table
            int32_t pid = 0;
            uint32_t count = 0;
            in >> pid >> count;
            WithNotifySegment([&](uint8_t* data) {
                for (uint32_t i = 0; i < count; ++i) std::memcpy(data + kNotifyPidsOffset + 4 * i, &pid, 4);
                std::memcpy(data + kNotifyCountOffset, &count, 4);
            });
            Reply("filled");
        } else if (command == "notify_add") {  // notify_add PID: one more entry at the table's end
            int32_t pid = 0;
            in >> pid;
            WithNotifySegment([&](uint8_t* data) {
                uint32_t count;
                if (data == nullptr) return;
                std::memcpy(&count, data + kNotifyCountOffset, 4);
                // A full table is left unchanged, yet the reply is still "added".
                if (count >= kNotifyMaxProcesses) return;
                std::memcpy(data + kNotifyPidsOffset + 4 * count, &pid, 4);
                ++count;
                std::memcpy(data + kNotifyCountOffset, &count, 4);
            });
            Reply("added");
        } else if (command == "notify_area") {  // the message area's length field
            uint32_t length = 0;
            WithNotifySegment([&length](uint8_t* data) {
                // The length field is the area's first four bytes; 0 is reported when no segment
                // could be locked.
                if (data != nullptr) std::memcpy(&length, data, 4);
            });
            Reply("area " + std::to_string(length));
        } else if (command == "notify_final") {  // what unloading the module does
            long long start = NowMs();
            // Destroying the notify object does what unloading the module does, and the reply
            // gives its duration in milliseconds.
            notify.reset();
            Reply("final " + std::to_string(NowMs() - start));
        } else if (command == "keytable") {  // attach the key table as a plain segment and report it
            CShareMem table;
            uint32_t rc = table.Open(KeyTableSegmentName(), kKeyTableSize, kKeyTableKeptOffset);
            std::string out = "keytable " + std::to_string(rc);
            if (rc == 0) {
                const uint8_t* data = table.GetData();
                size_t dirty = 0;
                // Counts non-zero bytes before the kept offset; a table with three stray bytes
                // there reports "dirty=3".
                for (size_t i = 0; i < kKeyTableKeptOffset; ++i) dirty += data[i] != 0;
                uint32_t count;
                std::memcpy(&count, data + kKeyTableCountOffset, 4);
                out += " dirty=" + std::to_string(dirty) + " count=" + std::to_string(count) + " keys=";
                for (uint32_t i = 0; i < count && i < kKeyTableMaxKeys; ++i) {
                    int32_t key;
                    std::memcpy(&key, data + kKeyTableKeysOffset + 4 * i, 4);
                    out += (i ? "," : "") + std::to_string(key);
                }
            }
            Reply(out);
        } else if (command == "config") {
            // The first four bytes of oemId are shown in hex.
            Reply(std::string("config ") + g_Config->configId + " " + std::to_string(g_Config->notifyAckTimeoutMs) +
                  " " + Hex(g_Config->oemId, 4));
        } else if (command == "exit") {
            // Teardown comes before the reply, so "bye" tells the parent that cleanup has
            // finished.
            notify.reset();
            shm.reset();
            Reply("bye");
            return 0;
        } else {
            Reply("unknown " + command);
        }
    }
    return 0;
}
