// Fingerprint enrolment and verification. Until its layout is built the dialog
// ends at once with cancel, so its callers take their cancel path.
#pragma once

#include <wx/dialog.h>

class wxFingerRegAndVerify : public wxDialog {
public:
    wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode);
    int ShowModal() override { return wxID_CANCEL; }

private:
    unsigned long m_slotId;
    int m_mode;
};
