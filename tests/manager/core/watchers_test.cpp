// The slot monitor and the log-in time-out loops against a fake function
// list: the model is current before each post, new readers join the registry,
// failing waits are retried, and expired log-ins are re-read then posted in
// slot order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "manager/core/slot_mgr.h"
#include "tests/manager/core/fake_p11.h"

namespace {

// A snapshot taken inside the post callback itself, so the two flags show the slot model at the
// moment of the post. Both are false when the manager has no slot for the id.
struct Posted {
    CK_SLOT_ID slot;
    SlotEventKind kind;
    bool presentAtPost;
    bool loggedInAtPost;
};

// Collects posts; waits are bounded only so a broken loop fails instead of hanging.
class Inbox {
public:
    SlotEventPost Sink(CMgr_SlotMgr& mgr)
    {
        // Captures this and mgr by reference, so the Inbox and the manager must outlive any
        // watcher that posts through it. The slot is read before lock_ is taken.
        return [this, &mgr](CK_SLOT_ID slot, SlotEventKind kind) {
            CMgr_Slot* s = mgr.GetSlot(slot);
            Posted p{slot, kind, s != nullptr && s->TokenPresent(), s != nullptr && s->IsLoginAsUser()};
            std::lock_guard<std::mutex> g(lock_);
            posts_.push_back(p);
            changed_.notify_all();
        };
    }
    std::vector<Posted> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> g(lock_);
        // wait_for also returns on timeout, so callers check the size themselves. A copy is
        // returned, so later posts do not change it.
        changed_.wait_for(g, std::chrono::seconds(30), [&] { return posts_.size() >= count; });
        return posts_;
    }
    std::vector<Posted> Now()
    {
        std::lock_guard<std::mutex> g(lock_);
        return posts_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Posted> posts_;
};

class Watchers : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The module is closed before the manager is destroyed, the same order the retry test uses
        // before StopWatchers.
        module.Close();
        mgr.reset();
    }
    CMgr_SlotMgr& Start()
    {
        mgr = std::make_unique<CMgr_SlotMgr>(access);
        EXPECT_TRUE(mgr->Initialize());
        return *mgr;
    }
    // Waits until the monitor has entered the wait at least `n` times.
    void WaitForWaits(int n)
    {
        // waitCalls and eventsChanged are guarded by the module's lock, like every other fake
        // field the monitor thread touches.
        std::unique_lock<std::mutex> g(module.lock);
        module.eventsChanged.wait_for(g, std::chrono::seconds(30), [&] { return module.waitCalls >= n; });
    }
    void Login(CK_SLOT_ID id)
    {
        char pin[] = "12345678";
        // 8 is the PIN's length without its terminating zero.
        ASSERT_EQ(mgr->GetSlot(id)->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
    }

    fake::Module module;
    fake::Access access;
    std::unique_ptr<CMgr_SlotMgr> mgr;
    Inbox inbox;
};

TEST_F(Watchers, MonitorUpdatesTheModelBeforeEachPost)
{
    fake::Slot& s1 = module.AddSlot(1, true);
    CMgr_SlotMgr& m = Start();
    Login(1);
    ASSERT_TRUE(m.StartMonitor(inbox.Sink(m)));
    EXPECT_FALSE(m.MonitorStopped());

    // Removal while logged in: session closed and token cleared before the post.
    {
        std::lock_guard<std::mutex> g(module.lock);
        // Changed under module.lock because the monitor thread reads the fake slots concurrently.
        // The state is changed before the event is pushed, so the monitor sees it when it handles
        // the event.
        s1.info.flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
    }
    module.PushEvent(1);
    auto posts = inbox.WaitFor(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].slot, 1u);
    EXPECT_EQ(posts[0].kind, SlotEventKind::SlotEvent);
    EXPECT_FALSE(posts[0].presentAtPost);
    EXPECT_FALSE(posts[0].loggedInAtPost);

    // A reader plugged in after start: its first insertion adds it.
    module.AddSlot(5, true);
    module.PushEvent(5);
    posts = inbox.WaitFor(2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].slot, 5u);
    EXPECT_TRUE(posts[1].presentAtPost);
    EXPECT_EQ(m.GetSlot(5)->TokenLabel(), "Token 5");
    EXPECT_EQ(m.SlotIds(), (std::vector<CK_SLOT_ID>{1, 5}));
}

TEST_F(Watchers, MonitorRetriesFailingWaitsAndDropsUnreadableEvents)
{
    module.AddSlot(1, false);
    module.AddSlot(2, false);
    // The first three waits fail. Waiting for four wait calls ensures the monitor retried each
    // failure and is blocked in a live wait before events are pushed.
    module.failingWaits = 3;
    CMgr_SlotMgr& m = Start();
    ASSERT_TRUE(m.StartMonitor(inbox.Sink(m)));
    WaitForWaits(4);

    // Slot 2's information cannot be read, so its event yields no post. Waiting for one post and
    // finding slot 1, then still one post after stopping, shows the slot-2 event was dropped
    // rather than delayed.
    module.failGetSlotInfoFor = 2;
    module.PushEvent(2);  // dropped: its slot information cannot be read
    module.PushEvent(1);
    const auto posts = inbox.WaitFor(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].slot, 1u);

    module.Close();
    m.StopWatchers();
    EXPECT_TRUE(m.MonitorStopped());
    EXPECT_EQ(inbox.Now().size(), 1u);
}

TEST_F(Watchers, MonitorWithoutModuleEndsAtOnce)
{
    module.AddSlot(1, true);
    CMgr_SlotMgr& m = Start();
    // The module is marked unloaded after Initialize. StartMonitor still succeeds, but its loop
    // must end without ever calling the wait.
    access.loaded = false;
    ASSERT_TRUE(m.StartMonitor(inbox.Sink(m)));
    m.StopWatchers();
    EXPECT_TRUE(m.MonitorStopped());
    EXPECT_EQ(module.waitCalls, 0);
}

TEST_F(Watchers, PostsWithoutReceiverLeaveNothingBehind)
{
    module.AddSlot(1, true);
    CMgr_SlotMgr& m = Start();
    ASSERT_TRUE(m.StartMonitor(SlotEventPost()));
    module.PushEvent(1);
    module.PushEvent(1);
    // Three waits are the first wait plus one after each of the two events, so both were handled
    // with no receiver to post to.
    WaitForWaits(3);  // both events taken and handled
    EXPECT_TRUE(m.GetSlot(1)->TokenPresent());
}

TEST_F(Watchers, ExpiredLoginsAreReReadThenPostedInSlotOrder)
{
    // Added out of slot order, so the expected posts 3 then 9 follow slot ids rather than
    // insertion order.
    for (CK_SLOT_ID id : {7, 3, 5, 9}) module.AddSlot(id, true);
    CMgr_SlotMgr& m = Start();
    Login(3);
    Login(5);
    Login(9);
    {
        std::lock_guard<std::mutex> g(module.lock);
        module.slots[3].timerState = mgr::kLoginTimerExpired;
        module.slots[5].timerState = mgr::kLoginTimerRunning;
        module.slots[9].timerState = mgr::kLoginTimerExpired;
        module.slots[7].timerState = mgr::kLoginTimerExpired;  // not logged in: never asked
    }
    // The call log is cleared so that it starts with the time-out loop's first pass.
    module.ClearCalls();
    ASSERT_TRUE(m.StartTimeOut(inbox.Sink(m)));
    const auto posts = inbox.WaitFor(2);
    m.StopWatchers();
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].slot, 3u);
    EXPECT_EQ(posts[1].slot, 9u);
    for (const auto& p : posts) {
        EXPECT_EQ(p.kind, SlotEventKind::TimeOut);
        EXPECT_FALSE(p.loggedInAtPost);  // the re-read ended the log-in before the post
    }
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_TRUE(m.GetSlot(5)->IsLoginAsUser());

    const auto calls = module.Calls();
    // In the first pass each logged-in slot is queried in id order 3, 5, 9. Only the expired ones
    // (3 and 9) are followed by a C_GetTokenInfo re-read, and running slot 5 is not.
    const std::vector<std::string> firstPass(calls.begin(), calls.begin() + 5);
    EXPECT_EQ(firstPass, (std::vector<std::string>{"E_GetTokenState 3", "C_GetTokenInfo", "E_GetTokenState 5",
                                                   "E_GetTokenState 9", "C_GetTokenInfo"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "E_GetTokenState 7"), 0);
}

TEST_F(Watchers, TimeOutLoopPassesOverFailingStateQueries)
{
    fake::Slot& s = module.AddSlot(1, true);
    CMgr_SlotMgr& m = Start();
    Login(1);
    {
        std::lock_guard<std::mutex> g(module.lock);
        s.timerState = mgr::kLoginTimerExpired;
        // With the state query failing, the loop must go on. Two queries of slot 1 show it was
        // retried, and the empty inbox shows the failure produced no post.
        s.info.flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);  // the module answers CKR_TOKEN_NOT_PRESENT
    }
    module.ClearCalls();
    ASSERT_TRUE(m.StartTimeOut(inbox.Sink(m)));
    {
        std::unique_lock<std::mutex> g(module.lock);
        // module.calls is read under module.lock, which the fake's recording of calls also holds.
        module.eventsChanged.wait_for(g, std::chrono::seconds(30), [&] {
            return std::count(module.calls.begin(), module.calls.end(), "E_GetTokenState 1") >= 2;
        });
    }
    m.StopWatchers();
    EXPECT_GE(std::count(module.calls.begin(), module.calls.end(), "E_GetTokenState 1"), 2);
    EXPECT_TRUE(inbox.Now().empty());
}

}  // namespace
