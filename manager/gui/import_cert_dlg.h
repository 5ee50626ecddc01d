// The import dialog behind the data panel's Import button: a file chosen
// with "...", a password for PKCS#12 files, the import run on the slot's
// session and its result code turned into a message. Ends with 1 when
// something was imported, 0 when it cannot work on the slot or the token
// ran out of space, the toolkit's cancel on Cancel.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "manager/core/import/import_types.h"

class wxButton;
class wxTextCtrl;

class wxImportCertDlg : public wxDialog {
public:
    wxImportCertDlg(unsigned long slotId, wxWindow* parent, const mgr::vvCertValue& certValues);
    // The password never outlives the dialog's run in its field.
    void EndModal(int retCode) override;

private:
    void OnButtonSelPath(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);
    // Shows or hides the password controls for the file's kind; false for
    // an extension no import takes.
    bool ShowPasswordFor(const std::string& path);

    unsigned long m_slotId;
    mgr::vvCertValue m_certValues;
    wxButton* m_pBtnSelPath = nullptr;
    wxTextCtrl* m_pPath = nullptr;
    wxTextCtrl* m_pPassword = nullptr;
    wxButton* m_pBtnOk = nullptr;
    wxString m_path;

    wxDECLARE_EVENT_TABLE();
};
