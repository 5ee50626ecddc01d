// Slot events: the per-thread queues of C_WaitForSlotEvent (insertion and
// removal only, one entry per slot) and of the auxiliary wait (every event,
// 40 entries), their pools and the managers that feed every waiting thread.
// Lock order: a manager's mutex before a pool's mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "platform/cryptoki.h"
#include "platform/thread.h"

namespace qx {

// Event numbers.
constexpr uint32_t kEventInserted = 1;
constexpr uint32_t kEventRemoved = 2;
constexpr uint32_t kEventObjectAdded = 3;
constexpr uint32_t kEventObjectRemoved = 4;
constexpr uint32_t kEventObjectChanged = 5;
constexpr uint32_t kEventPinChanged = 6;
constexpr uint32_t kEventPinLocked = 7;
constexpr uint32_t kEventLoginFailed = 9;
constexpr uint32_t kEventKeyPairBegin = 262;
constexpr uint32_t kEventKeyPairOk = 263;
constexpr uint32_t kEventKeyPairFailed = 264;
constexpr uint32_t kEventLowLevelInitBegin = 265;
constexpr uint32_t kEventLowLevelInitOk = 266;
constexpr uint32_t kEventLowLevelInitFailed = 267;
constexpr uint32_t kEventInitTokenBegin = 268;
constexpr uint32_t kEventInitTokenOk = 269;
constexpr uint32_t kEventInitTokenFailed = 270;
constexpr uint32_t kEventBlankOk = 272;
// Value of an object event announced by another process before this process
// knows the object's handle.
constexpr uint32_t kEventValueAnnounced = 0xFFFFFFFF;

struct SlotEvent {
    uint32_t slot;
    uint32_t event;
    uint32_t value;
};

// C_WaitForSlotEvent's queue: only insertion and removal; a later event of a
// slot replaces the queued one in place.
class SlotEventQueue {
public:
    static constexpr bool kCopiedToNewThreads = true;
    void push(uint32_t slot, uint32_t event, uint32_t value);
    bool pop(SlotEvent* out);
    size_t size() const { return entries_.size(); }

private:
    std::deque<SlotEvent> entries_;
};

// The auxiliary wait's queue: every event, the oldest dropped beyond capacity.
class SlotEventQueueEx {
public:
    static constexpr bool kCopiedToNewThreads = false;
    static constexpr size_t kCapacity = 40;
    void push(uint32_t slot, uint32_t event, uint32_t value);
    bool pop(SlotEvent* out);
    size_t size() const { return entries_.size(); }

private:
    std::deque<SlotEvent> entries_;
};

// One waiting thread's state.
template <class Queue>
class EventPool {
public:
    EventPool() = default;
    // A new thread's pool starts from the process-wide pool: its entries for
    // C_WaitForSlotEvent, nothing for the auxiliary wait; never cancelled.
    explicit EventPool(const EventPool& seed)
    {
        if (Queue::kCopiedToNewThreads) {
            ThreadMutexHolder hold(&seed.mutex_);
            queue_ = seed.queue_;
        }
    }
    EventPool& operator=(const EventPool&) = delete;

    void NewEvent(uint32_t slot, uint32_t event, uint32_t value)
    {
        ThreadMutexHolder hold(&mutex_);
        queue_.push(slot, event, value);
        if (event_) event_->SetEvent();
    }

    CK_RV Wait4SlotEvent(bool block, SlotEvent* out)
    {
        for (;;) {
            CK_RV rv = TakeFront(out);
            if (rv != CKR_NO_EVENT || !block) return rv;
            qxCThreadEvent* event = nullptr;
            {
                ThreadMutexHolder hold(&mutex_);
                if (!event_) {
                    std::unique_ptr<qxCThreadEvent> made(new (std::nothrow) qxCThreadEvent);
                    if (!made) return CKR_HOST_MEMORY;
                    if (!made->Create()) return CKR_GENERAL_ERROR;
                    event_ = std::move(made);
                    // Events queued before the thread event existed are in
                    // the queue already: look again before sleeping.
                    continue;
                }
                event = event_.get();
            }
            // The event counts signals, so one given since TakeFront is kept.
            event->WaitForEvent();
        }
    }

    void Cancel()
    {
        ThreadMutexHolder hold(&mutex_);
        cancelled_ = true;
        if (event_) event_->SetEvent();
    }
    void Resume() { cancelled_ = false; }
    bool IsCancelled() const { return cancelled_; }
    size_t Size() const
    {
        ThreadMutexHolder hold(&mutex_);
        return queue_.size();
    }

private:
    CK_RV TakeFront(SlotEvent* out)
    {
        if (cancelled_) return CKR_CRYPTOKI_NOT_INITIALIZED;
        ThreadMutexHolder hold(&mutex_);
        return queue_.pop(out) ? CKR_OK : CKR_NO_EVENT;
    }

    ThreadMutex mutex_;
    std::unique_ptr<qxCThreadEvent> event_;
    std::atomic<bool> cancelled_{false};
    Queue queue_;
};

template <class Queue>
class EventManager {
public:
    // Into the process-wide pool, then into every registered thread's pool.
    void NewEvent(uint32_t slot, uint32_t event, uint32_t value)
    {
        processPool_.NewEvent(slot, event, value);
        ThreadMutexHolder hold(&mutex_);
        for (auto& entry : pools_) entry.second->NewEvent(slot, event, value);
    }

    // Registers the calling thread at its first wait; sleeps without the
    // manager's mutex.
    CK_RV Wait4SlotEvent(bool block, SlotEvent* out)
    {
        EventPool<Queue>* pool = nullptr;
        {
            ThreadMutexHolder hold(&mutex_);
            auto& slot = pools_[pthread_self()];
            if (!slot) slot.reset(new EventPool<Queue>(processPool_));
            pool = slot.get();
        }
        return pool->Wait4SlotEvent(block, out);
    }

    void CancelWait4SlotEvent()
    {
        ThreadMutexHolder hold(&mutex_);
        for (auto& entry : pools_) entry.second->Cancel();
    }

    // After a new initialisation the threads cancelled by C_Finalize wait again.
    void ResumeWait4SlotEvent()
    {
        ThreadMutexHolder hold(&mutex_);
        for (auto& entry : pools_) entry.second->Resume();
    }

    size_t ProcessPoolSize() const { return processPool_.Size(); }

private:
    ThreadMutex mutex_;
    std::map<pthread_t, std::unique_ptr<EventPool<Queue>>> pools_;
    EventPool<Queue> processPool_;
};

}  // namespace qx
