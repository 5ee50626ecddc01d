// The right pane for a recognised token: its information and the buttons of
// the token operations, which the main frame's Operation menu forwards to.
#pragma once

#include <wx/event.h>
#include <wx/panel.h>

class wxTokenInfoPanel : public wxPanel {
public:
    explicit wxTokenInfoPanel(wxWindow* parent);

    // Sets the translated texts of the panel; always true.
    bool AddListCtrlHeader();

    void OnButtonLogin(wxCommandEvent& event);
    void OnButtonChangeUserPin(wxCommandEvent& event);
    void OnButtonChangeTokenName(wxCommandEvent& event);
    void OnButtonChangeSOPin(wxCommandEvent& event);
    void OnButtonUnlockToken(wxCommandEvent& event);
    void OnButtonInitToken(wxCommandEvent& event);
};
