// A claim that lets one Unix user at a time use a reader: any number of
// processes of the user who holds it, none of another user's. It rests on
// write locks on the reader's device node: only users who may write to the
// node (who may use the reader) can take one, and the kernel drops each with
// its holder, also one that crashed. A user who may only read the node can
// take read locks, which never count: they neither refuse, delay nor name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx {

// Lock layout on the device node. An exclusive lock on the guard byte makes
// look-and-take one step. Each holding process keeps an exclusive lock on a
// byte of its own in its user's range: kClaimHolderBase + (uid << 30 |
// tag << 12 | slot), where the tag tells this user's set of shared objects
// from another (another IPC namespace or key secret), whose processes must
// not share the card either, and the slot tells the set's processes apart.
constexpr off_t kClaimGuardByte = 0;
constexpr off_t kClaimHolderBase = 1;
constexpr int kClaimUidShift = 30;
constexpr int kClaimTagShift = 12;
constexpr uint32_t kClaimTagMask = (1u << (kClaimUidShift - kClaimTagShift)) - 1;
constexpr off_t kClaimSlots = off_t(1) << kClaimTagShift;

class CUserClaim {
public:
    enum Result { kHeld, kOtherUser, kUnavailable, kNoWriteAccess };

    CUserClaim() = default;
    ~CUserClaim();  // releases
    CUserClaim(const CUserClaim&) = delete;
    CUserClaim& operator=(const CUserClaim&) = delete;

    // kHeld when no other user's processes (nor this user's with other shared
    // objects) hold the reader whose device node is `node`: this process then
    // holds it until Release. kOtherUser with the holders' user id in *holder;
    // kNoWriteAccess when this user may not open the node for writing;
    // kUnavailable when the node cannot be opened or locked otherwise.
    Result Take(const std::string& node, uid_t* holder);
    void Release();
    bool Held() const { return fd_ != -1; }

private:
    int fd_ = -1;
};

}  // namespace qx
