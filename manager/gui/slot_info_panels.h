// The right panes for the root (the list of all slots) and for an empty slot.
// Both show what the slot registry already holds and never call the module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <wx/panel.h>

class wxListCtrl;
class wxStaticText;

namespace mgr::gui {

using FlagNameList = std::vector<std::pair<unsigned long, const char*>>;
// "[0x%08X]" of the low 32 bits, then the names of the set flags in list
// order, the first after a blank and the others after " | ".
std::string FlagsText(unsigned long flags, const FlagNameList& names);

}  // namespace mgr::gui

class wxSlotsInfoPanel : public wxPanel {
public:
    wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlot);
    // Sets the translated texts and headings; always true.
    bool AddListCtrlHeader();
    // One row per slot in slot id order; any non-zero flag leaves out slots
    // without a token. Always true.
    bool FillListContent(int hideEmptySlot);

    wxWindow* m_pParent = nullptr;
    wxListCtrl* m_pSlotsList = nullptr;
    wxStaticText* m_pSlotsStatic = nullptr;
};

class wxSlotInfoPanel : public wxPanel {
public:
    explicit wxSlotInfoPanel(wxWindow* parent);
    // Sets the translated texts and headings; always true.
    bool AddListCtrlHeader();
    // Shows that slot; false, with the list unchanged, for an unknown slot.
    bool FillListContent(unsigned long slotID);
    static std::string ParseSlotFlags(unsigned long flags);

    wxWindow* m_pParent = nullptr;
    wxStaticText* m_pSlotStatic = nullptr;
    wxListCtrl* m_pSlotList = nullptr;
    unsigned long m_slotID = 0;
};
