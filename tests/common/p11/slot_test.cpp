// Slot manager and slot: id assignment (ids never withdrawn), the events of
// insertion and removal, the idle time-out on an injected clock, the log-off
// another process asks for, applied at the next lock, the stop at exit that
// nothing undoes, and the object layer's view that never makes a slot manager.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/objmgr/slot_services.h"
#include "common/p11/p11_env.h"
#include "common/p11/slot_manager.h"
#include "fake_token.h"

namespace {

using qxtest::FakeDev;
using qxtest::FakeToken;

uint64_t g_now = 1000000;
uint64_t FakeNow() { return g_now; }

class SlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qxtest::RegisterFakeTokens();
        manager.Initialize();
    }
    // The device goes to the slot manager (its token owns it) when accepted.
    uint32_t Insert(FakeDev* dev)
    {
        unsigned long id = 0;
        EXPECT_TRUE(manager.OnInsert(dev, &id));
        return uint32_t(id);
    }
    std::vector<uint32_t> Slots(bool present)
    {
        std::vector<uint32_t> ids;
        manager.FindSlots(qx::SlotManager::SlotFind(present), &ids);
        return ids;
    }
    FakeToken* TokenOf(uint32_t id) { return static_cast<FakeToken*>(manager.GetSlot(id)->GetToken()); }
    struct Event {
        uint32_t slot, event, value;
    };
    // The events waiting, in their order, and nothing after them.
    void ExpectEvents(std::initializer_list<Event> expected)
    {
        uint32_t s = 0, e = 0, v = 0;
        for (const Event& x : expected) {
            ASSERT_EQ(manager.Wait4SlotEventEx(false, &s, &e, &v), CKR_OK);
            EXPECT_EQ(s, x.slot);
            EXPECT_EQ(e, x.event);
            EXPECT_EQ(v, x.value);
        }
        EXPECT_EQ(manager.Wait4SlotEventEx(false, &s, &e, &v), CKR_NO_EVENT);
    }

    qx::SlotManager manager{qx::SlotManagerOptions{false, false}};
};

int Threads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST_F(SlotTest, IdsAreNeverWithdrawnAndTheLowestEmptySlotIsReused)
{
    EXPECT_EQ(Slots(false), std::vector<uint32_t>({1}));
    EXPECT_TRUE(Slots(true).empty());

    FakeDev* a = new FakeDev("001:001");
    FakeDev* b = new FakeDev("001:002");
    EXPECT_EQ(Insert(a), 1u);
    EXPECT_EQ(Insert(b), 2u);
    // The same reader again: refused, its slot reported, nothing changes.
    FakeDev again("001:001");
    unsigned long id = 0;
    EXPECT_FALSE(manager.OnInsert(&again, &id));
    EXPECT_EQ(id, 1u);

    manager.OnRemove(a);
    EXPECT_EQ(Slots(false), std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(Slots(true), std::vector<uint32_t>({2}));
    EXPECT_FALSE(manager.GetSlot(1)->IsTokenPresent());

    EXPECT_EQ(Insert(new FakeDev("001:003")), 1u);
    EXPECT_EQ(Insert(new FakeDev("001:004")), 3u);
    EXPECT_EQ(Slots(true), std::vector<uint32_t>({1, 2, 3}));
    EXPECT_EQ(manager.GetSlotID("001:002"), 2u);
    EXPECT_EQ(manager.GetSlotID("001:001"), 0u);
    EXPECT_EQ(manager.GetSlot(4), nullptr);
    EXPECT_EQ(manager.GetSlot(0x100000001ul), nullptr);
}

TEST_F(SlotTest, InsertionAndRemovalReachBothWaitsOncePerSlot)
{
    FakeDev* a = new FakeDev("002:001");
    Insert(a);
    manager.OnRemove(a);
    Insert(new FakeDev("002:002"));
    // A thread's first wait sees the latest event of every slot once.
    uint32_t slot = 0;
    EXPECT_EQ(manager.Wait4SlotEvent(false, &slot), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(manager.Wait4SlotEvent(false, &slot), CKR_NO_EVENT);
    // The auxiliary wait of a new thread starts empty.
    uint32_t event = 0, value = 0;
    EXPECT_EQ(manager.Wait4SlotEventEx(false, &slot, &event, &value), CKR_NO_EVENT);
    Insert(new FakeDev("002:003"));
    EXPECT_EQ(manager.Wait4SlotEventEx(false, &slot, &event, &value), CKR_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(event, 1u);
}

TEST_F(SlotTest, IdleTimeOutOnTheInjectedClock)
{
    qx::Slot::SetClockForTest(&FakeNow);
    Insert(new FakeDev("003:001"));
    auto slot = manager.GetSlot(1);
    FakeToken* token = TokenOf(1);

    struct Case {
        uint32_t timeoutMs;
        uint64_t idleSeconds;
        bool stillLoggedIn;
    } cases[] = {
        {3000, 3, true},                      // 3 is not more than 3
        {3000, 4, false}, {1500, 1, true},    // 1500 ms counts as 1 s
        {1500, 2, false}, {0, 100000, true},  // no time-out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " ms, " << c.idleSeconds << " s idle");
        token->timeoutMs = c.timeoutMs;
        token->user = true;
        token->so = true;
        ASSERT_EQ(slot->Lock(), CKR_OK);
        slot->Unlock();  // arms the timer
        EXPECT_EQ(slot->IsTokenTimeout(), c.timeoutMs == 0 ? qx::kNoTimer : qx::kTimerRunning);
        g_now += c.idleSeconds;
        EXPECT_EQ(slot->IsTokenTimeout(),
                  c.stillLoggedIn ? (c.timeoutMs == 0 ? qx::kNoTimer : qx::kTimerRunning) : qx::kTimerExpired);
        ASSERT_EQ(slot->Lock(), CKR_OK);
        EXPECT_EQ(token->user.load(), c.stillLoggedIn);
        EXPECT_EQ(token->so.load(), c.stillLoggedIn);
        slot->Unlock();
        if (!c.stillLoggedIn) {
            EXPECT_EQ(slot->IsTokenTimeout(), qx::kNoTimer);
        }
    }
    qx::Slot::SetClockForTest(nullptr);
}

TEST_F(SlotTest, NotifiedLogOffWaitsForTheNextLockAndNeverBlocksTheReceiver)
{
    Insert(new FakeDev("004:001"));
    auto slot = manager.GetSlot(1);
    FakeToken* token = TokenOf(1);
    token->user = true;
    token->so = true;

    // The receiver runs while this thread holds the slot: it must return at once.
    ASSERT_EQ(slot->Lock(), CKR_OK);
    manager.OnNotify("004:001", 6, 0);
    manager.OnNotify("004:001", 7, 0);
    EXPECT_TRUE(token->user.load());
    slot->Unlock();

    ASSERT_EQ(slot->Lock(), CKR_OK);
    slot->Unlock();
    // One log-off (the user first; the security officer stays).
    EXPECT_FALSE(token->user.load());
    EXPECT_TRUE(token->so.load());
    EXPECT_EQ(token->auth.userLogoffs.load(), 1);

    // 266: both log off; unknown numbers and 1/2 from other processes are dropped.
    token->user = true;
    manager.OnNotify("004:001", 266, 7);
    manager.OnNotify("004:001", 1, 0);
    manager.OnNotify("004:001", 11, 0);
    manager.OnNotify("unknown", 260, 3);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    slot->Unlock();
    EXPECT_FALSE(token->user.load());
    EXPECT_FALSE(token->so.load());

    // Auxiliary queue: 6 and 7 as announcements, 266 and 260 with their values,
    // the unknown link under slot 0.
    // This thread registers at its first wait and sees only later events.
    ExpectEvents({});
    manager.OnNotify("004:001", 6, 0);
    manager.OnNotify("004:001", 7, 0);
    manager.OnNotify("004:001", 266, 7);
    manager.OnNotify("unknown", 260, 3);
    ExpectEvents({{1, 6, 0xFFFFFFFF}, {1, 7, 0xFFFFFFFF}, {1, 266, 7}, {0, 260, 3}});
}

// A kind of event this process missed (its message overwritten while it was
// stopped) acts as if one had come for every token present: the token went
// with the message. Events nobody must catch up on have no kind.
TEST_F(SlotTest, MissedKindsActAsIfOneCameForEveryToken)
{
    Insert(new FakeDev("004:001"));
    Insert(new FakeDev("004:002"));
    std::set<uint32_t> kinds;
    for (uint32_t event : {3u, 4u, 5u, 6u, 7u, 266u, 269u, 272u}) {
        const uint32_t kind = manager.KindOf(event);
        EXPECT_LT(kind, qx::kNotifyKinds) << event;
        kinds.insert(kind);
    }
    EXPECT_EQ(kinds.size(), 8u);
    for (uint32_t event : {1u, 2u, 9u, 259u, 260u, 263u, 265u}) EXPECT_EQ(manager.KindOf(event), qx::kNotifyNoKind);

    ExpectEvents({});
    for (uint32_t id : {1u, 2u}) TokenOf(id)->user = true;
    manager.OnMissed(manager.KindOf(6));
    manager.OnMissed(manager.KindOf(266));
    manager.OnMissed(qx::kNotifyNoKind);
    for (uint32_t id : {1u, 2u}) {
        auto slot = manager.GetSlot(id);
        ASSERT_EQ(slot->Lock(), CKR_OK);
        slot->Unlock();
        EXPECT_FALSE(TokenOf(id)->user.load()) << id;
    }
    ExpectEvents({{1, 6, 0xFFFFFFFF}, {2, 6, 0xFFFFFFFF}, {1, 266, 0}, {2, 266, 0}});
}

// The stop at exit is final: no start after it runs a monitor, and an
// insertion the monitor reported on its way out registers no notifier.
TEST(SlotManagerStop, NothingStartsAfterTheStop)
{
    qxtest::RegisterFakeTokens();
    qx::SlotManager manager{qx::SlotManagerOptions{true, true}};
    manager.Initialize();
    manager.StopThreads();
    const int threads = Threads();
    EXPECT_FALSE(manager.Start());
    EXPECT_TRUE(manager.OnInsert(new FakeDev("005:001"), nullptr));
    EXPECT_EQ(Threads(), threads);
}

// The object layer asks for the slot manager with a slot locked: its view
// reaches the one that exists and never makes one (which would start the
// monitor and wait for its first poll).
TEST(SlotManagerViews, ObjectLayerViewNeverMakesTheSlotManager)
{
    ASSERT_EQ(qx::p11::QXEnv::PeekSlotManager(), nullptr);
    EXPECT_EQ(qx::QXEnv::GetSlotManager(), nullptr);
    EXPECT_EQ(qx::p11::QXEnv::PeekSlotManager(), nullptr);
}

}  // namespace
