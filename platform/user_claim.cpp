// One user at a time, from open-file-description locks on the reader's device
// node: they belong to the opened node, not to a process's other descriptors
// of it (libusb opens and closes the same node), and they end with the last
// descriptor, so with the process. Only write locks count, and only write
// locks are waited for: a read lock needs nothing but read access to the node.
#include "platform/user_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/debug_line.h"
#include "platform/user_key.h"

namespace qx {
namespace {

// A guard holder that is stopped must not stall the caller for good.
constexpr int kGuardWaitMs = 2000;
// Without the guard, two users taking the reader at one moment may each see
// the other: both step back and look again a few times.
constexpr int kUnguardedRounds = 5;

bool SetLock(int fd, short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The start of another description's write lock in [start, start + length)
// (length 0: to the end), or -1. Asking as a reader, the kernel reports only
// the locks a reader conflicts with: write locks.
off_t WriteLockAt(int fd, off_t start, off_t length)
{
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
    return probe.l_type == F_UNLCK ? -1 : probe.l_start;
}

// True with the guard held; false when only read locks keep it (then it is
// passed over) or when a writer held it past the bound.
bool TakeGuard(int fd)
{
    for (int waited = 0; waited < kGuardWaitMs; ++waited) {
        if (SetLock(fd, F_WRLCK, kClaimGuardByte, 1)) return true;
        if (WriteLockAt(fd, kClaimGuardByte, 1) == -1) return false;
        usleep(1000);
    }
    return false;
}

// A byte of our own in our range; -1 when read locks cover every free one.
off_t TakeSlot(int fd, off_t range)
{
    for (off_t slot = 0; slot < kClaimSlots; ++slot) {
        if (SetLock(fd, F_WRLCK, range + slot, 1)) return range + slot;
    }
    return -1;
}

void PauseBriefly(int round)
{
    std::minstd_rand random(static_cast<unsigned>(getpid()) * 31u + static_cast<unsigned>(round));
    usleep(1000 + random() % 9000);
}

}  // namespace

CUserClaim::~CUserClaim() { Release(); }

CUserClaim::Result CUserClaim::Take(const std::string& node, uid_t* holder)
{
    if (fd_ != -1) return kHeld;
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return errno == EACCES || errno == EPERM || errno == EROFS ? kNoWriteAccess : kUnavailable;
    const off_t range = kClaimHolderBase + (static_cast<off_t>(geteuid()) << kClaimUidShift |
                                            static_cast<off_t>(UserObjectsTag() & kClaimTagMask) << kClaimTagShift);
    Result result = kHeld;
    for (int round = 0; round < kUnguardedRounds; ++round) {
        const bool guarded = TakeGuard(fd);
        const off_t own = TakeSlot(fd, range);
        // Any write lock outside our range is another user's (or another set
        // of this user's objects).
        off_t other = WriteLockAt(fd, kClaimHolderBase, range - kClaimHolderBase);
        if (other == -1) other = WriteLockAt(fd, range + kClaimSlots, 0);
        if (guarded) SetLock(fd, F_UNLCK, kClaimGuardByte, 1);
        if (other == -1) {
            // Read locks on every byte of our range leave this process
            // unmarked; a mere reader of the node must not keep us off.
            if (own == -1) DebugLine("read locks on the reader's node %s hide this program's claim", node.c_str());
            result = kHeld;
            break;
        }
        if (own != -1) SetLock(fd, F_UNLCK, own, 1);
        if (holder != nullptr) *holder = static_cast<uid_t>((other - kClaimHolderBase) >> kClaimUidShift);
        result = kOtherUser;
        // Under the guard the other holder is settled; without it, it may be
        // another user taking the reader this very moment and stepping back.
        if (guarded) break;
        PauseBriefly(round);
    }
    if (result != kHeld) {
        close(fd);
        return result;
    }
    fd_ = fd;
    return kHeld;
}

void CUserClaim::Release()
{
    if (fd_ == -1) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace qx
