// Renames the token of one slot: ends with 1 when the name was changed, 0
// when the token was removed, the toolkit's cancel on Cancel; a refused
// name leaves it open.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxStaticText;
class wxTextCtrl;

class wxChangeTokenNameDlg : public wxDialog {
public:
    wxChangeTokenNameDlg(unsigned long slotId, wxWindow* parent);

    wxWindow* m_pParent;
    wxButton* m_pOk = nullptr;
    wxTextCtrl* m_pName = nullptr;
    wxStaticText* m_pCurrent = nullptr;
    unsigned long m_slotId;

private:
    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

    wxDECLARE_EVENT_TABLE();
};
