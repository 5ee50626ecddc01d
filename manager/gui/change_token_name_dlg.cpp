// The token name dialog.
#include "manager/gui/change_token_name_dlg.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/busy_call.h"
#include "manager/gui/message_box.h"
#include "manager/gui/pin_dialogs.h"
#include "manager/gui/wx_lang.h"

// Edits re-check the name and OK tries the rename. Cancel has no handler here, so the toolkit's
// default ends the dialog with wxID_CANCEL.
wxBEGIN_EVENT_TABLE(wxChangeTokenNameDlg, wxDialog)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxChangeTokenNameDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeTokenNameDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeTokenNameDlg::wxChangeTokenNameDlg(unsigned long slotId, wxWindow* parent) : m_pParent(parent), m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CHANGETOKENNAME");
    SetTitle(__(10142, "Change Token Name"));
    wx_ml_loadDlgStr(this);
    // Controls are looked up by id in the loaded layout; any of them may be missing, hence the
    // null checks that follow.
    m_pOk = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    m_pName = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_TOKENNAME")));
    m_pCurrent = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_STATIC_TOKENNAME")));
    // OK starts disabled, and only OnTextUpdate turns it on.
    if (m_pOk != nullptr) m_pOk->Disable();
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotId);
    // With no slot or no text box, the fields are left as the layout made them.
    if (slot == nullptr || m_pName == nullptr) return;
    const wxString label = Utf8ToWx(slot->TokenLabel());
    if (m_pCurrent != nullptr) {
        wxString shown = label;
        shown.Replace("&", "&&");  // shown literally, never as a mnemonic
        m_pCurrent->SetLabel(shown);
    }
    m_pName->SetValue(label);
    // Selecting everything lets the first keystroke replace the old name.
    m_pName->SelectAll();
}

void wxChangeTokenNameDlg::OnTextUpdate(wxCommandEvent&)
{
    if (m_pOk == nullptr || m_pName == nullptr) return;
    m_pOk->SetDefault();
    // Re-evaluated on every edit, so OK stays off while the text does not fit.
    m_pOk->Enable(TokenNameFits(m_pName->GetValue(), false));
}

void wxChangeTokenNameDlg::OnButtonChange(wxCommandEvent&)
{
    // Both buttons are disabled while the rename runs, so a second click cannot start another one.
    // A refused name re-enables only Cancel, and OK returns with the next edit.
    wxWindow* cancel = FindWindow(wxID_CANCEL);
    wxString name = m_pName->GetValue();
    m_pOk->Disable();
    if (cancel != nullptr) cancel->Disable();
    // Trimming happens before the length check: "  Work " is measured as "Work", 4 bytes.
    name.Trim(true).Trim(false);
    const std::string bytes = WxToUtf8(name);
    // The limit counts UTF-8 bytes, not characters: eleven three-byte characters make 33 bytes and
    // are refused.
    if (bytes.empty() || bytes.size() > 32) {
        if (cancel != nullptr) cancel->Enable();
        return;
    }
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId);
    // A removed token ends the dialog with 0. A missing slot falls through to the failure box
    // below.
    if (slot != nullptr && !slot->TokenPresent()) {
        ShowMsg(this, 5020, "Token is removed!");
        EndModal(0);
        return;
    }
    // The slot pads the name to the module's 32-byte blank-padded field.
    if (slot == nullptr || WhileBusy([&] { return slot->SetTokenName(bytes.c_str()); }) != CKR_OK) {
        ShowMsg(this, 822, "Change Token name failed!");
        m_pOk->Enable();
        if (cancel != nullptr) cancel->Enable();
        return;
    }
    // The slot's token information is read again after a successful rename, before the dialog ends
    // with 1.
    slot->RefreshTokenInfo();
    EndModal(1);
}
