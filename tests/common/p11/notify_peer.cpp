// The other process of the notification liveness test: holds the same
// (card-less) token as the test, registered for notifications, and keeps
// locking its slot until its standard input closes; then prints how many
// notified log-offs its slot applied.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/p11/slot_manager.h"
#include "fake_token.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    qxtest::RegisterFakeTokens(true);
    qx::SlotManager manager(qx::SlotManagerOptions{false, true});
    if (manager.Initialize() != CKR_OK || !manager.OnInsert(new qxtest::FakeDev(argv[1]), nullptr)) return 3;
    auto slot = manager.GetSlot(1);
    auto* token = static_cast<qxtest::FakeToken*>(slot->GetToken());
    token->user = true;

    std::atomic<bool> stop{false};
    std::thread input([&] {
        char c;
        while (read(0, &c, 1) > 0) {}
        stop = true;
    });
    std::printf("ready\n");
    std::fflush(stdout);

    int logoffs = 0;
    while (!stop.load()) {
        if (slot->Lock() != CKR_OK) return 4;
        if (!token->user.load()) {
            ++logoffs;
            token->user = true;  // log in again, so the next request shows too
        }
        slot->Unlock();
        usleep(200);
    }
    input.join();
    // Whatever arrived last is applied by one more lock.
    slot->Lock();
    if (!token->user.load()) ++logoffs;
    slot->Unlock();
    std::printf("logoffs=%d\n", logoffs);
    std::fflush(stdout);
    manager.Destroy();
    return 0;
}
