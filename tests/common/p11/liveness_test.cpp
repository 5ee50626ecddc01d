// Two processes stay live when one holds the slot lock (and so the token's
// cross-process mutex) and sends two notifications in a row asking the other
// to log off: the receiver never waits for the slot, so each send is
// acknowledged and the log-offs still happen at the receiver's next lock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/p11/slot_manager.h"
#include "fake_token.h"

namespace {

constexpr int kRounds = 300;
const char kReader[] = "009:001";

std::string PeerPath()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/common/p11/p11_notify_peer";
}

TEST(NotificationLiveness, SlotHolderSendingTwoLogOffRequestsIsNeverStuck)
{
    qxtest::RegisterFakeTokens(true);
    qx::SlotManager manager(qx::SlotManagerOptions{false, true});
    ASSERT_EQ(manager.Initialize(), CKR_OK);
    ASSERT_TRUE(manager.OnInsert(new qxtest::FakeDev(kReader), nullptr));
    auto slot = manager.GetSlot(1);

    int toPeer[2], fromPeer[2];
    ASSERT_EQ(pipe(toPeer), 0);
    ASSERT_EQ(pipe(fromPeer), 0);
    const std::string peer = PeerPath();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toPeer[0], 0);
        dup2(fromPeer[1], 1);
        close(toPeer[1]);
        close(fromPeer[0]);
        execl(peer.c_str(), peer.c_str(), kReader, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    FILE* out = fdopen(fromPeer[0], "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    ASSERT_STREQ(line, "ready\n");

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(slot->Lock(), CKR_OK);
        const uint32_t first = manager.BroadcastProcessEvent(kReader, 6, 0, false);
        const uint32_t second = manager.BroadcastProcessEvent(kReader, 7, 0, false);
        slot->Unlock();
        // 0: the peer acknowledged both while this process held the token.
        ASSERT_EQ(first, 0u) << "round " << round;
        ASSERT_EQ(second, 0u) << "round " << round;
    }

    close(toPeer[1]);
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    int logoffs = 0;
    ASSERT_EQ(std::sscanf(line, "logoffs=%d", &logoffs), 1) << line;
    EXPECT_GE(logoffs, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::fclose(out);
    manager.Destroy();
}

}  // namespace
