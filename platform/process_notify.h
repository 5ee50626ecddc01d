// The process notification broadcast: a message (text and two values) from one
// process to every other process that registered, never to the sender.
// Lock order: send mutex, then the notification mutex (the segment's lock),
// then the key table's mutex. Receivers take only the notification mutex.
// A program whose keys are its own (KeysOfThisProgramAlone) has nobody to
// tell or hear from: it makes nothing, and every call succeeds at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc_result.h"
#include "platform/process_mutex.h"
#include "platform/session_sync_shm.h"
#include "platform/thread.h"

namespace qx {

// Notification segment layout (native byte order).
constexpr uint32_t kNotifySegmentSize = 4096;
constexpr size_t kNotifyMessageArea = 2048;  // bytes 0..2047
constexpr size_t kNotifyMaxText = 2035;      // 13 + n bytes must fit in the area
constexpr size_t kNotifyCountOffset = 2048;  // uint32 number of processes
constexpr size_t kNotifyPidsOffset = 2052;   // int32 pids, 1..count
constexpr uint32_t kNotifyMaxProcesses = 500;
// A new generation clears only the message area: the table keeps the
// programs an earlier one left registered (killed, say), for the next program
// to drop with their events, which the key table has no room to record past
// some forty programs.
constexpr size_t kNotifyKeptOffset = kNotifyMessageArea;
// In the tail the table leaves unused: the number of the latest message,
// then per kind of message how many of that kind were sent (both wrap).
constexpr size_t kNotifySequenceOffset = 4052;
constexpr size_t kNotifyKindsOffset = 4056;
constexpr uint32_t kNotifyKinds = 10;  // up to byte 4095
constexpr uint32_t kNotifyNoKind = kNotifyKinds;

// Implemented by the layer that consumes notifications (the slot manager).
// Called on the notifier's receiver thread, after the sender was acknowledged.
class INotifyReceiver {
public:
    virtual void OnNotify(const std::string& text, uint32_t value1, uint32_t value2) = 0;
    // The kind (below kNotifyKinds) of the messages with this value 1 that a
    // process must still hear of after it missed them, else kNotifyNoKind.
    // Asked on the sending side; every program of the user must answer alike.
    virtual uint32_t KindOf(uint32_t value1) const
    {
        (void)value1;
        return kNotifyNoKind;
    }
    // Messages of this kind were overwritten before this process could take
    // them (it was stopped, or slower than the senders' bound): only their
    // kind is known. Called before OnNotify of the message that followed
    // them, once per kind, in the order of the kinds.
    virtual void OnMissed(uint32_t kind) { (void)kind; }

protected:
    virtual ~INotifyReceiver() = default;
};

class CProcessNotify {
public:
    // Names from g_Config's identifier; opens nothing.
    CProcessNotify();
    // UnRegister(0), then Final().
    ~CProcessNotify();
    CProcessNotify(const CProcessNotify&) = delete;
    CProcessNotify& operator=(const CProcessNotify&) = delete;

    // 0 (also when already initialised), 5 lock/event failure (also when a
    // live program in another pid namespace registered under this pid), 6
    // table full, 1 receiver thread not started (the process is then
    // unregistered again). Sending works whatever the result.
    uint32_t Init(INotifyReceiver* receiver);
    // 0 all others acknowledged (or none), 3 text longer than 2035 bytes,
    // 5 lock failure, an acknowledgement that did not come within the bound,
    // or a receiver passed over: one that has not taken the wake-up of an
    // earlier message is not waited for until it takes it, and then hears of
    // what it missed by kind (INotifyReceiver::OnMissed).
    uint32_t Send(const std::string& text, uint32_t value1, uint32_t value2);
    // Removes a pid from the table (0: this process); 0, or 5 when not lockable.
    uint32_t UnRegister(int32_t pid);
    // Drops the registrations of processes that have ended, with their
    // events; false when the segment is not lockable.
    bool CheckAllTargetProcessExist();
    // The generation clean-up (key table), sparing the notification mutex.
    void DestroyInvalidSems();
    void OnNotify(const std::string& text, uint32_t value1, uint32_t value2);
    // Stops the receiver and destroys this process's three events.
    void Final();

    bool IsInitialised() const { return initialised_; }
    const std::string& MutexName() const { return mutexName_; }
    const std::string& SegmentName() const { return segmentName_; }
    const std::string& SendMutexName() const { return sendMutexName_; }
    // "QX_TULVAN_PROCESS_NOTIFY_" ID "_%08d" suffix, for a pid.
    std::string EventName(int32_t pid, const char* suffix) const;

private:
    uint32_t RegisterPid();
    uint32_t UnRegisterLocked(uint8_t* data, int32_t pid);
    // True when the process registered under `pid` has ended (a process that
    // has its pid now does not count) or its events are gone.
    bool RegistrationGone(int32_t pid) const;
    // Whether a table entry is this process's own registration.
    bool IsOwnEntry(int32_t pid) const;
    // Reads how many messages of each kind were sent, with this process's own
    // share; under the segment's lock.
    void ReadKindCounts(const uint8_t* data, uint32_t* sent, uint32_t* own) const;
    // Hands every kind of which more messages came since the last one taken
    // than this process sent itself and now reads (`readKind`) to OnMissed.
    void TellMissed(const uint32_t* sent, const uint32_t* own, uint32_t readKind);
    // Drops an ended process's registration and removes its events.
    void DropRegistrationLocked(uint8_t* data, int32_t pid);
    void DestroyOwnEvents();
    static uint32_t _GetNotifyMessage(void* self);
    static bool _NotifyMessageCancel(void* self);
    uint32_t ReceiveLoop();

    int recvEvent_;
    int ackEvent_;
    int cancelEvent_;
    Thread receiver_;
    std::atomic<bool> cancel_;
    bool initialised_;
    std::string mutexName_;
    std::string segmentName_;
    std::string sendMutexName_;
    CSessionSyncShm segment_;
    CProcessMutex sendMutex_;
    std::string eventPrefix_;
    INotifyReceiver* receiver_cb_;
    int32_t pid_;
    std::atomic<bool> registered_;  // the entry of this process's pid is its own
    // Receiver thread only: the number of the last message taken, and the
    // kind counts then.
    uint32_t lastSequence_;
    uint32_t takenSent_[kNotifyKinds];
    uint32_t takenOwn_[kNotifyKinds];
    // Set by senders under the segment's lock: what this process sent.
    std::atomic<uint32_t> ownSent_[kNotifyKinds];
    std::atomic<uint32_t> ownLastSequence_;
};

}  // namespace qx
