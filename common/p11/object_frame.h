// What the object calls add to the common prologue: the session found after
// the library check, the slot frame they all take (the session's token
// required, the slot's data brought up to date), the session's state and the
// user test.
#pragma once

#include "common/p11/p11_frame.h"

namespace qx {

constexpr unsigned kObjectFrame = P11Frame::kFrameToken | P11Frame::kFrameUpdate;

inline CK_RV OpenSession(P11Frame& f, CK_SESSION_HANDLE handle)
{
    CK_RV rv = f.Env();
    return rv != CKR_OK ? rv : f.Session(handle);
}

// CKR_TOKEN_NOT_PRESENT when the session's token went away, CKR_GENERAL_ERROR
// when the log-in state cannot be read.
inline CK_RV SessionState(const P11Frame& f, CK_STATE* state)
{
    const CK_RV rv = f.session->GetState(f.slot, state);
    return rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT ? rv : CKR_GENERAL_ERROR;
}

// The user is logged in on the session's token.
inline bool UserLoggedIn(const P11Frame& f) { return CP11SessionManager::IsUSER(f.slot->GetAuthManager()); }

}  // namespace qx
