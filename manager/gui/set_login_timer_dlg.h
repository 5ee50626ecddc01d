// The idle log-out setting of one token, in seconds (the module counts
// milliseconds; 0 is no time-out). OK always ends the dialog with 1.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxSlider;

class wxSetLoginTimerDlg : public wxDialog {
public:
    wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent);

    wxWindow* m_pParent;
    unsigned long m_slotId;
    wxSlider* m_pSlider = nullptr;
    wxCheckBox* m_pCheck = nullptr;
    int m_timeout = 0;  // seconds, as last read from the token

private:
    // The token's time-out in milliseconds; false when it cannot be read.
    bool ReadTimeout(unsigned long* ms) const;
    void EnableOk(bool on);
    void OnSpinCtrlText(wxCommandEvent& event);
    void OnChoiceButtons(wxCommandEvent& event);
    void OnButtonSet(wxCommandEvent& event);

    wxDECLARE_EVENT_TABLE();
};
