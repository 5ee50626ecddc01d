// The module calls behind the log-in and PIN dialogs: changing a PIN, the
// security officer's new user PIN, and initialising the token. Each logs the
// acting user in afresh on the slot's session and, when done, logs out and
// reads the token information again.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

#include "manager/core/slot.h"

namespace mgr {

// The step that failed; the dialog picks its message by it.
enum class PinStep { None, Session, InitToken, Login, SetPin };

struct PinOutcome {
    PinStep failed = PinStep::None;
    CK_RV rv = CKR_OK;
    bool Ok() const { return failed == PinStep::None; }
};

// `who` (CKU_USER or CKU_SO) changes its own PIN. A refused new PIN leaves
// `who` logged in.
PinOutcome ChangePin(CK_FUNCTION_LIST* f, CMgr_Slot& slot, CK_USER_TYPE who, std::string& current, std::string& newPin);
// The security officer gives the user a new PIN (unlocks a locked one).
PinOutcome UnlockUserPin(CK_FUNCTION_LIST* f, CMgr_Slot& slot, std::string& soPin, std::string& newPin);
// Initialises the token with the SO PIN and `label` (at most 32 bytes, sent
// blank-padded), then sets the first user PIN. Every session of the slot is
// closed first.
PinOutcome InitializeToken(CK_FUNCTION_LIST* f, CMgr_Slot& slot, std::string& soPin, std::string& newPin,
                           const std::string& label);

}  // namespace mgr
