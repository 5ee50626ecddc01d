// The right pane for a token's data management item: its certificates.
#pragma once

#include <wx/panel.h>

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);
    bool AddListCtrlHeader();
};
