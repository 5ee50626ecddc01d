// A claim that lets one Unix user at a time use a shared resource (a reader):
// any number of processes of the user who holds it, none of another user's.
// It ends with the last holding process, also one that crashed, so no user's
// leftovers refuse the next.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qx {

// Shared-memory record of a claim (native byte order).
constexpr size_t kClaimMagicOffset = 0;  // uint32 kClaimMagic once a holder wrote it
constexpr size_t kClaimUserOffset = 4;   // uint32 effective user id of the holders
constexpr size_t kClaimSize = 8;
constexpr uint32_t kClaimMagic = 0x51435531;  // "QCU1"

class CUserClaim {
public:
    enum Result { kHeld, kOtherUser, kUnavailable };

    CUserClaim() = default;
    ~CUserClaim();  // releases
    CUserClaim(const CUserClaim&) = delete;
    CUserClaim& operator=(const CUserClaim&) = delete;

    // kHeld when no process of another user holds the claim of that name
    // (this process then holds it until Release); kOtherUser with that user's
    // id in *holder; kUnavailable when the claim's objects cannot be had.
    Result Take(const std::string& name, uid_t* holder);
    void Release();
    bool Held() const { return record_ != nullptr; }

private:
    void* record_ = nullptr;
};

}  // namespace qx
