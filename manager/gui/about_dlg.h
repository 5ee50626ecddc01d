// The About box: the program's picture and version line.
#pragma once

#include <wx/dialog.h>

class wxAboutDlg : public wxDialog {
public:
    explicit wxAboutDlg(wxWindow* parent);

private:
    void OnButtonAbout(wxCommandEvent& event);

    wxDECLARE_EVENT_TABLE();
};
