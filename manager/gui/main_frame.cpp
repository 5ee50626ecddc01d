// The main frame.
#include "manager/gui/main_frame.h"

#include <cstdlib>
#include <cstring>

#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/about_dlg.h"
#include "manager/gui/base_dir.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/menu_ids.h"
#include "manager/gui/message_box.h"
#include "manager/gui/select_language_dlg.h"
#include "manager/gui/set_login_timer_dlg.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"

using mgr::gui::MenuItemText;

// Menu commands are matched by XRC name, so each id here must equal a name in the menu_ids tables.
// Showing the frame, the pointer entering or leaving it, and the update-UI events of the two
// check-style items all go to UpdateMenuLocked, which keeps the enabled items in step with the
// tree selection.
wxBEGIN_EVENT_TABLE(wxMainFrame, wxFrame)
    EVT_MENU(XRCID("ID_MENUITEM_SELECT"), wxMainFrame::OnMenuSelectLanguage)
    EVT_MENU(XRCID("ID_MENUITEM_EXIT"), wxMainFrame::OnMenuExit)
    EVT_MENU(XRCID("ID_MENUITEM_ABOUT"), wxMainFrame::OnMenuAbout)
    EVT_MENU(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnMenuHideEmptySlot)
    EVT_MENU(XRCID("ID_MENUITEM_SLOTINFO"), wxMainFrame::OnMenuSlotInfo)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), wxMainFrame::OnMenuSetLoginTimer)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxMainFrame::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxMainFrame::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxMainFrame::OnMenuInitToken)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCK"), wxMainFrame::OnMenuUnlock)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxMainFrame::OnMenuChangeSOPIN)
    EVT_SHOW(wxMainFrame::OnWindowShow)
    EVT_ENTER_WINDOW(wxMainFrame::OnUpdateWindow)
    EVT_LEAVE_WINDOW(wxMainFrame::OnUpdateWindow)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_CLOSE(wxMainFrame::OnCloseWindow)
wxEND_EVENT_TABLE()

namespace {
// Initial width in pixels of the tree pane, used both when splitting and again after the menus are
// built.
constexpr int kSashPosition = 248;
// Neither pane can be dragged narrower than this.
constexpr int kMinimumPaneSize = 238;
constexpr int kTreeWindowId = 1500;
// Joined with BaseDir() and a slash to locate the language files.
const char kLanguagePrefix[] = "lang/certdeck";

// Environment lookup handed to mgr::ReadConfigFile; std::getenv gives null for an unset name.
const char* SystemEnv(const char* name) { return std::getenv(name); }

template <size_t N>
wxMenu* MakeMenu(const MenuItemText (&items)[N], const char* checkItem)
{
    // Each item's command id is XRCID(item.name), which is what the event table binds. Only the
    // item whose name equals checkItem becomes checkable, so passing "" makes every item plain
    // because no table entry has an empty name. The menu belongs to the bar once it is appended.
    auto* menu = new wxMenu;
    for (const MenuItemText& item : items) {
        const wxItemKind kind = std::strcmp(item.name, checkItem) == 0 ? wxITEM_CHECK : wxITEM_NORMAL;
        menu->Append(XRCID(item.name), __(item.textId, item.text), wxString(), kind);
    }
    return menu;
}

template <size_t N>
void RelabelItems(wxMenuBar* bar, const MenuItemText (&items)[N])
{
    // SetLabel on the bar finds the item by id in whichever menu holds it, so one call per table
    // relabels its items in place.
    for (const MenuItemText& item : items) bar->SetLabel(XRCID(item.name), __(item.textId, item.text));
}

void SetLanguageLocation()
{
    // Must run before a code page is applied or the language dialog looks for files.
    wx_ml_setPath(mgr::gui::BaseDir() + "/");
    wx_ml_setPrefix(kLanguagePrefix);
}

}  // namespace

wxMainSplitter::wxMainSplitter(wxFrame* frame)
    : wxSplitterWindow(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE, "Main Splitter"),
      m_pFrame(frame)
{
}

// The settings are read first because the code page and the hide-empty-slots flag come from them,
// and the language is set up before Create so the title and menu labels are already translated.
wxMainFrame::wxMainFrame()
{
    ReadConfigFile();
    SetLanguageLocation();
    wx_ml_setCodePage(m_config.codePage);

    Create(nullptr, wxID_ANY, AppTitle(), wxDefaultPosition, wxSize(800, 600), wxDEFAULT_FRAME_STYLE, "frame");

    m_pSplitter = new wxMainSplitter(this);
    // The tree keeps its width when the window is resized.
    m_pSplitter->SetSashGravity(0.0);
    // The tree gets the hide flag and holds the data panel that becomes the right-hand pane.
    m_pSlotTree = new wxSlotTree(m_pSplitter, kTreeWindowId, static_cast<int>(m_config.hideEmptySlot));
    m_pSplitter->Initialize(m_pSlotTree);
    // The data panel is shown before it is placed as the second pane of the split.
    m_pSlotTree->m_pDataMgrPanel->Show();
    m_pSplitter->SplitVertically(m_pSlotTree, m_pSlotTree->m_pDataMgrPanel, kSashPosition);

    BuildMenus();

    m_pSplitter->SetSashPosition(kSashPosition, true);
    m_pSplitter->SetMinimumPaneSize(kMinimumPaneSize);

    CreateStatusBar(1, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");
    SetStatusText("Ready", 0);

    // An int copy of the flag, passed to the tree's display calls.
    m_hideEmptySlot = static_cast<int>(m_config.hideEmptySlot);
    m_pSlotTree->ShowSlotsInfo(m_hideEmptySlot);
}

void wxMainFrame::BuildMenus()
{
    // Append order fixes menu indices 0 to 3, which ShowMgr relabels by position.
    m_pMenuBar = new wxMenuBar(wxMB_DOCKABLE);
    m_pFileMenu = MakeMenu(mgr::gui::kFileItems, "");
    // Only the View menu has a check item, the hide-empty-slots toggle.
    m_pViewMenu = MakeMenu(mgr::gui::kViewItems, "ID_MENUITEM_HIDEEMPTYSLOT");
    m_pOperationMenu = MakeMenu(mgr::gui::kOperationItems, "");
    m_pHelpMenu = MakeMenu(mgr::gui::kHelpItems, "");
    m_pMenuBar->Append(m_pFileMenu, __(128, "&File"));
    m_pMenuBar->Append(m_pViewMenu, __(129, "&View"));
    m_pMenuBar->Append(m_pOperationMenu, __(130, "&Operation"));
    m_pMenuBar->Append(m_pHelpMenu, __(131, "A&bout"));
    SetMenuBar(m_pMenuBar);
}

// The constructor ignores the result and continues with whatever the record holds.
bool wxMainFrame::ReadConfigFile() { return mgr::ReadConfigFile(mgr::gui::BaseDir(), m_config, SystemEnv); }

bool wxMainFrame::WriteConfigFile() { return mgr::WriteConfigFile(mgr::gui::BaseDir(), m_config); }

void wxMainFrame::ShowMgr()
{
    SetTitle(AppTitle());
    // The list headers are added again so the column titles come out in the new language.
    m_pSlotTree->m_pSlotsInfoPanel->AddListCtrlHeader();
    m_pSlotTree->m_pTokenInfoPanel->AddListCtrlHeader();
    m_pSlotTree->m_pSlotInfoPanel->AddListCtrlHeader();
    m_pSlotTree->m_pDataMgrPanel->AddListCtrlHeader();

    m_hideEmptySlot = static_cast<int>(m_config.hideEmptySlot);
    m_pSlotTree->ShowSlotsInfo(m_hideEmptySlot);
    m_pSlotTree->ShowTreeContent(m_hideEmptySlot);

    // Relabelled in place: moving attached menus to a new bar asserts in
    // wxWidgets 3.
    m_pMenuBar->SetMenuLabel(0, __(128, "&File"));
    // These indices follow the Append order in BuildMenus.
    m_pMenuBar->SetMenuLabel(1, __(129, "&View"));
    m_pMenuBar->SetMenuLabel(2, __(130, "&Operation"));
    m_pMenuBar->SetMenuLabel(3, __(131, "&Help"));
    RelabelItems(m_pMenuBar, mgr::gui::kFileItems);
    RelabelItems(m_pMenuBar, mgr::gui::kViewItems);
    RelabelItems(m_pMenuBar, mgr::gui::kOperationItems);
    RelabelItems(m_pMenuBar, mgr::gui::kHelpItems);
}

void wxMainFrame::UpdateMenuLocked()
{
    // std::mutex is not recursive, so OnUpdateMenu must never be reached through this path from
    // inside itself.
    std::lock_guard<std::mutex> guard(m_menuLock);
    OnUpdateMenu();
}

void wxMainFrame::OnUpdateMenu()
{
    // The bar is still null until BuildMenus has run.
    if (m_pMenuBar == nullptr) return;
    // The check mark is set before the selection test, so it follows the setting even when nothing
    // is selected.
    m_pMenuBar->Check(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), m_config.hideEmptySlot != 0);

    // Every flag starts false, so the items stay disabled unless a suitable tree item is selected.
    bool timer = false, login = false, userOps = false, init = false, soOps = false;
    if (m_pSlotTree != nullptr) {
        const wxTreeItemId selected = m_pSlotTree->GetSelection();
        // Without a selection the method returns before the Enable calls, which leaves the enabled
        // states from the previous run.
        if (!selected.IsOk()) return;
        const auto* data = dynamic_cast<const wxItemData*>(m_pSlotTree->GetItemData(selected));
        // A token whose slot the manager still knows enables every operation, with Login offered
        // only while the user is not logged in. A token item whose slot has gone leaves everything
        // disabled, and an unrecognised token enables only initialisation.
        if (data != nullptr && data->m_itemType == kItemToken) {
            if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(data->m_slotID)) {
                timer = userOps = init = soOps = true;
                login = !slot->IsLoginAsUser();
            }
        } else if (data != nullptr && data->m_itemType == kItemUnrecognised) {
            init = true;
        }
    }
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), timer);
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_LOGIN"), login);
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_CHANGEUPIN"), userOps);
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_CHANGETN"), userOps);
#if CERTDECK_USER_EDITION
    // Those items do not exist here; enabling a missing id asserts.
    (void)init;
    (void)soOps;
#else
    // The admin edition also drives the security-officer items.
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_INITTOKEN"), init);
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_UNLOCK"), soOps);
    m_pMenuBar->Enable(XRCID("ID_MENUITEM_CHANGESOPIN"), soOps);
#endif
}

void wxMainFrame::OnMenuSelectLanguage(wxCommandEvent&)
{
    // m_selectLanguage is 0 when the dialog found no language file; in that case the user sees a
    // message and the dialog never opens.
    wxSelectLanguageDlg dialog(static_cast<long>(m_config.codePage), this);
    SetLanguageLocation();
    if (dialog.m_selectLanguage == 0) {
        ShowMsg(this, 5036, "Not find language file!");
        return;
    }
    // Anything other than 1 (Cancel, for example) keeps the current language.
    if (dialog.ShowModal() != 1) return;
    // The new code page is stored, applied and shown at once, then written so the next start uses
    // it.
    m_config.codePage = static_cast<uint32_t>(dialog.m_selectLanguage);
    wx_ml_setCodePage(m_config.codePage);
    ShowMgr();
    WriteConfigFile();
}

// _Exit ends the process at once with status 1, running no destructors or atexit handlers;
// settings are already on disk because every change writes them straight away.
void wxMainFrame::OnMenuExit(wxCommandEvent&) { _Exit(1); }

void wxMainFrame::OnCloseWindow(wxCloseEvent&) { _Exit(1); }

void wxMainFrame::OnMenuAbout(wxCommandEvent&)
{
    wxAboutDlg dialog(this);
    dialog.ShowModal();
}

void wxMainFrame::OnMenuHideEmptySlot(wxCommandEvent&)
{
    // Toggles between 0 and 1, redraws the tree and the slot overview, then saves.
    m_config.hideEmptySlot = m_config.hideEmptySlot == 0 ? 1 : 0;
    m_hideEmptySlot = static_cast<int>(m_config.hideEmptySlot);
    m_pSlotTree->ShowTreeContent(m_hideEmptySlot);
    m_pSlotTree->ShowSlotsInfo(m_hideEmptySlot);
    WriteConfigFile();
}

void wxMainFrame::OnMenuSlotInfo(wxCommandEvent&)
{
    // Selecting the root brings back the overview of all slots.
    m_pSlotTree->SelectItem(m_pSlotTree->GetRootItem());
    m_pSlotTree->ShowSlotsInfo(m_hideEmptySlot);
}

void wxMainFrame::OnMenuSetLoginTimer(wxCommandEvent&)
{
    // Uses the global tree rather than m_pSlotTree, and any selected item carrying data supplies
    // the slot id.
    if (g_SlotsTree == nullptr) return;
    const wxTreeItemId selected = g_SlotsTree->GetSelection();
    if (!selected.IsOk()) return;
    const auto* data = dynamic_cast<const wxItemData*>(g_SlotsTree->GetItemData(selected));
    if (data == nullptr) return;
    wxSetLoginTimerDlg dialog(data->m_slotID, this);
    dialog.ShowModal();
}

// The token commands act on the slot the token panel shows.
void wxMainFrame::OnMenuLogin(wxCommandEvent& event)
{
    // The menu event is passed unchanged to the matching token-panel button handler.
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonLogin(event);
}

void wxMainFrame::OnMenuChangeTN(wxCommandEvent& event)
{
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonChangeTokenName(event);
}

void wxMainFrame::OnMenuChangeUPIN(wxCommandEvent& event)
{
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonChangeUserPin(event);
}

void wxMainFrame::OnMenuInitToken(wxCommandEvent& event)
{
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonInitToken(event);
}

void wxMainFrame::OnMenuUnlock(wxCommandEvent& event)
{
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonUnlockToken(event);
}

void wxMainFrame::OnMenuChangeSOPIN(wxCommandEvent& event)
{
    if (g_SlotsTree != nullptr) g_SlotsTree->m_pTokenInfoPanel->OnButtonChangeSOPin(event);
}

void wxMainFrame::OnWindowShow(wxShowEvent& event)
{
    UpdateMenuLocked();
    // Skip lets the toolkit's own handling of the event go on.
    event.Skip();
}

void wxMainFrame::OnUpdateWindow(wxMouseEvent& event)
{
    UpdateMenuLocked();
    event.Skip();
}

// The two checkable items ask for their state here, and OnUpdateMenu sets it on the bar directly
// rather than through the event.
void wxMainFrame::OnUpdateCheckMenuItemUI(wxUpdateUIEvent&) { UpdateMenuLocked(); }
