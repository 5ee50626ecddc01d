// Which log-in a session may ask for in its state, before any PIN is tried.
#pragma once

#include "common/p11/session.h"
#include "platform/cryptoki.h"

namespace qx {

// CKR_OK when the log-in goes to the card. state is the session's state;
// slotHasROSession whether the slot has a read-only session in this process.
// A context-specific log-in is open only while the session's one running
// operation (decrypt or sign) uses a key that needs it, and only once.
CK_RV CheckLoginRequest(CK_USER_TYPE userType, CK_STATE state, bool slotHasROSession, const CSessionBase& session);

}  // namespace qx
