// One user at a time, from open-file-description locks on the reader's device
// node: they belong to the opened node, not to a process's other descriptors
// of it (libusb opens and closes the same node), and they end with the last
// descriptor, so with the process.
#include "platform/user_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/user_key.h"

namespace qx {
namespace {

// A guard holder that is stopped must not stall the caller for good.
constexpr int kGuardWaitMs = 2000;

bool SetLock(int fd, short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool TakeGuard(int fd)
{
    for (int waited = 0; waited < kGuardWaitMs; ++waited) {
        if (SetLock(fd, F_WRLCK, kClaimGuardByte, 1)) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        usleep(1000);
    }
    return false;
}

// The start of a lock in [start, start + length) (length 0: to the end), or -1.
off_t OtherHolder(int fd, off_t start, off_t length)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
    return probe.l_type == F_UNLCK ? -1 : probe.l_start;
}

}  // namespace

CUserClaim::~CUserClaim() { Release(); }

CUserClaim::Result CUserClaim::Take(const std::string& node, uid_t* holder)
{
    if (fd_ != -1) return kHeld;
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return kUnavailable;
    if (!TakeGuard(fd)) {
        close(fd);
        return kUnavailable;
    }
    const off_t own = kClaimHolderBase + (static_cast<off_t>(geteuid()) << 24 | UserObjectsTag());
    // Any lock on another holder byte is another user's (or another set of
    // this user's objects); the probe passes over our own byte only.
    off_t other = own > kClaimHolderBase ? OtherHolder(fd, kClaimHolderBase, own - kClaimHolderBase) : -1;
    if (other == -1) other = OtherHolder(fd, own + 1, 0);
    Result result = kHeld;
    if (other != -1) {
        if (holder != nullptr) *holder = static_cast<uid_t>((other - kClaimHolderBase) >> 24);
        result = kOtherUser;
    } else if (!SetLock(fd, F_RDLCK, own, 1)) {
        result = kUnavailable;
    }
    SetLock(fd, F_UNLCK, kClaimGuardByte, 1);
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
