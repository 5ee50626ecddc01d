// A claim that lets one Unix user at a time use a reader: any number of
// processes of the user who holds it, none of another user's. It rests on
// locks on the reader's device node, which only users who may use the reader
// can open and which the kernel drops when their holder ends, also one that
// crashed; so no user without the reader can take, hold or forge it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx {

// Lock layout on the device node: an exclusive lock on byte 0 makes
// look-and-take one step; each holder keeps a shared lock on the byte at
// kClaimHolderBase + (uid << 24 | tag), where the tag tells this user's set of
// shared objects from another (another IPC namespace, another key secret),
// whose processes must not share the card either.
constexpr off_t kClaimGuardByte = 0;
constexpr off_t kClaimHolderBase = 1;

class CUserClaim {
public:
    enum Result { kHeld, kOtherUser, kUnavailable };

    CUserClaim() = default;
    ~CUserClaim();  // releases
    CUserClaim(const CUserClaim&) = delete;
    CUserClaim& operator=(const CUserClaim&) = delete;

    // kHeld when no other user's processes (nor this user's with other shared
    // objects) hold the reader whose device node is `node`: this process then
    // holds it until Release. kOtherUser with the holders' user id in *holder;
    // kUnavailable when the node cannot be opened or locked.
    Result Take(const std::string& node, uid_t* holder);
    void Release();
    bool Held() const { return fd_ != -1; }

private:
    int fd_ = -1;
};

}  // namespace qx
