// The left pane of the main window: one root, one item per slot and a data
// management child under each recognised token. It owns the four right-hand
// panels, swaps them in the splitter as the selection changes, follows the
// monitor's slot events and offers the token operations as a pop-up menu.
#pragma once

#include <string>

#include <wx/menu.h>
#include <wx/treectrl.h>

class wxTokenInfoPanel;
class wxDataMgrPanel;
class wxSlotInfoPanel;
class wxSlotsInfoPanel;

// Item types of the tree.
enum : int {
    kItemToken = 1,         // a slot whose token was recognised
    kItemDataMgr = 2,       // the data management child of a token
    kItemEmptySlot = 3,     // a slot without token
    kItemUnrecognised = 5,  // a slot whose token was not recognised
};

// Image list indexes.
enum : int {
    kImageSlot = 0,
    kImageCard = 1,
    kImageCert = 2,
};

class wxItemData : public wxTreeItemData {
public:
    wxItemData() = default;
    wxItemData(unsigned long slotID, int itemType, bool loggedIn)
        : m_slotID(slotID), m_itemType(itemType), m_bLoggedIn(loggedIn)
    {
    }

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
    // The item text of a slot; returns whether a token is present.
    bool MakeTokenName(unsigned long slotID, std::string& name, bool& recognised, bool& present);
    // The root's first child for that slot; the root when there is none.
    wxTreeItemId GetItemIdBySlotId(unsigned long slotID);
    // Gives the slot's item a data management child with this mark.
    void ModifyDataItem(unsigned long slotID, bool loggedIn);
    // Sets the pop-up's items for a right click on `item`; false when that
    // item gets no pop-up.
    bool PreparePopupMenu(const wxTreeItemId& item);

    wxTokenInfoPanel* m_pTokenInfoPanel = nullptr;
    wxDataMgrPanel* m_pDataMgrPanel = nullptr;
    wxSlotInfoPanel* m_pSlotInfoPanel = nullptr;
    wxSlotsInfoPanel* m_pSlotsInfoPanel = nullptr;
    wxTreeItemId m_rootItem;
    unsigned long m_selSlotID = 0;
    wxWindow* m_pParent = nullptr;
    int m_hideEmptySlot = 0;
    wxMenu m_popupMenu;

private:
    void OnSelChanged(wxTreeEvent& event);
    void OnSlotEvent(wxCommandEvent& event);
    void OnItemRightClick(wxTreeEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);
    void OnMenuUnlock(wxCommandEvent& event);
    void OnMenuChangeSOPIN(wxCommandEvent& event);

    // Puts `panel` into the splitter's right pane, hiding the one it replaces.
    void ShowInRightPane(wxWindow* panel);

    wxDECLARE_EVENT_TABLE();
};

// The one tree; panels and dialogs reach it through this.
extern wxSlotTree* g_SlotsTree;
