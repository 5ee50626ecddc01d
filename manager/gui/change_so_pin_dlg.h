// The security officer's PIN change. Until its layout is built the dialog ends
// at once with cancel, so its callers take their cancel path.
#pragma once

#include <wx/dialog.h>

class wxChangeSOPinDlg : public wxDialog {
public:
    wxChangeSOPinDlg(unsigned long slotId, wxWindow* parent);
    int ShowModal() override { return wxID_CANCEL; }

    // The dialog ended the user's log-in on the way.
    bool m_loggedOut = false;

private:
    unsigned long m_slotId;
};
