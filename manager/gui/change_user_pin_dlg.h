// The user's PIN change. Until its layout is built the dialog ends at once
// with cancel, so its callers take their cancel path.
#pragma once

#include <wx/dialog.h>

class wxChangeUserPinDlg : public wxDialog {
public:
    wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent);
    int ShowModal() override { return wxID_CANCEL; }

private:
    unsigned long m_slotId;
};
