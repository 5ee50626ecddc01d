// The log-in and PIN dialogs.
#include "manager/gui/pin_dialogs.h"

#include <climits>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/p11_client.h"
#include "manager/core/secret_wipe.h"
#include "manager/core/slot_mgr.h"
#include "manager/core/translated_format.h"
#include "manager/gui/busy_call.h"
#include "manager/gui/message_box.h"
#include "manager/gui/pin_messages.h"
#include "manager/gui/wx_lang.h"

namespace {

// Largest token name in UTF-8 bytes.
constexpr size_t kLabelWidth = 32;

bool Within(size_t len, unsigned long minLen, unsigned long maxLen)
{
    // The len > 0 test rejects an empty PIN even when minLen is 0. With limits 4 and 8, lengths 3
    // and 9 fail and 4 to 8 pass; when both limits are 0 every length fails.
    return len >= minLen && len <= maxLen && len > 0;
}

// The limits go to a %d format, so any value above INT_MAX is clamped instead of wrapping.
int AsInt(unsigned long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Points into the string's own buffer, so the string must outlive the call that uses the pointer.
CK_UTF8CHAR* Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(s.data()); }

}  // namespace

bool PinLengthFits(const wxString& pin, unsigned long minLen, unsigned long maxLen)
{
    // Counts characters of the wxString, while the button handlers check UTF-8 bytes. A PIN such
    // as "ää11" is 4 characters but 6 bytes, so with a maximum of 5 the button enables yet the
    // handler returns without acting.
    return Within(pin.length(), minLen, maxLen);
}

bool PinChangeFits(const wxString& current, const wxString& newPin, const wxString& confirm, unsigned long minLen,
                   unsigned long maxLen)
{
    // The confirmation only has to match the new PIN exactly, and the current PIN must fit the
    // same limits.
    return PinLengthFits(current, minLen, maxLen) && PinLengthFits(newPin, minLen, maxLen) && confirm == newPin;
}

bool TokenNameFits(const wxString& name, bool trimLeading)
{
    wxString trimmed = name;
    trimmed.Trim(true);
    if (trimLeading) trimmed.Trim(false);
    // The limit is in bytes: 16 two-byte characters make 32 and fit, while 17 make 34 and do not.
    const size_t bytes = trimmed.utf8_str().length();
    return bytes >= 1 && bytes <= kLabelWidth;
}

// ---------------------------------------------------------------- common

wxPinDialog::wxPinDialog(unsigned long slotId, wxWindow* parent, const char* resource)
    : m_pParent(parent), m_slotId(slotId)
{
    // OK and Cancel are found by their standard ids and stay null when the resource lacks them,
    // which is why later code tests them.
    wxXmlResource::Get()->LoadDialog(this, parent, resource);
    m_pOk = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    m_pCancel = dynamic_cast<wxButton*>(FindWindow(wxID_CANCEL));
}

// Null when the control is missing or is not a text control.
wxTextCtrl* wxPinDialog::Field(const char* name) { return dynamic_cast<wxTextCtrl*>(FindWindow(XRCID(name))); }

void wxPinDialog::PinLimits(unsigned long* minLen, unsigned long* maxLen) const
{
    *minLen = *maxLen = 0;
    // Both limits stay 0 when the slot is gone, which makes Within refuse every PIN.
    if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId)) {
        *minLen = slot->GetTokenRetLongInfo(5);
        *maxLen = slot->GetTokenRetLongInfo(4);
    }
}

// Only the fields registered in m_fields are emptied, and null entries are skipped.
void wxPinDialog::EndModal(int retCode)
{
    // PINs never outlive the dialog's run in its fields.
    for (wxTextCtrl* field : m_fields)
        if (field != nullptr) field->Clear();
    wxDialog::EndModal(retCode);
}

CMgr_Slot* wxPinDialog::SlotForAction(unsigned long failId, const char* failText)
{
    // Every failing branch ends the dialog with 0 before showing a message, parented to the
    // dialog's parent, so the caller gets nullptr and must simply return.
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId);
    if (slot == nullptr || p11Func == nullptr) {
        EndModal(0);
        if (failText != nullptr) ShowMsg(m_pParent, failId, failText);
        return nullptr;
    }
    // A removed token always shows its message, whatever failText says.
    if (!slot->TokenPresent()) {
        EndModal(0);
        ShowMsg(m_pParent, 5020, "Token is removed!");
        return nullptr;
    }
    return slot;
}

void wxPinDialog::EnableButtons(bool ok, bool cancel)
{
    if (m_pOk != nullptr) m_pOk->Enable(ok);
    if (m_pCancel != nullptr) m_pCancel->Enable(cancel);
}

void wxPinDialog::SetLabelB(const char* name, const char* pattern)
{
    m_pNewLabel = dynamic_cast<wxStaticText*>(FindWindow(XRCID(name)));
    if (m_pNewLabel == nullptr) return;
    unsigned long minLen = 0, maxLen = 0;
    PinLimits(&minLen, &maxLen);
    // The control's name doubles as the translation key for the pattern. With limits 4 and 8 the
    // English pattern yields "Input new user PIN(4 to 8 characters):".
    m_pNewLabel->SetLabel(Utf8ToWx(mgr::FormatTranslated(name, pattern, AsInt(minLen), AsInt(maxLen))));
}

// ---------------------------------------------------------------- log in

wxBEGIN_EVENT_TABLE(wxLoginDlg, wxPinDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_USERPIN"), wxLoginDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxLoginDlg::OnButtonLogin)
wxEND_EVENT_TABLE()

wxLoginDlg::wxLoginDlg(unsigned long slotId, wxWindow* parent) : wxPinDialog(slotId, parent, "ID_DIALOG_LOGIN")
{
    // The title is set first and wx_ml_loadDlgStr then translates the loaded controls.
    SetTitle(__(10140, "Token Login"));
    wx_ml_loadDlgStr(this);
    // Registering the field in slot 0 makes EndModal empty it.
    m_pPin = m_fields[0] = Field("ID_TEXTCTRL_USERPIN");
    if (m_pOk != nullptr) m_pOk->Disable();
}

void wxLoginDlg::OnTextUpdate(wxCommandEvent&)
{
    if (m_pOk == nullptr || m_pPin == nullptr) return;
    // Making OK the default lets Enter press it once it is enabled.
    m_pOk->SetDefault();
    unsigned long minLen = 0, maxLen = 0;
    PinLimits(&minLen, &maxLen);
    // The limits are read again on every keystroke.
    m_pOk->Enable(PinLengthFits(m_pPin->GetValue(), minLen, maxLen));
}

void wxLoginDlg::OnButtonLogin(wxCommandEvent&)
{
    if (m_pPin == nullptr) return;
    mgr::SecretString pin(WxToUtf8(m_pPin->GetValue()));
    unsigned long minLen = 0, maxLen = 0;
    PinLimits(&minLen, &maxLen);
    // Checked again in bytes, because the enabling rule counted characters.
    if (!Within(pin.Text().size(), minLen, maxLen)) return;
    // Both buttons stay off during the module call so a second click cannot start another login.
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForAction();
    // SlotForAction has already ended the dialog.
    if (slot == nullptr) return;
    // LoginUser wipes the bytes it is given.
    const CK_RV rv = WhileBusy([&] { return slot->LoginUser(Bytes(pin.Text()), pin.Text().size()); });
    // A user who is already logged in counts as success; the token information is refreshed before
    // the dialog closes.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        slot->RefreshTokenInfo();
        EndModal(1);
        return;
    }
    // On a refused PIN the message is shown, the field is emptied for another try and both buttons
    // come back.
    ViewErrorUsrPinMsg(rv, p11Func, m_slotId, this);
    m_pOk->Enable();
    m_pPin->Clear();
    m_pCancel->Enable();
}

// ---------------------------------------------------------------- PIN changes

wxBEGIN_EVENT_TABLE(wxPinChangeDialog, wxPinDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxPinChangeDialog::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxPinChangeDialog::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxPinChangeDialog::OnTextUpdate)
wxEND_EVENT_TABLE()

wxPinChangeDialog::wxPinChangeDialog(unsigned long slotId, wxWindow* parent, const char* resource)
    : wxPinDialog(slotId, parent, resource)
{
}

void wxPinChangeDialog::OnTextUpdate(wxCommandEvent&)
{
    // All three fields must exist before OK can be enabled.
    if (m_pOk == nullptr || m_pPin == nullptr || m_pNewPin == nullptr || m_pConfirmPin == nullptr) return;
    m_pOk->SetDefault();
    unsigned long minLen = 0, maxLen = 0;
    PinLimits(&minLen, &maxLen);
    m_pOk->Enable(PinChangeFits(m_pPin->GetValue(), m_pNewPin->GetValue(), m_pConfirmPin->GetValue(), minLen, maxLen));
}

bool wxPinChangeDialog::ReadPins(std::string* current, std::string* newPin)
{
    if (m_pPin == nullptr || m_pNewPin == nullptr || m_pConfirmPin == nullptr) return false;
    *current = WxToUtf8(m_pPin->GetValue());
    *newPin = WxToUtf8(m_pNewPin->GetValue());
    unsigned long minLen = 0, maxLen = 0;
    PinLimits(&minLen, &maxLen);
    // The outputs are filled even when this returns false. The byte checks repeat the length rules
    // and the confirmation is compared as typed.
    return Within(current->size(), minLen, maxLen) && Within(newPin->size(), minLen, maxLen) &&
           m_pConfirmPin->GetValue() == m_pNewPin->GetValue();
}

void wxPinChangeDialog::FindPinFields()
{
    // Slots 0 to 2 make EndModal empty all three fields.
    m_pPin = m_fields[0] = Field("ID_TEXTCTRL_PIN");
    m_pNewPin = m_fields[1] = Field("ID_TEXTCTRL_NEWPIN");
    m_pConfirmPin = m_fields[2] = Field("ID_TEXTCTRL_CONFIRMPIN");
}

void wxPinChangeDialog::Finish(const mgr::PinOutcome& outcome, CK_USER_TYPE who, unsigned long failId,
                               const char* failText)
{
    if (outcome.Ok()) {
        EndModal(1);
        return;
    }
    // Only a refused login keeps the dialog open with the first field emptied, and the message
    // chosen depends on whether a user or SO PIN was tried.
    if (outcome.failed == mgr::PinStep::Login) {
        if (who == CKU_USER)
            ViewErrorUsrPinMsg(outcome.rv, p11Func, m_slotId, this);
        else
            ViewErrorSOPinMsg(outcome.rv, p11Func, m_slotId, this);
        m_pOk->Enable();
        m_pPin->Clear();
        m_pCancel->Enable();
        return;
    }
    // With failId 0 the failure stays silent and both buttons simply return.
    if (failId != 0) ShowMsg(this, failId, failText);
    EnableButtons(true, true);
}

// Change user PIN.
wxBEGIN_EVENT_TABLE(wxChangeUserPinDlg, wxPinChangeDialog)
    EVT_BUTTON(wxID_OK, wxChangeUserPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeUserPinDlg::wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent)
    : wxPinChangeDialog(slotId, parent, "ID_DIALOG_CHANGEUSERPIN")
{
    SetTitle(__(10141, "Change User PIN"));
    wx_ml_loadDlgStr(this);
    FindPinFields();
    SetLabelB("wxID_CHUP_NEW_STATIC", "Input new user PIN(%d to %d characters):");
    if (m_pOk != nullptr) m_pOk->Disable();
}

void wxChangeUserPinDlg::OnButtonChange(wxCommandEvent&)
{
    mgr::SecretString current, newPin;
    if (!ReadPins(&current.Text(), &newPin.Text())) return;
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForAction();
    if (slot == nullptr) return;
    const mgr::PinOutcome outcome =
        WhileBusy([&] { return mgr::ChangePin(p11Func, *slot, CKU_USER, current.Text(), newPin.Text()); });
    // Passing 0 makes every failure after the login step silent for the user PIN change.
    Finish(outcome, CKU_USER, 0, nullptr);
}

// Change SO PIN.
wxBEGIN_EVENT_TABLE(wxChangeSOPinDlg, wxPinChangeDialog)
    EVT_BUTTON(wxID_OK, wxChangeSOPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeSOPinDlg::wxChangeSOPinDlg(unsigned long slotId, wxWindow* parent)
    : wxPinChangeDialog(slotId, parent, "ID_DIALOG_CHANGESOPIN")
{
    SetTitle(__(10143, "Change Secure Officer PIN"));
    wx_ml_loadDlgStr(this);
    FindPinFields();
    SetLabelB("wxID_CHSP_NEW_STATIC", "Input new SO PIN(%d to %d characters):");
    if (m_pOk != nullptr) m_pOk->Disable();
}

void wxChangeSOPinDlg::OnButtonChange(wxCommandEvent&)
{
    static const char kFailed[] = "Change SO PIN failed!";
    mgr::SecretString current, newPin;
    if (!ReadPins(&current.Text(), &newPin.Text())) return;
    EnableButtons(false, false);
    // The same message is used if the slot cannot be used and if the change fails after logging
    // in.
    CMgr_Slot* slot = SlotForAction(833, kFailed);
    if (slot == nullptr) return;
    // Set before the module call, so it is true whether or not the change succeeds.
    m_loggedOut = true;
    const mgr::PinOutcome outcome =
        WhileBusy([&] { return mgr::ChangePin(p11Func, *slot, CKU_SO, current.Text(), newPin.Text()); });
    Finish(outcome, CKU_SO, 833, kFailed);
}

// Unlock: a new user PIN set by the security officer.
wxBEGIN_EVENT_TABLE(wxUnlockTokenDlg, wxPinChangeDialog)
    EVT_BUTTON(wxID_OK, wxUnlockTokenDlg::OnButtonUnlockToken)
wxEND_EVENT_TABLE()

wxUnlockTokenDlg::wxUnlockTokenDlg(unsigned long slotId, wxWindow* parent)
    : wxPinChangeDialog(slotId, parent, "ID_DIALOG_UNLOCKTOKEN")
{
    SetTitle(__(10144, "Unlock Token"));
    wx_ml_loadDlgStr(this);
    FindPinFields();
    SetLabelB("wxID_UNLOCK_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):");
    if (m_pOk != nullptr) m_pOk->Disable();
}

void wxUnlockTokenDlg::OnButtonUnlockToken(wxCommandEvent&)
{
    mgr::SecretString soPin, newPin;
    if (!ReadPins(&soPin.Text(), &newPin.Text())) return;
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForAction();
    if (slot == nullptr) return;
    // Set before the call, so it stays true on failure too.
    m_loggedOut = true;
    const mgr::PinOutcome outcome =
        WhileBusy([&] { return mgr::UnlockUserPin(p11Func, *slot, soPin.Text(), newPin.Text()); });
    // A new PIN the module refuses shows no message.
    Finish(outcome, CKU_SO, outcome.failed == mgr::PinStep::Session ? 843 : 0, "Unblock token failed!");
}

// ---------------------------------------------------------------- initialise

wxBEGIN_EVENT_TABLE(wxInitTokenDlg, wxPinChangeDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxInitTokenDlg::OnInitTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxInitTokenDlg::OnInitTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxInitTokenDlg::OnInitTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxInitTokenDlg::OnInitTextUpdate)
    EVT_BUTTON(wxID_OK, wxInitTokenDlg::OnButtonInit)
wxEND_EVENT_TABLE()

wxInitTokenDlg::wxInitTokenDlg(unsigned long slotId, wxWindow* parent)
    : wxPinChangeDialog(slotId, parent, "ID_DIALOG_INITTOKEN")
{
    SetTitle(__(10145, "Initialize Token"));
    wx_ml_loadDlgStr(this);
    FindPinFields();
    m_pTokenName = Field("ID_TEXTCTRL_TOKENNAME");
    SetLabelB("wxID_INIT_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):");
    if (m_pOk != nullptr) m_pOk->Disable();
    // The name field starts with the token's current label when the slot is known.
    if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotId))
        if (m_pTokenName != nullptr) m_pTokenName->SetValue(Utf8ToWx(slot->TokenLabel()));
}

void wxInitTokenDlg::OnInitTextUpdate(wxCommandEvent& event)
{
    // The PIN rules run first; the name check can only disable OK again, so OK needs both the PINs
    // and the name to fit.
    OnTextUpdate(event);
    if (m_pOk == nullptr || m_pTokenName == nullptr || !m_pOk->IsEnabled()) return;
    m_pOk->Enable(TokenNameFits(m_pTokenName->GetValue()));
}

void wxInitTokenDlg::OnButtonInit(wxCommandEvent&)
{
    if (m_pTokenName == nullptr) return;
    wxString name = m_pTokenName->GetValue();
    // Both ends are trimmed, matching TokenNameFits' default.
    name.Trim(true).Trim(false);
    const std::string nameBytes = WxToUtf8(name);
    // Only 1 to 32 bytes proceed; the bytes sent are the trimmed name.
    if (nameBytes.empty() || nameBytes.size() > kLabelWidth) return;
    mgr::SecretString soPin, newPin;
    if (!ReadPins(&soPin.Text(), &newPin.Text())) return;
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForAction();
    if (slot == nullptr) return;

    m_loggedOut = true;
    // Initialising erases the card: the longest wait of all.
    const mgr::PinOutcome outcome =
        WhileBusy([&] { return mgr::InitializeToken(p11Func, *slot, soPin.Text(), newPin.Text(), nameBytes); });
    if (outcome.Ok()) {
        EndModal(1);
        return;
    }
    // Failing to initialise or to log in both point to the SO PIN; every other step gets the
    // general message.
    if (outcome.failed == mgr::PinStep::InitToken || outcome.failed == mgr::PinStep::Login)
        ViewErrorSOPinMsg(outcome.rv, p11Func, m_slotId, this);
    else
        ShowMsg(this, 854, "Initialize token failed!");
    // OK stays off until the user edits the fields.
    m_pOk->Disable();
    // A refused SO PIN is typed again; a token left without a session starts over.
    if (outcome.failed == mgr::PinStep::InitToken) m_pPin->Clear();
    if (outcome.failed == mgr::PinStep::Session) {
        m_pPin->Clear();
        m_pNewPin->Clear();
        m_pConfirmPin->Clear();
    }
    // Cancel always comes back, so the user can leave after any failure.
    m_pCancel->Enable();
}
