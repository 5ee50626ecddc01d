// The dialogs that act on a token with a PIN: log in, change the user PIN,
// change the security officer's PIN, unblock the user PIN with the security
// officer's PIN, initialise the token. Each ends with 1 on success, 0 when
// it cannot work on the slot, the toolkit's cancel on Cancel; a refused
// module call leaves it open for another try. The PIN fields are emptied
// whenever a dialog ends.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>
#include <wx/dialog.h>

#include "manager/core/pin_operations.h"

class wxButton;
class wxStaticText;
class wxTextCtrl;
class CMgr_Slot;

// The enabling rules of the fields, in characters of the text as typed.
bool PinLengthFits(const wxString& pin, unsigned long minLen, unsigned long maxLen);
bool PinChangeFits(const wxString& current, const wxString& newPin, const wxString& confirm, unsigned long minLen,
                   unsigned long maxLen);
// A token name, trailing blanks removed (and leading ones too when asked),
// is 1 to 32 UTF-8 bytes.
bool TokenNameFits(const wxString& name, bool trimLeading = true);

// What the dialogs share: the slot, the OK and Cancel buttons, the fields
// emptied at the end.
class wxPinDialog : public wxDialog {
public:
    void EndModal(int retCode) override;

protected:
    wxPinDialog(unsigned long slotId, wxWindow* parent, const char* resource);
    wxTextCtrl* Field(const char* name);
    // The slot's PIN length limits, read afresh.
    void PinLimits(unsigned long* minLen, unsigned long* maxLen) const;
    // The slot ready for module calls, else the dialog ended (0) with the
    // removed-token message where it applies; `failText` is shown in the
    // silent cases when given.
    CMgr_Slot* SlotForAction(unsigned long failId = 0, const char* failText = nullptr);
    void EnableButtons(bool ok, bool cancel);
    void SetLabelB(const char* name, const char* pattern);

    wxWindow* m_pParent;
    unsigned long m_slotId;
    wxButton* m_pOk = nullptr;
    wxButton* m_pCancel = nullptr;
    wxTextCtrl* m_fields[4] = {};  // cleared when the dialog ends
    wxStaticText* m_pNewLabel = nullptr;
};

class wxLoginDlg : public wxPinDialog {
public:
    wxLoginDlg(unsigned long slotId, wxWindow* parent);

    wxTextCtrl* m_pPin = nullptr;

private:
    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonLogin(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};

// The three dialogs of a current PIN, a new PIN and its confirmation.
class wxPinChangeDialog : public wxPinDialog {
public:
    wxTextCtrl* m_pPin = nullptr;
    wxTextCtrl* m_pNewPin = nullptr;
    wxTextCtrl* m_pConfirmPin = nullptr;
    bool m_loggedOut = false;

protected:
    wxPinChangeDialog(unsigned long slotId, wxWindow* parent, const char* resource);
    void OnTextUpdate(wxCommandEvent& event);
    // The fields as UTF-8, checked again in bytes; false: nothing to send.
    bool ReadPins(std::string* current, std::string* newPin);
    void FindPinFields();
    // A refused PIN shows its message and lets the user type it again; any
    // other failure shows failId's message (none when 0) and gives both
    // buttons back. Success ends the dialog with 1.
    void Finish(const mgr::PinOutcome& outcome, CK_USER_TYPE who, unsigned long failId, const char* failText);
    wxDECLARE_EVENT_TABLE();
};

class wxChangeUserPinDlg : public wxPinChangeDialog {
public:
    wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent);

private:
    void OnButtonChange(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};

class wxChangeSOPinDlg : public wxPinChangeDialog {
public:
    wxChangeSOPinDlg(unsigned long slotId, wxWindow* parent);

private:
    void OnButtonChange(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};

class wxUnlockTokenDlg : public wxPinChangeDialog {
public:
    wxUnlockTokenDlg(unsigned long slotId, wxWindow* parent);

private:
    void OnButtonUnlockToken(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};

class wxInitTokenDlg : public wxPinChangeDialog {
public:
    wxInitTokenDlg(unsigned long slotId, wxWindow* parent);

    wxTextCtrl* m_pTokenName = nullptr;

private:
    void OnInitTextUpdate(wxCommandEvent& event);
    void OnButtonInit(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};
