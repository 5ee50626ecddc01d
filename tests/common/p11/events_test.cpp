// Event queue semantics: replace-in-place per slot, the 40-entry auxiliary
// queue, the first wait's replay, blocking waits, and cancellation that a new
// initialisation lifts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/p11/slot_events.h"

namespace {

using qx::EventManager;
using qx::SlotEvent;
using qx::SlotEventQueue;
using qx::SlotEventQueueEx;

TEST(SlotEventQueues, OneEntryPerSlotReplacedInPlaceAndOnlyInsertionOrRemoval)
{
    SlotEventQueue q;
    // Slot 1's second event replaces its first in place and keeps the first position, and event 3
    // is never queued, so the pops give slot 1 with event 2, then slot 2 with event 1, then
    // nothing.
    q.push(1, 1, 0);
    q.push(2, 1, 0);
    q.push(1, 2, 0);
    q.push(3, 3, 0);  // not a slot event of C_WaitForSlotEvent
    SlotEvent e{};
    ASSERT_TRUE(q.pop(&e));
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.event, 2u);
    ASSERT_TRUE(q.pop(&e));
    EXPECT_EQ(e.slot, 2u);
    EXPECT_EQ(e.event, 1u);
    EXPECT_FALSE(q.pop(&e));
}

TEST(SlotEventQueues, AuxiliaryQueueKeepsTheLast40OldestFirst)
{
    EventManager<SlotEventQueueEx> manager;
    SlotEvent e{};
    // A thread's first wait registers it; events from then on are queued for it.
    EXPECT_EQ(manager.Wait4SlotEvent(false, &e), CKR_NO_EVENT);  // registers this thread
    // Of 45 events only the last 40 stay, so the waits give values 5 through 44, oldest first.
    for (uint32_t i = 0; i < 45; ++i) manager.NewEvent(1, 259, i);
    for (uint32_t i = 5; i < 45; ++i) {
        ASSERT_EQ(manager.Wait4SlotEvent(false, &e), CKR_OK);
        EXPECT_EQ(e.value, i);
    }
    EXPECT_EQ(manager.Wait4SlotEvent(false, &e), CKR_NO_EVENT);
}

TEST(SlotEventManager, FirstWaitReplaysTheLatestEventPerSlotOnce)
{
    EventManager<SlotEventQueue> manager;
    // Both events come before any thread registers, so the first wait replays only slot 1's latest
    // event, 2.
    manager.NewEvent(1, 1, 0);
    manager.NewEvent(1, 2, 0);
    std::thread([&] {
        SlotEvent e{};
        ASSERT_EQ(manager.Wait4SlotEvent(false, &e), CKR_OK);
        EXPECT_EQ(e.slot, 1u);
        EXPECT_EQ(e.event, 2u);
        EXPECT_EQ(manager.Wait4SlotEvent(false, &e), CKR_NO_EVENT);
        // Registered and not waiting: a later insertion and removal in slot 2 come once.
        manager.NewEvent(2, 1, 0);
        manager.NewEvent(2, 2, 0);
        ASSERT_EQ(manager.Wait4SlotEvent(false, &e), CKR_OK);
        EXPECT_EQ(e.slot, 2u);
        EXPECT_EQ(manager.Wait4SlotEvent(false, &e), CKR_NO_EVENT);
    }).join();
}

TEST(SlotEventManager, BlockingWaitWakesForAnEventFromAnotherThread)
{
    EventManager<SlotEventQueue> manager;
    SlotEvent e{};
    EXPECT_EQ(manager.Wait4SlotEvent(false, &e), CKR_NO_EVENT);
    std::atomic<bool> woke{false};
    std::atomic<bool> registered{false};
    std::thread waiter([&] {
        SlotEvent got{};
        EXPECT_EQ(manager.Wait4SlotEvent(false, &got), CKR_NO_EVENT);
        registered = true;
        EXPECT_EQ(manager.Wait4SlotEvent(true, &got), CKR_OK);
        EXPECT_EQ(got.slot, 4u);
        woke = true;
    });
    while (!registered.load()) std::this_thread::yield();
    manager.NewEvent(4, 1, 0);
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(SlotEventManager, CancelEndsBlockedWaitsUntilResumed)
{
    EventManager<SlotEventQueue> manager;
    std::atomic<int> registered{0};
    std::atomic<CK_RV> first{CKR_OK}, second{CKR_OK};
    SlotEvent after{};
    std::thread waiter([&] {
        SlotEvent e{};
        manager.Wait4SlotEvent(false, &e);
        ++registered;
        // After CancelWait4SlotEvent the blocked wait returns CKR_CRYPTOKI_NOT_INITIALIZED, and
        // every later wait answers the same at once until ResumeWait4SlotEvent.
        first = manager.Wait4SlotEvent(true, &e);
        // Until resumed every wait answers at once.
        second = manager.Wait4SlotEvent(false, &e);
        while (registered.load() < 2) std::this_thread::yield();
        manager.Wait4SlotEvent(true, &after);
    });
    while (registered.load() < 1) std::this_thread::yield();
    manager.CancelWait4SlotEvent();
    while (second.load() == CKR_OK) std::this_thread::yield();
    manager.ResumeWait4SlotEvent();
    ++registered;
    // This event comes only after resuming, so the waiter's last blocking wait receives slot 7.
    manager.NewEvent(7, 1, 0);
    waiter.join();
    EXPECT_EQ(first.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(second.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(after.slot, 7u);
}

}  // namespace
