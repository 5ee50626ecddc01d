// The idle log-out setting of one token. Until its layout is built the
// dialog ends at once with cancel.
#pragma once

#include <wx/dialog.h>

class wxSetLoginTimerDlg : public wxDialog {
public:
    wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent);
    int ShowModal() override { return wxID_CANCEL; }

private:
    unsigned long m_slotId;
};
