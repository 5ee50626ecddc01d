// The right pane for a token's data management item: its certificates.
#pragma once

#include <wx/panel.h>

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);
    bool AddListCtrlHeader();
    // Shows the token's objects of that slot; until the list is built, nothing.
    bool ShowDataContent(unsigned long slotID);
};
