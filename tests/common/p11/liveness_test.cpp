// Two processes stay live when one holds the slot lock (and so the token's
// cross-process mutex) and sends two notifications in a row asking the other
// to log off: the receiver never waits for the slot, so each send is
// acknowledged and the log-offs still happen at the receiver's next lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/p11/slot_manager.h"
#include "fake_token.h"
#include "tests/support/build_tree.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRounds = 300;
const char kReader[] = "009:001";

TEST(NotificationLiveness, SlotHolderSendingTwoLogOffRequestsIsNeverStuck)
{
    qxtest::RegisterFakeTokens(true);
    qx::SlotManager manager(qx::SlotManagerOptions{false, true});
    ASSERT_EQ(manager.Initialize(), CKR_OK);
    ASSERT_TRUE(manager.OnInsert(new qxtest::FakeDev(kReader), nullptr));
    auto slot = manager.GetSlot(1);

    harness::LineClient peer({harness::BuildPath("tests/common/p11/p11_notify_peer"), kReader});
    ASSERT_EQ(peer.ReadLine(), "ready");

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(slot->Lock(), CKR_OK);
        const uint32_t first = manager.BroadcastProcessEvent(kReader, 6, 0, false);
        const uint32_t second = manager.BroadcastProcessEvent(kReader, 7, 0, false);
        slot->Unlock();
        // 0: the peer acknowledged both while this process held the token.
        ASSERT_EQ(first, 0u) << "round " << round;
        ASSERT_EQ(second, 0u) << "round " << round;
    }

    // The end of its input stops the peer, which reports its log-offs.
    peer.CloseInput();
    const std::string report = peer.ReadLine();
    int logoffs = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "logoffs=%d", &logoffs), 1) << report;
    EXPECT_GE(logoffs, 1);
    EXPECT_EQ(peer.Finish(), 0);
    manager.Destroy();
}

}  // namespace
