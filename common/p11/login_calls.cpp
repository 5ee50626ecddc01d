// C_Login and C_Logout: who may log in from which session state, the card
// check of the PIN (or finger), and the events other processes act on.
#include "common/p11/login_rules.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/p11_frame.h"
#include "common/p11/slot_events.h"
#include "token/iauth_manager.h"

namespace qx {
namespace {

// Whether other processes hear of a failed log-in: not for a refusal that
// never reached the card's PIN check.
bool AnnouncesFailure(CK_RV rv)
{
    // These three codes are answered before the card tries the PIN; any other failure is
    // announced.
    return rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE && rv != CKR_ARGUMENTS_BAD;
}

}  // namespace

CK_RV CheckLoginRequest(CK_USER_TYPE userType, CK_STATE state, bool slotHasROSession, const CSessionBase& session)
{
    switch (userType) {
        case CKU_SO:
            // Any read-only session on the slot in this process blocks an SO log-in, whatever this
            // session's own state.
            if (slotHasROSession) return CKR_SESSION_READ_ONLY_EXISTS;
            if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
            // For example, an SO log-in while the user holds the session is
            // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
            if (IsUserState(state)) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            return CKR_OK;
        case CKU_USER:
            // A user log-in while the SO is logged in is refused as another user's log-in.
            if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            if (IsUserState(state)) return CKR_USER_ALREADY_LOGGED_IN;
            return CKR_OK;
        case CKU_CONTEXT_SPECIFIC:
            // A context-specific log-in needs both an operation that requires always-authenticate
            // and that operation being initialised.
            if (!session.GetOptAlwaysAuth() || !session.IsSessionOptInit()) return CKR_OPERATION_NOT_INITIALIZED;
            // Once the operation's log-in has been given, a second one is refused until the flag
            // is cleared.
            if (session.IsOptSeted()) return CKR_USER_ALREADY_LOGGED_IN;
            // Session keys too: the card checks the PIN for every key.
            return CKR_OK;
        default:
            // Any other user type is refused before the card is reached.
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV _C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Session(hSession)) != CKR_OK || (rv = frame.Slots()) != CKR_OK)
        return rv;
    std::shared_ptr<Slot> inTable = frame.slots->GetSlot(frame.session->GetSlotId());
    // Pending requests are applied to the slot in the table before its state is read, so the check
    // sees the current log-in state.
    P11Frame::ApplyPendingRequests(inTable);
    CK_SESSION_INFO info{};
    if ((rv = frame.session->GetSessionInfo(inTable, &info)) != CKR_OK) return rv;
    rv = CheckLoginRequest(userType, info.state, frame.sessions->TokenHasROSession(frame.session->GetSlotId()),
                           *frame.session);
    if (rv != CKR_OK) return rv;
    // The token may have gone since the state was read.
    if ((rv = frame.SessionSlot()) != CKR_OK || (rv = frame.Lock()) != CKR_OK ||
        (rv = frame.SessionTokenPresent()) != CKR_OK)
        return rv;
    IAuthManager* auth = frame.slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;

    // The PIN is checked by the card here, under the lock taken above.
    rv = CP11SessionManager::LogIn(auth, userType, pPin, ulPinLen);
    if (rv == CKR_OK) {
        // A context-specific success marks only this session's operation; a user success also
        // makes the slot check for updates.
        if (userType == CKU_CONTEXT_SPECIFIC)
            frame.session->SetOptUser();
        else if (userType == CKU_USER)
            frame.slot->CheckUpdate();
        return CKR_OK;
    }
    const std::string link = frame.slot->GetSymbolLink();
    if (rv == CKR_PIN_LOCKED) {
        frame.slots->BroadcastProcessEvent(link, kEventPinLocked, 0, false);
        // After a locked PIN, the context-specific log-in is undone through LogOff.
        if (userType == CKU_CONTEXT_SPECIFIC) CP11SessionManager::LogOff(auth);
    } else if (AnnouncesFailure(rv)) {
        frame.slots->BroadcastProcessEvent(link, kEventLoginFailed, 0, false);
    }
    // Only failures go through the Login fold; success returns CKR_OK directly above.
    return ToCkr(rv, Fold::Login);
}

CK_RV _C_Logout(CK_SESSION_HANDLE hSession)
{
    P11Frame frame;
    CK_RV rv;
    // Unlike C_Login, the lock is taken before the state is read, and the token's presence is not
    // checked separately.
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Session(hSession)) != CKR_OK || (rv = frame.Slots()) != CKR_OK ||
        (rv = frame.SessionSlot()) != CKR_OK || (rv = frame.Lock()) != CKR_OK)
        return rv;
    CK_SESSION_INFO info{};
    if ((rv = frame.session->GetSessionInfo(frame.slot, &info)) != CKR_OK) return rv;
    // A session in a public state has no one to log out.
    if (IsPublicState(info.state)) return CKR_USER_NOT_LOGGED_IN;
    IAuthManager* auth = frame.slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    return ToCkr(CP11SessionManager::LogOff(auth));
}

}  // namespace qx
