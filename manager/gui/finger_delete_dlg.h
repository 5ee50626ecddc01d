// Deletes one enrolled fingerprint, chosen among the enrolled ids. The token
// refuses to delete its last one; a refused deletion leaves the dialog open.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "manager/core/aux_list.h"

class wxComboBox;
class wxStaticText;

class wxFingerDelete : public wxDialog {
public:
    wxFingerDelete(unsigned long slotId, wxWindow* parent);

    wxStaticText* m_pText1 = nullptr;
    wxStaticText* m_pText2 = nullptr;
    wxStaticText* m_pText3 = nullptr;
    wxComboBox* m_pFingerIds = nullptr;

private:
    void getFingers();
    void OnButtonOK(wxCommandEvent& event);
    void OnButtonCancel(wxCommandEvent& event);
    void OnComboTextChanged(wxCommandEvent& event);

    unsigned long m_slotId;
    mgr::AUX_FUNC_LIST* m_pAuxFuncList;
    std::vector<unsigned> m_enrolled;
    wxDECLARE_EVENT_TABLE();
};
