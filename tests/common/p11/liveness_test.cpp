// Two processes stay live when one holds the slot lock (and so the token's
// cross-process mutex) and sends two notifications in a row asking the other
// to log off: the receiver never waits for the slot, so each send is
// acknowledged and the log-offs still happen at the receiver's next lock.
// The stop at exit waits for a send that waits for a peer that does not answer.
// A program that cannot register still tells the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/p11/slot_manager.h"
#include "platform/process_notify.h"
#include "platform/session_sync_shm.h"
#include "fake_token.h"
#include "tests/support/build_tree.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRounds = 300;
const char kReader[] = "009:001";

// Ends the peer (the end of its input stops it) and returns the log-offs it
// reported, or -1 when it reported none.
int EndPeer(harness::LineClient& peer)
{
    peer.CloseInput();
    const std::string report = peer.ReadLine();
    int logoffs = -1;
    if (std::sscanf(report.c_str(), "logoffs=%d", &logoffs) != 1) ADD_FAILURE() << "peer said: " << report;
    EXPECT_EQ(peer.Finish(), 0);
    return logoffs;
}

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

    EXPECT_GE(EndPeer(peer), 1);
    manager.Destroy();
}

// A send waits for the acknowledgement of a peer that is stopped when the
// slot manager stops: the stop frees the notifier only after that send, which
// finds it whole to its end (the sanitizers see a notifier freed under it).
TEST(NotificationLiveness, StopDuringASendToAStoppedPeerWaitsForTheSend)
{
    const char reader[] = "009:002";
    qxtest::RegisterFakeTokens(true);
    qx::SlotManager manager(qx::SlotManagerOptions{false, true});
    ASSERT_EQ(manager.Initialize(), CKR_OK);
    ASSERT_TRUE(manager.OnInsert(new qxtest::FakeDev(reader), nullptr));
    harness::LineClient peer({harness::BuildPath("tests/common/p11/p11_notify_peer"), reader});
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_EQ(kill(peer.Pid(), SIGSTOP), 0);

    // The first send waits the whole acknowledgement bound, the later ones
    // pass the stopped peer over; the stop comes during the first.
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) manager.BroadcastProcessEvent(reader, 3, 0, false);
    });
    // Well inside the first send's wait (it takes the whole bound): the stop
    // meets it there, whatever the interleaving the test still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    manager.StopThreads();
    done = true;
    sender.join();
    // Nothing sends once the stop has run.
    EXPECT_EQ(manager.BroadcastProcessEvent(reader, 3, 0, false), 0u);

    ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
    EndPeer(peer);
    manager.Destroy();
}

// A program that cannot register (here the table is full, of the peer's
// pid) still sends: the peer hears its PIN change and logs off.
TEST(NotificationLiveness, AProgramThatCannotRegisterStillSends)
{
    const char reader[] = "009:003";
    harness::LineClient peer({harness::BuildPath("tests/common/p11/p11_notify_peer"), reader});
    ASSERT_EQ(peer.ReadLine(), "ready");
    qx::CProcessNotify names;
    {
        qx::CSessionSyncShm segment(names.SegmentName(), names.MutexName(), qx::kNotifySegmentSize,
                                    qx::kNotifyKeptOffset);
        qx::AutoWriteUnlocker guard(&segment);
        uint8_t* data = guard.Lock();
        ASSERT_NE(data, nullptr);
        const int32_t pid = peer.Pid();
        for (uint32_t i = 0; i < qx::kNotifyMaxProcesses; ++i)
            std::memcpy(data + qx::kNotifyPidsOffset + 4 * i, &pid, sizeof pid);
        std::memcpy(data + qx::kNotifyCountOffset, &qx::kNotifyMaxProcesses, sizeof qx::kNotifyMaxProcesses);
    }
    qxtest::RegisterFakeTokens(true);
    qx::SlotManager manager(qx::SlotManagerOptions{false, true});
    ASSERT_EQ(manager.Initialize(), CKR_OK);
    ASSERT_TRUE(manager.OnInsert(new qxtest::FakeDev(reader), nullptr));
    manager.BroadcastProcessEvent(reader, 6, 0, false);

    EXPECT_EQ(EndPeer(peer), 1);
    manager.Destroy();
    names.CheckAllTargetProcessExist();  // the ended peer's entries go
}

}  // namespace
