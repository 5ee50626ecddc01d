// The common prologue of the internal bodies, written once: argument checks
// come first in each body, then these steps in this order, each answering the
// code shown when it fails. A locked slot is released when the frame ends.
#pragma once

#include <memory>

#include "common/p11/p11_env.h"
#include "common/p11/slot.h"
#include "common/p11/slot_manager.h"

namespace qx {

class P11Frame {
public:
    P11Frame() = default;
    ~P11Frame()
    {
        if (locked_)
            slot->Unlock();
    }
    P11Frame(const P11Frame&) = delete;
    P11Frame& operator=(const P11Frame&) = delete;

    // Step 2: CKR_HOST_MEMORY, CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV Env()
    {
        env = p11::QXEnv::GetCP11Env();
        if (!env)
            return CKR_HOST_MEMORY;
        return env->IsValid() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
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
    // Step 6: a failed lock is CKR_GENERAL_ERROR for the Cryptoki bodies.
    CK_RV Lock() { return LockOwnCode() == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR; }
    // Step 6 for the auxiliary functions: the lock's own code.
    CK_RV LockOwnCode()
    {
        CK_RV rv = slot->Lock();
        locked_ = rv == CKR_OK;
        return rv;
    }
    // Step 7: CKR_TOKEN_NOT_PRESENT.
    CK_RV TokenPresent() { return slot->IsTokenPresent() ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }
    // Step 8: CKR_GENERAL_ERROR.
    CK_RV DataCurrent() { return slot->CheckUpdate() == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR; }

    std::shared_ptr<CP11Env> env;
    std::shared_ptr<SlotManager> slots;
    std::shared_ptr<Slot> slot;

private:
    bool locked_ = false;
};

}  // namespace qx
