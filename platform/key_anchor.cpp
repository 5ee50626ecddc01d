// The anchor segment of a user's keys. Its value is agreed without a lock:
// each word is set once, from zero (as the kernel makes it) to the value of
// the first program to get there, so a program that dies half-way leaves
// nothing for the next to wait for.
#include "platform/key_anchor.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "platform/crc32.h"
#include "platform/sysv_util.h"
#include "platform/user_secret.h"

namespace qx {
namespace {

constexpr size_t kWords = kAnchorBytes / sizeof(uint64_t);

// The anchor this program settled its keys on stays attached while the module
// is loaded: where the kernel removes every segment nobody has attached
// (kernel.shm_rmid_forced), it would otherwise go at once, and the user's next
// program would draw keys of its own. It goes with the user's last program
// then, and the next one starts afresh.
void* kept = nullptr;

// The anchor's value: each word as the first program to look set it. The
// attachment is kept.
bool ReadValue(int id, AnchorValue& value)
{
    shmid_ds state{};
    Secret drawn;
    if (shmctl(id, IPC_STAT, &state) != 0 || state.shm_segsz != kAnchorBytes || !FreshSecret(drawn)) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return false;
    auto* words = static_cast<uint64_t*>(address);
    for (size_t i = 0; i < kWords; ++i) {
        uint64_t mine;
        std::memcpy(&mine, drawn.data() + i * sizeof(uint64_t), sizeof(mine));
        mine |= 1;  // never the unset value
        uint64_t set = 0;
        if (__atomic_compare_exchange_n(&words[i], &set, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) set = mine;
        std::memcpy(value.data() + i * sizeof(uint64_t), &set, sizeof(set));
    }
    if (kept != nullptr) shmdt(kept);
    kept = address;
    return true;
}

// A module unloaded lets its anchor go; one loaded again settles anew.
__attribute__((destructor)) void LetAnchorGo()
{
    if (kept != nullptr) shmdt(kept);
    kept = nullptr;
}

}  // namespace

Anchor TakeAnchor(const int32_t* keys, unsigned count, bool mayMake, AnchorValue& value)
{
    // Another user may take the free key between the look and the making.
    for (unsigned attempt = 0; attempt <= count; ++attempt) {
        const sysv::Found found = sysv::FindOwnAmong(sysv::Kind::kSegment, keys, count);
        int id = found.id;
        if (id == -1) {
            if (found.freeKey == QX_NO_KEY) return found.othersHold ? Anchor::kEveryKeyTaken : Anchor::kFailed;
            if (!mayMake) return Anchor::kNone;
            id = shmget(found.freeKey, kAnchorBytes, IPC_CREAT | IPC_EXCL | sysv::kMode);
            if (id == -1 && errno == EEXIST) continue;
            if (id == -1) {
                sysv::ReportCreateError(sysv::Kind::kSegment, "segment", "key anchor", errno);
                return Anchor::kFailed;
            }
        }
        if (!ReadValue(id, value)) return Anchor::kFailed;
        // Only a key held by another user before the one used was passed over.
        if (found.passedOver) sysv::TellPassedOver("key anchor");
        return Anchor::kFound;
    }
    return Anchor::kFailed;
}

}  // namespace qx
