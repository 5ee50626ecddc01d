// The log-in timer dialog.
#include "manager/gui/set_login_timer_dlg.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/slider.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/aux_list.h"
#include "manager/core/p11_client.h"
#include "manager/gui/message_box.h"
#include "manager/gui/wx_lang.h"

namespace {

// The slider's upper bound, 36000 seconds, which is ten hours.
constexpr int kMaxSeconds = 36000;

}  // namespace

wxBEGIN_EVENT_TABLE(wxSetLoginTimerDlg, wxDialog)
    EVT_SLIDER(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_CHECKBOX(XRCID("ID_CHECKBOX_SET_TIMEOUT"), wxSetLoginTimerDlg::OnChoiceButtons)
    EVT_BUTTON(wxID_OK, wxSetLoginTimerDlg::OnButtonSet)
wxEND_EVENT_TABLE()

wxSetLoginTimerDlg::wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent) : m_pParent(parent), m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SETLOGINTIMER");
    SetTitle(__(10139, "Set Login Timer"));
    wx_ml_loadDlgStr(this);
    m_pSlider = dynamic_cast<wxSlider*>(FindWindow(XRCID("ID_SPINCTRL_LOGIN_TIMER")));
    m_pCheck = dynamic_cast<wxCheckBox*>(FindWindow(XRCID("ID_CHECKBOX_SET_TIMEOUT")));
    // The slider never shows 0; "no time-out" is expressed by clearing the check box.
    if (m_pSlider != nullptr) m_pSlider->SetRange(1, kMaxSeconds);
    unsigned long ms = 0;
    // For example, 90500 ms gives 90 s by integer division, and 50000000 ms gives 50000 s, clamped
    // to 36000. If the read fails, m_timeout stays 0 and the controls are left as the layout made
    // them.
    if (m_pSlider != nullptr && m_pCheck != nullptr && ReadTimeout(&ms)) {
        m_timeout = static_cast<int>(ms / 1000 > kMaxSeconds ? kMaxSeconds : ms / 1000);
        m_pCheck->SetValue(ms != 0);
        m_pSlider->Enable(ms != 0);
        if (ms != 0) m_pSlider->SetValue(m_timeout);
    }
    // OK stays off until something differs from what the token holds.
    EnableOk(false);
}

bool wxSetLoginTimerDlg::ReadTimeout(unsigned long* ms) const
{
    auto get = mgr::AuxEntryOf<mgr::E_GetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxGetTokenTimeout);
    CK_ULONG value = 0;
    if (get == nullptr || get(m_slotId, &value) != CKR_OK) return false;
    *ms = value;
    return true;
}

void wxSetLoginTimerDlg::EnableOk(bool on)
{
    if (wxWindow* ok = FindWindow(wxID_OK)) ok->Enable(on);
}

void wxSetLoginTimerDlg::OnSpinCtrlText(wxCommandEvent&)
{
    if (auto* ok = dynamic_cast<wxButton*>(FindWindow(wxID_OK))) ok->SetDefault();
    const int v = m_pSlider->GetValue();
    // OK is enabled only for a slider value that differs from the last one read.
    EnableOk(v >= 1 && v <= kMaxSeconds && v != m_timeout);
}

void wxSetLoginTimerDlg::OnChoiceButtons(wxCommandEvent&)
{
    if (!m_pCheck->GetValue()) {
        m_pSlider->Disable();
        // Clearing the box is a change only when the token currently has a time-out to remove.
        EnableOk(m_timeout != 0);
        return;
    }
    unsigned long ms = 0;
    // When the token cannot be read, the slider stays disabled even though the box is now ticked.
    if (!ReadTimeout(&ms)) return;
    m_pSlider->Enable();
    m_timeout = static_cast<int>(ms / 1000 > kMaxSeconds ? kMaxSeconds : ms / 1000);
    if (m_timeout != 0) {
        m_pSlider->SetValue(m_timeout);
        EnableOk(false);
    } else {
        // The token has no time-out, so any slider value is a change and OK is enabled at once.
        m_pSlider->SetValue(1);
        EnableOk(true);
    }
}

void wxSetLoginTimerDlg::OnButtonSet(wxCommandEvent&)
{
    // Seconds are turned into milliseconds (90 becomes 90000); an unticked box sends 0.
    const CK_ULONG ms = m_pCheck->GetValue() ? static_cast<CK_ULONG>(m_pSlider->GetValue()) * 1000 : 0;
    auto set = mgr::AuxEntryOf<mgr::E_SetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxSetTokenTimeout);
    // A failed set shows a message, but the dialog still ends with 1.
    if (set == nullptr || set(m_slotId, ms) != CKR_OK) ShowMsg(this, 5037, "Set login timeout error!");
    EndModal(1);
}
