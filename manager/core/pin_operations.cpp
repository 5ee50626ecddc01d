// The PIN dialogs' call sequences on the module.
#include "manager/core/pin_operations.h"

#include <cstring>

namespace mgr {

namespace {

// The fixed width of the token label field that C_InitToken takes.
constexpr size_t kLabelWidth = 32;

// Hands the string's own bytes to the module, which needs a non-const string; this is why the PIN
// parameters are non-const references.
CK_UTF8CHAR* Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(s.data()); }

// Logs `who` in on the slot's session, ending whatever log-in it had.
PinOutcome LoginAfresh(CK_FUNCTION_LIST* f, CMgr_Slot& slot, CK_USER_TYPE who, std::string& pin,
                       CK_SESSION_HANDLE* session)
{
    // Reuses the slot's stored session or opens one. A failure here is reported as the Session
    // step.
    const CK_RV opened = slot.GetSessionHandle(session);
    if (opened != CKR_OK) return {PinStep::Session, opened};
    // Its result is ignored, because the call only ends any earlier log-in before the new one.
    f->C_Logout(*session);
    const CK_RV rv = f->C_Login(*session, who, Bytes(pin), pin.size());
    if (rv != CKR_OK) return {PinStep::Login, rv};
    return {};
}

// The common tail of every success. The acting user is logged out, and the token's flags and
// counters are read again so the dialogs see the new PIN state.
PinOutcome Done(CK_FUNCTION_LIST* f, CMgr_Slot& slot, CK_SESSION_HANDLE session)
{
    f->C_Logout(session);
    slot.RefreshTokenInfo();
    return {};
}

}  // namespace

PinOutcome ChangePin(CK_FUNCTION_LIST* f, CMgr_Slot& slot, CK_USER_TYPE who, std::string& current, std::string& newPin)
{
    // While a token is present, this ends any log-in and closes the slot's stored session, so
    // LoginAfresh starts from a newly opened session.
    slot.LogoutUser();
    CK_SESSION_HANDLE session = 0;
    const PinOutcome login = LoginAfresh(f, slot, who, current, &session);
    if (!login.Ok()) return login;
    // The current PIN is sent again together with the new one, as C_SetPIN takes both.
    const CK_RV rv = f->C_SetPIN(session, Bytes(current), current.size(), Bytes(newPin), newPin.size());
    if (rv != CKR_OK) return {PinStep::SetPin, rv};
    return Done(f, slot, session);
}

PinOutcome UnlockUserPin(CK_FUNCTION_LIST* f, CMgr_Slot& slot, std::string& soPin, std::string& newPin)
{
    slot.LogoutUser();
    CK_SESSION_HANDLE session = 0;
    const PinOutcome login = LoginAfresh(f, slot, CKU_SO, soPin, &session);
    if (!login.Ok()) return login;
    const CK_RV rv = f->C_InitPIN(session, Bytes(newPin), newPin.size());
    // When the new PIN is refused, the security officer is logged out here before the failure is
    // returned.
    if (rv != CKR_OK) {
        f->C_Logout(session);
        return {PinStep::SetPin, rv};
    }
    return Done(f, slot, session);
}

PinOutcome InitializeToken(CK_FUNCTION_LIST* f, CMgr_Slot& slot, std::string& soPin, std::string& newPin,
                           const std::string& label)
{
    // The blank-padded label field, with a terminator the module never reads.
    CK_UTF8CHAR field[kLabelWidth + 1];
    std::memset(field, ' ', kLabelWidth);
    field[kLabelWidth] = 0;
    // Labels longer than 32 bytes are cut. For example, a 5-byte label fills the first 5 bytes and
    // the other 27 stay blanks.
    std::memcpy(field, label.data(), label.size() < kLabelWidth ? label.size() : kLabelWidth);

    // C_InitToken is refused while the slot has open sessions. So the module's sessions, the
    // slot's log-in and its stored handle are all dropped first.
    f->C_CloseAllSessions(slot.SlotId());
    slot.LogoutUser();
    slot.CloseSessionHandle();
    const CK_RV rv = f->C_InitToken(slot.SlotId(), Bytes(soPin), soPin.size(), field);
    if (rv != CKR_OK) return {PinStep::InitToken, rv};
    CK_SESSION_HANDLE session = 0;
    // After initialisation the security officer logs in with the SO PIN just given, so that the
    // first user PIN can be set.
    const PinOutcome login = LoginAfresh(f, slot, CKU_SO, soPin, &session);
    if (!login.Ok()) return login;
    const CK_RV set = f->C_InitPIN(session, Bytes(newPin), newPin.size());
    if (set != CKR_OK) return {PinStep::SetPin, set};
    return Done(f, slot, session);
}

}  // namespace mgr
