// The fingerprint manager: verify, enrol, delete and erase fingerprints.
// Until its layout is built the dialog ends at once with cancel.
#pragma once

#include <wx/dialog.h>

class wxFingerMgrDlg : public wxDialog {
public:
    wxFingerMgrDlg(unsigned long slotId, wxWindow* parent);
    int ShowModal() override { return wxID_CANCEL; }

private:
    unsigned long m_slotId;
};
