// The session table of the process: open, find and close sessions and the
// log-off when a slot's last session closes. Log-in, session objects and
// operation state come with the session layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/cryptoki.h"

namespace qx {

class Slot;
class IAuthManager;

// One open session. It remembers the slot object (and so the token) it was
// opened on: after the token is removed, even when another token takes the
// same slot id, the session acts as on an empty slot.
struct CSessionBase {
    CK_SLOT_ID slotID = 0;
    bool rw = false;
    std::weak_ptr<Slot> boundSlot;

    // The slot when it still holds the token the session was opened on.
    std::shared_ptr<Slot> CurrentSlot(const std::shared_ptr<Slot>& inTable) const;
    CK_RV GetSessionInfo(const std::shared_ptr<Slot>& inTable, CK_SESSION_INFO* info) const;
};

class CP11SessionManager {
public:
    CK_RV Initialize() { return CKR_OK; }

    CK_RV CreateSession(CK_SLOT_ID slotID, CK_FLAGS flags, const std::shared_ptr<Slot>& slot,
                        CK_SESSION_HANDLE* phSession);
    // A copy of the session, or none for an unknown handle.
    std::shared_ptr<CSessionBase> GetSession(CK_SESSION_HANDLE handle) const;
    CK_RV DestroySession(CK_SESSION_HANDLE handle);
    CK_RV DestroySessionBySlotId(CK_SLOT_ID slotID);
    size_t GetSessionCount(CK_SLOT_ID slotID) const;
    size_t GetRWSessionCount(CK_SLOT_ID slotID) const;

    static bool IsUSER(IAuthManager* auth);
    static bool IsSO(IAuthManager* auth);

private:
    // The slot's token logged off (user when logged in, else the security officer).
    static CK_RV LogOffSlot(CK_SLOT_ID slotID);

    mutable std::mutex lock_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CSessionBase>> sessions_;
};

}  // namespace qx
