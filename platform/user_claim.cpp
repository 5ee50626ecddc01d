// One user at a time: the holders are the processes attached to a small
// segment, so the kernel counts them and forgets each at its end. A guard
// semaphore of the same key makes look-and-attach one step. Both objects are
// shared by every user (mode 0666) and keyed by the bare name; they hold only
// the holders' user id.
#include "platform/user_claim.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/crc32.h"

namespace qx {
namespace {

constexpr int kSharedMode = 0666;
// A guard holder that is stopped must not stall the caller for good.
constexpr time_t kGuardWaitSeconds = 2;

// Held from construction when Held() says so; the undo flag releases it
// for a holder that dies.
class Guard {
public:
    explicit Guard(int semId) : semId_(semId)
    {
        sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        timespec wait{kGuardWaitSeconds, 0};
        int rc;
        do {
            rc = semtimedop(semId_, take, 2, &wait);
        } while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
    }
    ~Guard()
    {
        if (!held_) return;
        sembuf give = {0, -1, SEM_UNDO | IPC_NOWAIT};
        semop(semId_, &give, 1);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool Held() const { return held_; }

private:
    int semId_;
    bool held_ = false;
};

uint32_t Read32(const uint8_t* record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

void Write32(uint8_t* record, size_t offset, uint32_t value) { std::memcpy(record + offset, &value, sizeof(value)); }

}  // namespace

CUserClaim::~CUserClaim() { Release(); }

CUserClaim::Result CUserClaim::Take(const std::string& name, uid_t* holder)
{
    if (record_ != nullptr) return kHeld;
    const int32_t key = StringToKey(name);
    if (key == QX_NO_KEY) return kUnavailable;
    // A new semaphore starts at 0 on Linux: free.
    const int semId = semget(key, 1, IPC_CREAT | kSharedMode);
    const int shmId = shmget(key, kClaimSize, IPC_CREAT | kSharedMode);
    if (semId == -1 || shmId == -1) return kUnavailable;
    Guard guard(semId);
    if (!guard.Held()) return kUnavailable;
    void* address = shmat(shmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return kUnavailable;
    auto* record = static_cast<uint8_t*>(address);
    shmid_ds state{};
    if (shmctl(shmId, IPC_STAT, &state) != 0) {
        shmdt(address);
        return kUnavailable;
    }
    const uint32_t self = geteuid();
    // Under the guard every attachment but ours is a holder's: alone, the
    // record is a leftover whatever it says.
    const bool recorded = Read32(record, kClaimMagicOffset) == kClaimMagic;
    if (state.shm_nattch > 1 && !(recorded && Read32(record, kClaimUserOffset) == self)) {
        if (holder != nullptr) *holder = recorded ? Read32(record, kClaimUserOffset) : static_cast<uid_t>(-1);
        shmdt(address);
        return kOtherUser;
    }
    Write32(record, kClaimUserOffset, self);
    Write32(record, kClaimMagicOffset, kClaimMagic);
    record_ = address;
    return kHeld;
}

void CUserClaim::Release()
{
    if (record_ == nullptr) return;
    shmdt(record_);
    record_ = nullptr;
}

}  // namespace qx
