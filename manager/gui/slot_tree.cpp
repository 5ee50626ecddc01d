// The slot tree.
#include "manager/gui/slot_tree.h"

#include <cstring>

#include <wx/imaglist.h>
#include <wx/splitter.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/busy_call.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/menu_ids.h"
#include "manager/gui/slot_event.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "manager/resources/cert.xpm"
#include "manager/resources/incard.xpm"
#include "manager/resources/slot.xpm"

// Set by the first tree that builds its content or handles a selection, and cleared only by that
// tree's destructor.
wxSlotTree* g_SlotsTree = nullptr;

// Selection and right-click events are bound to id 1500, so only a tree created with that id
// receives them; slot events are taken from any id.
wxBEGIN_EVENT_TABLE(wxSlotTree, wxTreeCtrl)
    EVT_TREE_SEL_CHANGED(1500, wxSlotTree::OnSelChanged)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxSlotTree::OnSlotEvent)
    EVT_TREE_ITEM_RIGHT_CLICK(1500, wxSlotTree::OnItemRightClick)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxSlotTree::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxSlotTree::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxSlotTree::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxSlotTree::OnMenuInitToken)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCK"), wxSlotTree::OnMenuUnlock)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxSlotTree::OnMenuChangeSOPIN)
wxEND_EVENT_TABLE()

namespace {
// The image list's indices follow the order of the Add calls in the constructor: slot, card, then
// certificate.
constexpr int kIconSize = 16;

wxItemData* DataOf(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    // Gives null for an invalid item, an item without data, or data of another type.
    return item.IsOk() ? dynamic_cast<wxItemData*>(tree->GetItemData(item)) : nullptr;
}

// The data of an item, made when it has none; the generic tree keeps the
// object it was given, so changes are made in place.
wxItemData* EnsureDataOf(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    wxItemData* data = DataOf(tree, item);
    if (data == nullptr) {
        data = new wxItemData;
        tree->SetItemData(item, data);
    }
    return data;
}

int ItemTypeOf(bool recognised, bool present)
{
    // A recognised token implies a present one, because MakeTokenName sets recognised only when a
    // token is present.
    return recognised ? kItemToken : present ? kItemUnrecognised : kItemEmptySlot;
}

}  // namespace

// The four right-hand panels are created as children of the parent and hidden; ShowInRightPane
// later swaps one of them into the splitter.
wxSlotTree::wxSlotTree(wxWindow* parent, wxWindowID id, int hideEmptySlot)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxTR_HAS_BUTTONS | wxTR_NO_LINES, wxDefaultValidator,
                 "treeCtrl"),
      m_pParent(parent),
      m_hideEmptySlot(hideEmptySlot)
{
    m_pSlotsInfoPanel = new wxSlotsInfoPanel(parent, hideEmptySlot);
    m_pSlotsInfoPanel->Hide();
    m_pTokenInfoPanel = new wxTokenInfoPanel(parent);
    m_pTokenInfoPanel->Hide();
    m_pSlotInfoPanel = new wxSlotInfoPanel(parent);
    m_pSlotInfoPanel->Hide();
    m_pDataMgrPanel = new wxDataMgrPanel(parent);
    m_pDataMgrPanel->Hide();

    // The icons are added only when no image list exists yet; AssignImageList hands ownership to
    // the tree.
    if (GetImageList() == nullptr) {
        auto* images = new wxImageList(kIconSize, kIconSize, true);
        images->Add(wxBitmap(slot_xpm));
        images->Add(wxBitmap(incard_xpm));
        images->Add(wxBitmap(cert_xpm));
        AssignImageList(images);
    }
    ShowTreeContent(hideEmptySlot);

    // The pop-up's items are created once here; PreparePopupMenu sets which are enabled before
    // each display.
    for (const mgr::gui::MenuItemText& item : mgr::gui::kOperationItems) {
        // The pop-up keeps the spelling it always had.
        const char* text = std::strcmp(item.name, "ID_MENUITEM_INITTOKEN") == 0 ? "&Initalize Token" : item.text;
        m_popupMenu.Append(XRCID(item.name), __(item.textId, text));
    }
}

wxSlotTree::~wxSlotTree()
{
    // Clears the global only when it points at this tree, so another tree's registration survives.
    if (g_SlotsTree == this) g_SlotsTree = nullptr;
}

// Returns whether a token is present; for an unknown slot it also returns false, with an empty
// name. A present, recognised token appends its label in brackets, as in "Reader [abc]".
bool wxSlotTree::MakeTokenName(unsigned long slotID, std::string& name, bool& recognised, bool& present)
{
    recognised = present = false;
    name.clear();
    const CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return false;
    const SlotSnapshot snap = slot->Snapshot();
    name = snap.slotDescription;
    present = snap.tokenPresent;
    recognised = present && snap.tokenRecognized;
    if (!present)
        name += " " + WxToUtf8(__(10105, "<Card not found>"));
    else if (!recognised)
        name += " " + WxToUtf8(__(10106, "<Card not recognized>"));
    else
        name += " [" + snap.tokenLabel + "]";
    return present;
}

// Rebuilds the whole tree from the registry. Only the value 1 hides empty slots here, while the
// slots panel hides them for any non-zero value.
bool wxSlotTree::ShowTreeContent(int hideEmptySlot)
{
    m_hideEmptySlot = hideEmptySlot;
    DeleteAllItems();
    m_rootItem = AddRoot(__(10107, "Slot list"), kImageSlot);

    CMgr_SlotMgr& registry = GetMgr_SlotMgr();
    for (CK_SLOT_ID id : registry.SlotIds()) {
        CMgr_Slot* slot = registry.GetSlot(id);
        if (slot == nullptr) continue;
        std::string name;
        bool recognised = false, present = false;
        // The return value is not needed, because present and recognised carry the same answer.
        MakeTokenName(id, name, recognised, present);
        if (hideEmptySlot == 1 && !present) continue;
        const bool loggedIn = slot->IsLoginAsUser();
        const int image = present ? kImageCard : kImageSlot;
        const int type = ItemTypeOf(recognised, present);
        const wxTreeItemId item =
            AppendItem(m_rootItem, Utf8ToWx(name), image, image, new wxItemData(id, type, loggedIn));
        // Only recognised tokens get a "Data management" child.
        if (type == kItemToken)
            AppendItem(item, __(10108, "Data management"), kImageCert, kImageCert,
                       new wxItemData(id, kItemDataMgr, loggedIn));
    }

    Expand(m_rootItem);
    // Focus goes to the global tree, which is this tree only if no other tree registered first.
    if (g_SlotsTree == nullptr) g_SlotsTree = this;
    g_SlotsTree->SetFocus();
    return true;
}

void wxSlotTree::ShowSlotsInfo(int hideEmptySlot)
{
    m_hideEmptySlot = hideEmptySlot;
    m_pSlotsInfoPanel->FillListContent(hideEmptySlot);
    ShowInRightPane(m_pSlotsInfoPanel);
}

// Searches only the root's direct children. The root itself means "not found", and callers compare
// the result with GetRootItem.
wxTreeItemId wxSlotTree::GetItemIdBySlotId(unsigned long slotID)
{
    const wxTreeItemId root = GetRootItem();
    if (!root.IsOk()) return root;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(root, cookie); child.IsOk(); child = GetNextChild(root, cookie)) {
        const wxItemData* data = DataOf(this, child);
        if (data != nullptr && data->m_slotID == slotID) return child;
    }
    return root;
}

// Gives a token item a data-management child, or updates its first child in place. Unknown slots
// are ignored.
void wxSlotTree::ModifyDataItem(unsigned long slotID, bool loggedIn)
{
    const wxTreeItemId item = GetItemIdBySlotId(slotID);
    if (!item.IsOk() || item == GetRootItem()) return;
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = GetFirstChild(item, cookie);
    if (!child.IsOk()) {
        AppendItem(item, __(10108, "Data management"), kImageCert, kImageCert,
                   new wxItemData(slotID, kItemDataMgr, loggedIn));
        return;
    }
    wxItemData* data = EnsureDataOf(this, child);
    data->m_slotID = slotID;
    data->m_itemType = kItemDataMgr;
    data->m_bLoggedIn = loggedIn;
}

void wxSlotTree::ShowInRightPane(wxWindow* panel)
{
    auto* splitter = dynamic_cast<wxSplitterWindow*>(m_pParent);
    // Works only when the parent is a splitter that is currently split; otherwise the panel is
    // neither shown nor swapped.
    if (splitter == nullptr || !splitter->IsSplit()) return;
    wxWindow* current = splitter->GetWindow2();
    if (current == panel) {
        panel->Show();
        return;
    }
    panel->Show();
    // The new panel is shown before the replacement, and the old one is hidden after it, so the
    // splitter never holds a hidden pane.
    splitter->ReplaceWindow(current, panel);
    current->Hide();
}

void wxSlotTree::OnSelChanged(wxTreeEvent&)
{
    // A selection that arrives amid other work (another selection still being
    // shown, an import waiting on a box) is dropped.
    if (BusyWorkUnderWay()) return;
    wxBusyCursor busy;

    // Reset first, so a root or empty selection leaves no slot marked as selected for OnSlotEvent.
    m_selSlotID = 0;
    if (g_SlotsTree == nullptr) g_SlotsTree = this;
    const wxTreeItemId item = GetSelection();
    auto* splitter = dynamic_cast<wxSplitterWindow*>(m_pParent);
    // Needs a splitter that already has a second pane to replace.
    if (!item.IsOk() || splitter == nullptr || splitter->GetWindow2() == nullptr) return;

    if (item == GetRootItem()) {
        ShowSlotsInfo(m_hideEmptySlot);
        return;
    }
    const wxItemData* data = DataOf(this, item);
    if (data == nullptr) return;
    m_selSlotID = data->m_slotID;
    const unsigned long slotID = data->m_slotID;

    switch (data->m_itemType) {
        case kItemToken:
        case kItemUnrecognised: {
            // The token is re-read before the panel is filled, so the panel and the item text
            // reflect the current token.
            if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID)) slot->RefreshTokenInfo();
            // Records the selected token item globally for code that acts on it later.
            g_SelItem = item;
            if (data->m_itemType == kItemUnrecognised) {
                // The final argument tells the panel whether the token was recognised.
                m_pTokenInfoPanel->FillListCtrlContent(slotID, false);
            } else {
                std::string name;
                bool recognised = false, present = false;
                MakeTokenName(slotID, name, recognised, present);
                m_pTokenInfoPanel->FillListCtrlContent(slotID, true);
                // A label changed by another program shows at once.
                SetItemText(item, Utf8ToWx(name));
            }
            ShowInRightPane(m_pTokenInfoPanel);
            break;
        }
        case kItemDataMgr:
            m_pDataMgrPanel->ShowDataContent(slotID);
            ShowInRightPane(m_pDataMgrPanel);
            break;
        case kItemEmptySlot:
            m_pSlotInfoPanel->FillListContent(slotID);
            ShowInRightPane(m_pSlotInfoPanel);
            break;
        default:
            break;
    }
}

void wxSlotTree::OnSlotEvent(wxCommandEvent& event)
{
    // 0 is also what TakeSlotEventSlot returns when the event carries no slot data, so events for
    // slot id 0 are ignored.
    const CK_SLOT_ID slotID = mgr::gui::TakeSlotEventSlot(event);
    if (slotID == 0) return;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return;

    std::string name;
    bool recognised = false, present = false;
    MakeTokenName(slotID, name, recognised, present);
    const bool loggedIn = slot->IsLoginAsUser();
    const int type = ItemTypeOf(recognised, present);
    const int image = present ? kImageCard : kImageSlot;

    wxTreeItemId item = GetItemIdBySlotId(slotID);
    // True when the event concerns the slot whose panel is currently on the right.
    const bool shown = slotID == m_selSlotID;
    // The root result means the slot has no item yet, for example a slot that was hidden while
    // empty.
    if (item == GetRootItem()) {
        // A hidden empty slot stays hidden.
        if (!present && m_hideEmptySlot == 1) {
            m_pSlotsInfoPanel->FillListContent(m_hideEmptySlot);
            return;
        }
        // Every item carries its data, so the next event for this slot finds
        // it and a click on it shows its panel.
        item = AppendItem(GetRootItem(), Utf8ToWx(name), image, image, new wxItemData(slotID, type, false));
        Expand(GetRootItem());
    } else {
        wxItemData* data = EnsureDataOf(this, item);
        data->m_slotID = slotID;
        data->m_itemType = type;
        data->m_bLoggedIn = loggedIn;
        SetItemText(item, Utf8ToWx(name));
        SetItemImage(item, image);
        SetItemImage(item, image, wxTreeItemIcon_Selected);
    }

    // The root's list is refreshed on every event, whether or not it is visible.
    m_pSlotsInfoPanel->FillListContent(m_hideEmptySlot);

    // A recognised token gets or keeps its data child. A vanished token loses its children, and
    // also its item when empty slots are hidden, unless it is the selected one.
    if (present) {
        if (recognised) ModifyDataItem(slotID, loggedIn);
    } else if (!shown) {
        DeleteChildren(item);
        if (m_hideEmptySlot == 1) Delete(item);
    }

    // For the selected slot the whole tree is rebuilt and the root's pane shown; this deletes
    // every item, so no earlier item id stays valid.
    if (shown) {
        ShowSlotsInfo(m_hideEmptySlot);
        ShowTreeContent(m_hideEmptySlot);
        m_selSlotID = 0;
    }
}

// Returns false, and no menu appears, for items without data, unknown slots, and data or
// empty-slot items. For a token every entry is enabled except Login once logged in. For an
// unrecognised card every entry is disabled, except Initialise in builds that are not the user
// edition.
bool wxSlotTree::PreparePopupMenu(const wxTreeItemId& item)
{
    const wxItemData* data = DataOf(this, item);
    if (data == nullptr) return false;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(data->m_slotID);
    if (slot == nullptr) return false;
    if (data->m_itemType != kItemToken && data->m_itemType != kItemUnrecognised) return false;

    const bool token = data->m_itemType == kItemToken;
    const bool loggedIn = token && slot->IsLoginAsUser();
    for (const mgr::gui::MenuItemText& entry : mgr::gui::kOperationItems) {
        const int id = XRCID(entry.name);
        bool on = token;
        if (id == XRCID("ID_MENUITEM_LOGIN")) on = token && !loggedIn;
#if !CERTDECK_USER_EDITION
        // An unrecognised card can only be initialised.
        if (id == XRCID("ID_MENUITEM_INITTOKEN")) on = true;
#endif
        m_popupMenu.Enable(id, on);
    }
    return true;
}

void wxSlotTree::OnItemRightClick(wxTreeEvent& event)
{
    if (!PreparePopupMenu(event.GetItem())) return;
    // The menu opens at the click position within the tree.
    PopupMenu(&m_popupMenu, event.GetPoint());
}

// The pop-up's commands act on the slot that the token panel shows.
void wxSlotTree::OnMenuLogin(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonLogin(event); }
void wxSlotTree::OnMenuChangeTN(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonChangeTokenName(event); }
void wxSlotTree::OnMenuChangeUPIN(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonChangeUserPin(event); }
void wxSlotTree::OnMenuInitToken(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonInitToken(event); }
void wxSlotTree::OnMenuUnlock(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonUnlockToken(event); }
void wxSlotTree::OnMenuChangeSOPIN(wxCommandEvent& event) { m_pTokenInfoPanel->OnButtonChangeSOPin(event); }
