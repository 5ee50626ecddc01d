// The process notification broadcast. Lock order: send mutex, then the
// notification mutex (segment lock), then the key table's mutex. Receivers
// never take the send mutex.
#include "platform/process_notify.h"

#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/key_table.h"
#include "platform/named_event.h"
#include "platform/oem_config.h"
#include "platform/sysv_util.h"
#include "platform/user_key.h"

namespace qx {
namespace {

const char* const kEventSuffixes[3] = {"_recv", "_send", "_cancel"};
constexpr int kMarkedEvent = 2;

uint32_t Read32(const uint8_t* data, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, data + offset, sizeof(value));
    return value;
}

void Write32(uint8_t* data, size_t offset, uint32_t value) { std::memcpy(data + offset, &value, sizeof(value)); }

uint32_t ReadCount(const uint8_t* data)
{
    uint32_t count = Read32(data, kNotifyCountOffset);
    return count > kNotifyMaxProcesses ? kNotifyMaxProcesses : count;
}

int32_t ReadPid(const uint8_t* data, uint32_t index)
{
    return static_cast<int32_t>(Read32(data, kNotifyPidsOffset + 4 * index));
}

bool ProcessGone(int32_t pid) { return pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH); }

bool OpenOrCreate(CProcessMutex& mutex, const std::string& name)
{
    if (mutex.Open(name) == QX_IPC_OK) return true;
    if (mutex.Create(name) == QX_IPC_EXISTS) mutex.Open(name);
    return mutex.IsOpen();
}

}  // namespace

CProcessNotify::CProcessNotify()
    : recvEvent_(-1),
      ackEvent_(-1),
      cancelEvent_(-1),
      cancel_(false),
      initialised_(false),
      mutexName_(std::string("QX_TULVAN_PROCESS_NOTIFY_MUTEX_") + g_Config->configId),
      segmentName_(std::string("QX_TULVAN_PROCESS_NOTIFY_SHM_") + g_Config->configId),
      sendMutexName_(std::string("QX_TULVAN_PROCESS_NOTIFY_SEND_MUTEX_") + g_Config->configId),
      segment_(segmentName_, mutexName_, kNotifySegmentSize, kNotifyKeptOffset),
      eventPrefix_(std::string("QX_TULVAN_PROCESS_NOTIFY_") + g_Config->configId),
      receiver_cb_(nullptr),
      pid_(0),
      registered_(false),
      lastSequence_(0),
      takenSent_(),
      takenOwn_(),
      ownLastSequence_(0)
{
    for (auto& sent : ownSent_) sent = 0;
}

CProcessNotify::~CProcessNotify()
{
    if (initialised_ || recvEvent_ != -1) {
        UnRegister(0);
        Final();
    }
}

std::string CProcessNotify::EventName(int32_t pid, const char* suffix) const
{
    char number[24];
    std::snprintf(number, sizeof(number), "_%08d", pid);
    return eventPrefix_ + number + suffix;
}

uint32_t CProcessNotify::Init(INotifyReceiver* receiver)
{
    if (initialised_) return QX_IPC_OK;
    pid_ = getpid();
    // No other process can compute this one's keys: there is nobody to tell
    // or to hear from, and events made here would outlive a crash.
    if (KeysOfThisProgramAlone()) {
        initialised_ = true;
        return QX_IPC_OK;
    }
    CheckAllTargetProcessExist();
    receiver_cb_ = receiver;
    uint32_t rc = RegisterPid();
    if (rc != QX_IPC_OK) return rc;
    cancel_ = false;
    if (receiver_.Run(_GetNotifyMessage, _NotifyMessageCancel, this) != 0) {
        // Registered without a receiver, every sender would wait for us in vain.
        UnRegister(0);
        DestroyOwnEvents();
        return QX_IPC_EXISTS;
    }
    initialised_ = true;
    return QX_IPC_OK;
}

void CProcessNotify::DestroyInvalidSems()
{
    DestroyRecordedSems({RecordedKey(mutexName_), RecordedKey(sendMutexName_)});
}

uint32_t CProcessNotify::RegisterPid()
{
    AutoWriteUnlocker guard(&segment_);
    uint8_t* data = guard.Lock();
    if (data == nullptr) return QX_IPC_SYS_ERROR;
    uint32_t count = ReadCount(data);
    // Where pid namespaces share this IPC namespace, a live program in
    // another one may have this pid and registered under it: its events are
    // left alone, and this program sends but hears nothing. A mark this
    // process still holds (set before an exec) is its own. Asked before the
    // clean-up below, which would remove that program's events with the rest.
    const int taken = QX_Event_Open(EventName(pid_, kEventSuffixes[kMarkedEvent]));
    if (taken != -1 && QX_Event_MarkerAlive(taken) == 1 && QX_Event_MarkerPid(taken) != pid_) {
        DebugLine("another pid namespace's program registered under pid %d for notifications", static_cast<int>(pid_));
        return QX_IPC_SYS_ERROR;
    }
    // Nobody else registered: a lone entry under this pid that no other live
    // program's mark holds (its events gone, its mark down) is an ended one's.
    if (count == 0 || (count == 1 && ReadPid(data, 0) == pid_)) DestroyInvalidSems();

    int* ids[3] = {&recvEvent_, &ackEvent_, &cancelEvent_};
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::string name = EventName(pid_, kEventSuffixes[i]);
        // The cancel event carries the mark that tells the others whether
        // this process still runs (RegistrationGone).
        int id = i == kMarkedEvent ? QX_Event_CreateMarked(name) : QX_Event_Create(name);
        if (id == -1) {
            // Our pid is unique among live processes: this is a crashed
            // earlier process's leftover. It is emptied and used, not removed
            // and made again: its key, once free, could be taken by another
            // user who saw it listed.
            id = QX_Event_Open(name);
            if (id != -1 && !sysv::SetVal(id, 0)) id = -1;
        }
        // Under the segment's lock, which every look at the mark takes.
        if (id != -1 && i == kMarkedEvent && !QX_Event_Mark(id) && QX_Event_MarkerAlive(id) != -1) id = -1;
        *ids[i] = id;
        if (id == -1) {
            DestroyOwnEvents();
            return QX_IPC_SYS_ERROR;
        }
        names.push_back(name);
    }
    // The key table holds the events of about 40 programs beside the
    // mutexes: later ones register unrecorded. Theirs go as every program's
    // do, with it or with the pass that finds its registration ended; only
    // the last programs of a generation, killed, leave theirs for a program
    // with the same pid to take over.
    RegSemsToSharedMem(names);
    // Messages sent before now are none of this process's business.
    lastSequence_ = Read32(data, kNotifySequenceOffset);
    ReadKindCounts(data, takenSent_, takenOwn_);
    bool listed = false;
    for (uint32_t i = 0; i < count && !listed; ++i) listed = ReadPid(data, i) == pid_;  // a stale entry: keep its place
    if (!listed) {
        if (count >= kNotifyMaxProcesses) {
            DestroyOwnEvents();
            return QX_IPC_TABLE_FULL;
        }
        Write32(data, kNotifyPidsOffset + 4 * count, static_cast<uint32_t>(pid_));
        Write32(data, kNotifyCountOffset, count + 1);
    }
    registered_ = true;
    return QX_IPC_OK;
}

bool CProcessNotify::IsOwnEntry(int32_t pid) const { return registered_ && pid == pid_; }

void CProcessNotify::ReadKindCounts(const uint8_t* data, uint32_t* sent, uint32_t* own) const
{
    for (uint32_t kind = 0; kind < kNotifyKinds; ++kind) {
        sent[kind] = Read32(data, kNotifyKindsOffset + 4 * kind);
        own[kind] = ownSent_[kind].load(std::memory_order_relaxed);
    }
}

void CProcessNotify::TellMissed(const uint32_t* sent, const uint32_t* own, uint32_t readKind)
{
    for (uint32_t kind = 0; kind < kNotifyKinds; ++kind) {
        // Counts wrap: their differences do not.
        const uint32_t others = (sent[kind] - takenSent_[kind]) - (own[kind] - takenOwn_[kind]);
        const uint32_t missed = others - (kind == readKind ? 1 : 0);
        if (missed != 0 && missed < 0x80000000u && receiver_cb_ != nullptr) receiver_cb_->OnMissed(kind);
        takenSent_[kind] = sent[kind];
        takenOwn_[kind] = own[kind];
    }
}

void CProcessNotify::DestroyOwnEvents()
{
    int* ids[3] = {&recvEvent_, &ackEvent_, &cancelEvent_};
    std::vector<int32_t> keys;
    for (int i = 0; i < 3; ++i) {
        if (*ids[i] != -1) {
            keys.push_back(sysv::KeyOf(sysv::Kind::kSemaphore, *ids[i]));
            QX_Event_Destroy(*ids[i]);
        }
        *ids[i] = -1;
    }
    if (!keys.empty()) UnregSemsFromSharedMem(keys);
}

uint32_t CProcessNotify::UnRegisterLocked(uint8_t* data, int32_t pid)
{
    if (pid == pid_) registered_ = false;
    uint32_t count = ReadCount(data);
    for (uint32_t i = 0; i < count; ++i) {
        if (ReadPid(data, i) != pid) continue;
        std::memmove(data + kNotifyPidsOffset + 4 * i, data + kNotifyPidsOffset + 4 * (i + 1), 4 * (count - i - 1));
        Write32(data, kNotifyPidsOffset + 4 * (count - 1), 0);
        Write32(data, kNotifyCountOffset, count - 1);
        break;
    }
    return QX_IPC_OK;
}

bool CProcessNotify::RegistrationGone(int32_t pid) const
{
    if (pid <= 0) return true;
    const int marked = QX_Event_Open(EventName(pid, kEventSuffixes[kMarkedEvent]));
    if (marked == -1) return true;  // its events are gone: nobody can tell it anything
    // The mark says whether the registered process runs, also where kill
    // cannot (a program in another pid namespace that shares this IPC
    // namespace) and where another process has its pid now. Only the events
    // of a build without marks leave it to the pid.
    const int alive = QX_Event_MarkerAlive(marked);
    return alive == -1 ? ProcessGone(pid) : alive == 0;
}

void CProcessNotify::DropRegistrationLocked(uint8_t* data, int32_t pid)
{
    UnRegisterLocked(data, pid);
    // Its events go too: an ended process never removes them itself, and
    // their keys would fill the key table while the others run on.
    std::vector<int32_t> keys;
    for (const char* suffix : kEventSuffixes) {
        const int id = QX_Event_Open(EventName(pid, suffix));
        if (id == -1) continue;
        keys.push_back(sysv::KeyOf(sysv::Kind::kSemaphore, id));
        QX_Event_Destroy(id);
    }
    if (!keys.empty()) UnregSemsFromSharedMem(keys);
}

uint32_t CProcessNotify::UnRegister(int32_t pid)
{
    if (KeysOfThisProgramAlone()) return QX_IPC_OK;
    // An entry under this pid that is not this process's belongs to a program
    // in another pid namespace.
    if (pid == 0 && !registered_) return QX_IPC_OK;
    if (pid == 0) pid = pid_;
    AutoWriteUnlocker guard(&segment_);
    uint8_t* data = guard.Lock();
    if (data == nullptr) return QX_IPC_SYS_ERROR;
    return UnRegisterLocked(data, pid);
}

bool CProcessNotify::CheckAllTargetProcessExist()
{
    if (KeysOfThisProgramAlone()) return true;
    int32_t self = getpid();
    AutoWriteUnlocker guard(&segment_);
    uint8_t* data = guard.Lock();
    if (data == nullptr) return false;
    for (uint32_t i = ReadCount(data); i > 0; --i) {
        int32_t pid = ReadPid(data, i - 1);
        // Events left under this pid are taken over at registration, never
        // removed (their keys, once free, could be taken by another user).
        if (pid != self && RegistrationGone(pid)) DropRegistrationLocked(data, pid);
    }
    return true;
}

uint32_t CProcessNotify::Send(const std::string& text, uint32_t value1, uint32_t value2)
{
    if (text.size() > kNotifyMaxText) return QX_IPC_NO_KEY;
    if (KeysOfThisProgramAlone()) return QX_IPC_OK;
    size_t n = text.size();
    uint8_t block[kNotifyMessageArea];
    Write32(block, 0, static_cast<uint32_t>(n + 9));
    std::memcpy(block + 4, text.data(), n);
    block[4 + n] = 0;
    Write32(block, 5 + n, value1);
    Write32(block, 9 + n, value2);

    // One message area: a second sender must not overwrite it before every
    // receiver of the first message has copied it.
    if (!OpenOrCreate(sendMutex_, sendMutexName_)) return QX_IPC_SYS_ERROR;
    LockProcessMutexHolder sendHold(&sendMutex_);
    if (sendHold.Lock() != QX_IPC_OK) return QX_IPC_SYS_ERROR;

    struct Pending {
        int32_t pid;
        int recv;
        int ack;
    };
    std::vector<Pending> pending;
    uint32_t result = QX_IPC_OK;
    const int32_t self = getpid();
    const uint32_t kind = receiver_cb_ != nullptr ? receiver_cb_->KindOf(value1) : kNotifyNoKind;
    {
        AutoWriteUnlocker guard(&segment_);
        uint8_t* data = guard.Lock();
        if (data == nullptr) return QX_IPC_SYS_ERROR;
        std::memcpy(data, block, 13 + n);
        uint32_t sequence = Read32(data, kNotifySequenceOffset) + 1;
        if (sequence == 0) sequence = 1;  // 0 stays "none yet"
        Write32(data, kNotifySequenceOffset, sequence);
        ownLastSequence_ = sequence;
        if (kind < kNotifyKinds) {
            Write32(data, kNotifyKindsOffset + 4 * kind, Read32(data, kNotifyKindsOffset + 4 * kind) + 1);
            ownSent_[kind].fetch_add(1, std::memory_order_relaxed);
        }
        for (uint32_t i = ReadCount(data); i > 0; --i) {
            int32_t pid = ReadPid(data, i - 1);
            if (IsOwnEntry(pid)) continue;
            // Registrations of ended processes go in the same pass. Events
            // left under this process's pid are its own to take over.
            if (RegistrationGone(pid)) {
                if (pid != self) DropRegistrationLocked(data, pid);
                continue;
            }
            int recv = QX_Event_Open(EventName(pid, "_recv"));
            int ack = recv == -1 ? -1 : QX_Event_Open(EventName(pid, "_send"));
            if (ack == -1) {
                DropRegistrationLocked(data, pid);
                continue;
            }
            // Acknowledgements are set under this lock, so any present now
            // belong to an earlier message whose wait ran out: drop them.
            while (QX_TryWaitForSingleObject(ack) == QX_IPC_OK) {}
            const uint32_t woken = QX_SetEventIfClear(recv);
            if (woken == QX_IPC_SYS_ERROR) {
                DropRegistrationLocked(data, pid);
                continue;
            }
            // A wake-up still pending: the receiver has not come to take an
            // earlier message (stopped, or past an earlier sender's bound).
            // It is not waited for until it takes that wake-up; it then reads
            // this message and hears of the kinds it missed.
            if (woken == QX_IPC_EXISTS) {
                result = QX_IPC_SYS_ERROR;
                continue;
            }
            pending.push_back({pid, recv, ack});
        }
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_Config->notifyAckTimeoutMs);
    for (const Pending& target : pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        uint32_t rc =
            QX_WaitForSingleObjectTimeout(target.ack, left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
        if (rc == QX_IPC_OK) continue;
        result = QX_IPC_SYS_ERROR;
        // Ended (or its events are gone): drop it. Alive but unresponsive
        // (stopped, busy): keep it, with a wake-up pending, so that later
        // senders pass it over until it comes back; it reads the latest
        // message then.
        AutoWriteUnlocker guard(&segment_);
        uint8_t* data = guard.Lock();
        if (data == nullptr) continue;
        if (RegistrationGone(target.pid)) {
            if (target.pid != self) DropRegistrationLocked(data, target.pid);
        } else if (QX_TryWaitForSingleObject(target.ack) != QX_IPC_OK) {
            QX_SetEventIfClear(target.recv);
        }
    }
    return result;
}

void CProcessNotify::OnNotify(const std::string& text, uint32_t value1, uint32_t value2)
{
    if (receiver_cb_ != nullptr) receiver_cb_->OnNotify(text, value1, value2);
}

uint32_t CProcessNotify::_GetNotifyMessage(void* self) { return static_cast<CProcessNotify*>(self)->ReceiveLoop(); }

bool CProcessNotify::_NotifyMessageCancel(void* self)
{
    auto* notify = static_cast<CProcessNotify*>(self);
    notify->cancel_ = true;
    QX_SetEvent(notify->recvEvent_);
    QX_SetEvent(notify->cancelEvent_);
    return true;
}

uint32_t CProcessNotify::ReceiveLoop()
{
    while (!cancel_) {
        sembuf wait = {0, -1, 0};
        if (semop(recvEvent_, &wait, 1) != 0) {
            if (errno == EINTR) continue;
            return QX_IPC_SYS_ERROR;  // event removed: end, never re-deliver
        }
        if (cancel_) {
            QX_WaitForSingleObject(cancelEvent_);
            return QX_IPC_OK;
        }
        uint8_t copy[kNotifyMessageArea];
        uint32_t sequence;
        bool own;
        uint32_t sent[kNotifyKinds];
        uint32_t ownSent[kNotifyKinds];
        {
            AutoWriteUnlocker guard(&segment_);
            uint8_t* data = guard.Lock();
            if (data == nullptr) return QX_IPC_SYS_ERROR;
            std::memcpy(copy, data, sizeof(copy));
            sequence = Read32(data, kNotifySequenceOffset);
            // This process's own sender may have written the area since the
            // wake-up: its message is not for it.
            own = sequence == ownLastSequence_.load(std::memory_order_relaxed);
            ReadKindCounts(data, sent, ownSent);
            // Acknowledge under the lock: the sender may go on once we copied,
            // and the next sender can tell late acknowledgements apart.
            QX_SetEvent(ackEvent_);
        }
        // A second wake-up for a message already read (after a sender's wait ran out).
        if (sequence == lastSequence_) continue;
        lastSequence_ = sequence;
        const uint8_t* text = copy + 4;
        const void* end = std::memchr(text, 0, kNotifyMaxText + 1);
        const size_t n = end != nullptr ? static_cast<const uint8_t*>(end) - text : 0;
        const bool deliver = !own && end != nullptr;
        const uint32_t value1 = deliver ? Read32(copy, 5 + n) : 0;
        uint32_t readKind = kNotifyNoKind;
        if (deliver && receiver_cb_ != nullptr) readKind = receiver_cb_->KindOf(value1);
        TellMissed(sent, ownSent, readKind);
        if (deliver) OnNotify(std::string(reinterpret_cast<const char*>(text), n), value1, Read32(copy, 9 + n));
    }
    return QX_IPC_OK;
}

void CProcessNotify::Final()
{
    if (ackEvent_ != -1) QX_SetEvent(ackEvent_);
    receiver_.Stop(3000);
    DestroyOwnEvents();
    initialised_ = false;
}

}  // namespace qx
