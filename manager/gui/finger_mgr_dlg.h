// The fingerprint manager: verify, enrol, delete and erase fingerprints of a
// Fingrel token. Verify, Delete and Format stay off until the token has an
// enrolled finger. Its result means nothing to the caller.
#pragma once

#include <wx/dialog.h>

#include "manager/core/aux_list.h"

class wxButton;

class wxFingerMgrDlg : public wxDialog {
public:
    wxFingerMgrDlg(unsigned long slotId, wxWindow* parent);

    wxButton* m_pVerify = nullptr;
    wxButton* m_pRegister = nullptr;
    wxButton* m_pDelete = nullptr;
    wxButton* m_pFormat = nullptr;
    wxButton* m_pOk = nullptr;

private:
    void FitHandPicture();
    void EnableEnrolledButtons(bool on);
    void OnButtonVerifyFinger(wxCommandEvent& event);
    void OnButtonRegFinger(wxCommandEvent& event);
    void OnButtonDelFigner(wxCommandEvent& event);
    void OnButtonFormatFinger(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);

    unsigned long m_slotId;
    bool m_enrolled = false;
    wxWindow* m_pParent;
    mgr::AUX_FUNC_LIST* m_pAuxFuncList;
    wxDECLARE_EVENT_TABLE();
};
