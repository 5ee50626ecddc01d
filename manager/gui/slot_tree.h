// The left pane of the main window: the slot list as a tree. For now it
// holds its root "Slot list" only; it already owns the four right-hand
// panels and swaps them in the splitter.
#pragma once

#include <wx/treectrl.h>

class wxTokenInfoPanel;
class wxDataMgrPanel;
class wxSlotInfoPanel;
class wxSlotsInfoPanel;

// Item types of the tree.
enum : int {
    kItemToken = 1,           // a slot whose token was recognised
    kItemDataMgr = 2,         // the data management child of a token
    kItemEmptySlot = 3,       // a slot without token
    kItemUnrecognised = 5,    // a slot whose token was not recognised
};

class wxItemData : public wxTreeItemData {
public:
    unsigned long m_slotID = 0;
    int m_itemType = 0;
    bool m_bLoggedIn = false;
};

class wxSlotTree : public wxTreeCtrl {
public:
    wxSlotTree(wxWindow* parent, wxWindowID id, int hideEmptySlot);
    ~wxSlotTree() override;

    // Rebuilds the tree for the hide mode; always true.
    bool ShowTreeContent(int hideEmptySlot);
    // Shows the list of all slots in the right pane.
    void ShowSlotsInfo(int hideEmptySlot);

    wxTokenInfoPanel* m_pTokenInfoPanel = nullptr;
    wxDataMgrPanel* m_pDataMgrPanel = nullptr;
    wxSlotInfoPanel* m_pSlotInfoPanel = nullptr;
    wxSlotsInfoPanel* m_pSlotsInfoPanel = nullptr;
    wxTreeItemId m_rootItem;
    unsigned long m_selSlotID = 0;
    wxWindow* m_pParent = nullptr;
    int m_hideEmptySlot = 0;

private:
    // Puts `panel` into the splitter's right pane, hiding the one it replaces.
    void ShowInRightPane(wxWindow* panel);
};

// The one tree; panels and dialogs reach it through this.
extern wxSlotTree* g_SlotsTree;
