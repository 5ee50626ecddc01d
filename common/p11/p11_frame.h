// The common prologue of the internal bodies, written once: argument checks
// come first in each body, then these steps in this order, each answering the
// code shown when it fails. A locked slot is released when the frame ends.
#pragma once

#include <memory>

#include "common/p11/call_gate.h"
#include "common/p11/p11_env.h"
#include "common/p11/result_map.h"
#include "common/p11/session_manager.h"
#include "common/p11/slot.h"
#include "common/p11/slot_manager.h"

namespace qx {

class P11Frame {
    // First, so that it is given back last, after the frame let go of all.
    CallPass pass_;

public:
    P11Frame() = default;
    ~P11Frame()
    {
        if (locked_) slot->Unlock();
    }
    P11Frame(const P11Frame&) = delete;
    P11Frame& operator=(const P11Frame&) = delete;

    // Step 2: CKR_HOST_MEMORY, CKR_CRYPTOKI_NOT_INITIALIZED (also once the
    // process's exit closed the module to calls).
    CK_RV Env()
    {
        if (!pass_.Enter()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        env = p11::QXEnv::GetCP11Env();
        if (!env) return CKR_HOST_MEMORY;
        return env->IsValid() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Step 3: CKR_HOST_MEMORY, CKR_SESSION_HANDLE_INVALID.
    CK_RV Session(CK_SESSION_HANDLE handle)
    {
        sessions = p11::QXEnv::GetCP11SessionManager();
        if (!sessions) return CKR_HOST_MEMORY;
        session = sessions->GetSession(handle);
        return session ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    }
    // Step 4: CKR_HOST_MEMORY.
    CK_RV Slots()
    {
        slots = p11::QXEnv::GetSlotManager();
        return slots ? CKR_OK : CKR_HOST_MEMORY;
    }
    // Step 5 for a slot id from the caller: CKR_SLOT_ID_INVALID.
    CK_RV SlotById(CK_SLOT_ID id)
    {
        slot = slots->GetSlot(id);
        return slot ? CKR_OK : CKR_SLOT_ID_INVALID;
    }
    // Step 5 for the slot of a session: CKR_GENERAL_ERROR.
    CK_RV SessionSlot()
    {
        slot = slots->GetSlot(session->GetSlotId());
        return slot ? CKR_OK : CKR_GENERAL_ERROR;
    }
    // Step 6 for the Cryptoki bodies: the token's lock failed because its
    // device did (gone or reset under a call of another process), which a
    // caller can act on as a device error.
    CK_RV Lock() { return LockOwnCode() == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR; }
    // Step 6 for the auxiliary functions: the lock's own code.
    CK_RV LockOwnCode()
    {
        CK_RV rv = slot->Lock();
        locked_ = rv == CKR_OK;
        return rv;
    }
    // Step 7: CKR_TOKEN_NOT_PRESENT.
    CK_RV TokenPresent() { return slot->IsTokenPresent() ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }
    // Step 7 for a session: the token it was opened on is still in the slot.
    // The handle was good when the call began (step 3 closes the sessions of
    // a token already gone), so the token left during the call.
    CK_RV SessionTokenPresent() { return session->CurrentSlot(slot) ? CKR_OK : CKR_DEVICE_REMOVED; }
    // An object of the call's session by its handle, after step 7; `missing`
    // when there is none. The session's token may leave after step 7: the
    // first call that sees it gone closes the session and destroys its
    // objects, so a handle that was good may no longer be found, and the call
    // answers the removal, as step 7 would have, never that the handle was
    // wrong.
    CK_RV Object(CK_OBJECT_HANDLE handle, IObjPtr* object, CK_RV missing = CKR_OBJECT_HANDLE_INVALID)
    {
        *object = session->GetObject(slot, handle);
        return *object ? CKR_OK : Missing(missing);
    }
    // What a call answers for an object it did not find (or lost after its
    // lookup): `missing`, or CKR_DEVICE_REMOVED once the session's token is no
    // longer the one in its slot.
    CK_RV Missing(CK_RV missing) const
    {
        return session->CurrentSlot(slots->GetSlot(session->GetSlotId())) ? missing : CKR_DEVICE_REMOVED;
    }
    // Before a session state is read without the slot lock: the log-off that
    // another process asked for (a PIN change, a lock-out) is applied first,
    // so the state never shows a log-in that is already gone.
    static void ApplyPendingRequests(const std::shared_ptr<Slot>& target)
    {
        if (target && target->HasPendingRequests() && target->Lock() == CKR_OK) target->Unlock();
    }
    // Step 8: an update that failed answers CKR_DEVICE_ERROR: the objects
    // are read from the card, and a card reset or pulled under the read (by
    // another process, or before this one saw it) fails it with whatever the
    // half-done read met (a lost log-in, a missing file), none of which the
    // caller could act on. A token that is gone or unknown says so, also one
    // whose reader the read found gone.
    CK_RV DataCurrent()
    {
        const CK_RV rv = slot->CheckUpdate();
        if (rv == CKR_OK) return CKR_OK;
        if (slot->IsTokenGone()) return CKR_DEVICE_REMOVED;
        const bool said = rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_REMOVED;
        return said ? rv : CKR_DEVICE_ERROR;
    }

    // The slot frame of the object, cryptographic and key calls, after step 3:
    // slot manager (CKR_HOST_MEMORY), the session's slot (missingSlot), the
    // lock (as Lock answers), then as asked the session's token
    // (CKR_DEVICE_REMOVED) and the slot's data brought up to date (as
    // DataCurrent answers). The token is tested first: a removed token
    // answers as absent, not as a failed update.
    static constexpr unsigned kFrameToken = 1;
    static constexpr unsigned kFrameUpdate = 2;
    CK_RV SlotFrame(unsigned steps, CK_RV missingSlot = CKR_GENERAL_ERROR)
    {
        CK_RV rv = Slots();
        if (rv != CKR_OK) return rv;
        if (SessionSlot() != CKR_OK) return missingSlot;
        if ((rv = Lock()) != CKR_OK) return rv;
        if ((steps & kFrameToken) != 0 && (rv = SessionTokenPresent()) != CKR_OK) return rv;
        if ((steps & kFrameUpdate) != 0 && (rv = DataCurrent()) != CKR_OK) return rv;
        return CKR_OK;
    }

    std::shared_ptr<CP11Env> env;
    std::shared_ptr<SlotManager> slots;
    std::shared_ptr<Slot> slot;
    std::shared_ptr<CP11SessionManager> sessions;
    std::shared_ptr<CSessionBase> session;

private:
    bool locked_ = false;
};

}  // namespace qx
