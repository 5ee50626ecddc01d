// The slot table of the process: binds the tokens the reader monitor finds to
// slot ids that are never withdrawn, owns the two event managers, and
// receives the other processes' notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/monitor/reader_sink.h"
#include "common/objmgr/slot_services.h"
#include "common/p11/slot.h"
#include "common/p11/slot_events.h"
#include "platform/process_notify.h"

namespace qx {

class ReaderContext;

struct SlotManagerOptions {
    // Watch the USB bus (off in tests that feed devices themselves).
    bool readers = true;
    // Register with the process notification broadcast.
    bool notifications = true;
};

class SlotManager : public IReaderSink, public INotifyReceiver, public ISlotServices {
public:
    explicit SlotManager(SlotManagerOptions options = {});
    ~SlotManager() override;
    SlotManager(const SlotManager&) = delete;
    SlotManager& operator=(const SlotManager&) = delete;

    // Slot 1, empty. The notification registration waits for the first
    // reader: a process that reaches none leaves no shared object behind.
    CK_RV Initialize();
    // Starts the reader monitor when it is not running and waits for its
    // first poll; false once StopThreads ran, which nothing undoes. Never call
    // with the slot manager's mutex or a slot's lock held.
    bool Start();
    // Cancels all waits and stops the monitor and the receiver for good,
    // after a start or a broadcast under way has ended; the slots stay.
    void StopThreads();
    // StopThreads, then empties the table (tokens and devices go).
    void Destroy();

    std::shared_ptr<Slot> GetSlot(CK_SLOT_ID id) const;
    // Ids in ascending order of the slots the predicate accepts.
    void FindSlots(const std::function<bool(const Slot&)>& predicate, std::vector<uint32_t>* ids) const;
    static std::function<bool(const Slot&)> SlotFind(bool tokenPresent);
    static std::function<bool(const Slot&)> BySymbolLink(const std::string& link);
    // 0 when no slot holds a token of that link.
    uint32_t GetSlotID(const std::string& link) const;
    // Grows each time any slot table of the process takes a token in or out,
    // and each time a call finds a token's reader gone: the session manager
    // closes the sessions of a gone token when it moved.
    static uint64_t TableChanges();

    // Reader monitor side.
    bool OnInsert(qx_dev_t* device, unsigned long* slotId) override;
    void OnRemove(qx_dev_t* device) override;
    void OnError() override {}

    // Notification receiver side: queues the event and leaves the slot work
    // to the next lock of that slot in this process.
    void OnNotify(const std::string& link, uint32_t event, uint32_t value) override;
    // The kinds of the events a process must still act on after it missed
    // them, and the acting: as if one had come for every token present (the
    // token is lost with the message).
    uint32_t KindOf(uint32_t event) const override;
    void OnMissed(uint32_t kind) override;

    CK_RV Wait4SlotEvent(bool block, uint32_t* slot);
    CK_RV Wait4SlotEventEx(bool block, uint32_t* slot, uint32_t* event, uint32_t* value);
    void CancelWait4SlotEvent();
    void ResumeWait4SlotEvent();
    void BroadcastThreadEvent(const std::string& link, uint32_t event, uint32_t value) override;
    // Result of CProcessNotify::Send (0 without notifications).
    uint32_t BroadcastProcessEvent(const std::string& link, uint32_t event, uint32_t value, bool local) override;

    // For tests: how many slots the process-wide C_WaitForSlotEvent pool holds.
    size_t PendingSlotEvents() const { return events_.ProcessPoolSize(); }

private:
    // Registers with the notification broadcast once; a failure is told and
    // tried again at the next insertion, and the program sends all the same.
    void StartNotifications();

    SlotManagerOptions options_;
    mutable ThreadMutex mutex_;
    std::map<uint32_t, std::shared_ptr<Slot>> slots_;
    EventManager<SlotEventQueue> events_;
    EventManager<SlotEventQueueEx> auxEvents_;
    // Set by StopThreads: from then on neither the monitor nor the notifier starts.
    std::atomic<bool> stopped_{false};
    // Held by a start for as long as it uses the reader context (the monitor
    // never takes it), so the stop frees the context only after that start.
    std::mutex readersLock_;
    std::unique_ptr<ReaderContext> readers_;
    // Held while the notifier starts, stops or sends, so the stop frees it
    // only after the broadcast under way.
    std::mutex notifyLock_;
    std::unique_ptr<CProcessNotify> notify_;
    std::atomic<bool> notifying_{false};  // notify_ is registered
    std::atomic<bool> sending_{false};    // notify_ is there
};

}  // namespace qx
