// The right panes for the root (the list of all slots) and for an empty slot.
#pragma once

#include <wx/panel.h>

class wxSlotsInfoPanel : public wxPanel {
public:
    wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlot);
    bool AddListCtrlHeader();
    void FillListContent(int hideEmptySlot);
};

class wxSlotInfoPanel : public wxPanel {
public:
    explicit wxSlotInfoPanel(wxWindow* parent);
    bool AddListCtrlHeader();
};
