// The slot tree and the information panels against the real module and the
// emulated token: what the tree and panels show, how they follow tokens
// plugged and unplugged and readers added (the core's watcher threads post
// into the window), the idle log-in time-out, button and pop-up rules, the
// hide modes, and events that must change nothing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/utils.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/menu_ids.h"
#include "manager/gui/slot_event.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/support/emu_harness.h"

namespace {

using guitest::RunUntil;

// Event-driven updates get a generous wait; how fast they come is a
// benchmark figure.
constexpr int kEventWaitMs = 10000;

// The watcher threads run once per process, as in the manager; they post to
// whichever frame the test has up (none between tests).
std::mutex g_receiverLock;
wxSlotTree* g_receiver = nullptr;
std::atomic<int> g_posted{0};

void StartWatchersOnce()
{
    static const bool started = [] {
        auto post = [](CK_SLOT_ID slot, SlotEventKind kind) {
            std::lock_guard<std::mutex> guard(g_receiverLock);
            ++g_posted;
            if (g_receiver == nullptr) return;
            wxEvtHandler* receiver = kind == SlotEventKind::SlotEvent ? static_cast<wxEvtHandler*>(g_receiver)
                                                                      : g_receiver->m_pTokenInfoPanel;
            mgr::gui::PostSlotEventsTo(receiver)(slot, kind);
        };
        if (!GetMgr_SlotMgr().StartMonitor(post) || !GetMgr_SlotMgr().StartTimeOut(post)) return false;
        // The module reports the slots that already hold a token once more to
        // a new waiter; those events are let through before a test begins.
        const int slots = static_cast<int>(GetMgr_SlotMgr().SlotIds().size());
        RunUntil([slots] { return g_posted >= slots; }, 3000);
        guitest::Pump(200);
        return true;
    }();
    ASSERT_TRUE(started);
}

std::string Emu(const std::string& command)
{
    const std::string out = harness::Emulator::Current().Control(command);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << command << ": " << out;
    return out;
}

std::string Text(const wxString& s) { return WxToUtf8(s); }

// A frame built as start-up builds it, receiving the watchers' events.
struct Frame {
    explicit Frame(const std::string& record = "")
    {
        if (!record.empty()) {
            FILE* f = std::fopen((base.Lang() + "/oZqMgr.cfg").c_str(), "wb");
            std::fwrite(record.data(), 1, record.size(), f);
            std::fclose(f);
        }
        frame = new wxMainFrame;
        frame->SetMinSize(wxSize(1000, 700));
        frame->Show();
        EXPECT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
        tree = frame->m_pSlotTree;
        {
            std::lock_guard<std::mutex> guard(g_receiverLock);
            g_receiver = tree;
        }
        StartWatchersOnce();
    }
    ~Frame()
    {
        {
            std::lock_guard<std::mutex> guard(g_receiverLock);
            g_receiver = nullptr;
        }
        frame->Destroy();
        RunUntil([] { return g_SlotsTree == nullptr; });
    }

    std::vector<wxTreeItemId> SlotItems() const
    {
        std::vector<wxTreeItemId> items;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = tree->GetFirstChild(tree->GetRootItem(), cookie); c.IsOk();
             c = tree->GetNextChild(tree->GetRootItem(), cookie))
            items.push_back(c);
        return items;
    }
    std::vector<std::string> SlotTexts() const
    {
        std::vector<std::string> texts;
        for (const wxTreeItemId& item : SlotItems()) texts.push_back(Text(tree->GetItemText(item)));
        return texts;
    }
    wxItemData* Data(const wxTreeItemId& item) const { return dynamic_cast<wxItemData*>(tree->GetItemData(item)); }
    wxTreeItemId ItemOf(CK_SLOT_ID id) const { return tree->GetItemIdBySlotId(id); }
    std::string ItemText(CK_SLOT_ID id) const { return Text(tree->GetItemText(ItemOf(id))); }
    wxWindow* RightPane() const { return frame->m_pSplitter->GetWindow2(); }
    wxTokenInfoPanel* TokenPanel() const { return tree->m_pTokenInfoPanel; }

    guitest::TempBase base;
    wxMainFrame* frame = nullptr;
    wxSlotTree* tree = nullptr;
};

std::string Description(CK_SLOT_ID id) { return GetMgr_SlotMgr().GetSlot(id)->Snapshot().slotDescription; }

std::string Cell(wxListCtrl* list, long row, int column = 1) { return Text(list->GetItemText(row, column)); }

// The slot of the token that start-up found (reader 0).
CK_SLOT_ID TokenSlot()
{
    const std::vector<CK_SLOT_ID> ids = GetMgr_SlotMgr().SlotIds();
    EXPECT_FALSE(ids.empty());
    return ids.empty() ? 0 : ids.front();
}

bool ButtonOn(wxTokenInfoPanel* panel, const char* name)
{
    auto* button = dynamic_cast<wxButton*>(panel->FindWindow(XRCID(name)));
    return button != nullptr && button->IsEnabled();
}

// Login, the two other user buttons and the two SO buttons, in that order.
std::vector<bool> ButtonStates(wxTokenInfoPanel* panel)
{
    std::vector<bool> states;
    for (const char* name : {"ID_BUTTON_LOGIN", "ID_BUTTON_CHANGEUSERPIN", "ID_BUTTON_CHANGETOKENNAME",
                             "ID_BUTTON_CHANGESOPIN", "ID_BUTTON_UNLOCKTOKEN"})
        states.push_back(ButtonOn(panel, name));
    return states;
}

void Select(Frame& f, const wxTreeItemId& item)
{
    f.tree->SelectItem(item);
    guitest::Pump(50);
}

void LogIn(CK_SLOT_ID id)
{
    char pin[] = "12345678";
    ASSERT_EQ(GetMgr_SlotMgr().GetSlot(id)->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
}

void LogOut(CK_SLOT_ID id) { GetMgr_SlotMgr().GetSlot(id)->LogoutUser(); }

wxPoint CentreOf(Frame& f, const wxTreeItemId& item)
{
    wxRect rect;
    EXPECT_TRUE(f.tree->GetBoundingRect(item, rect, true));
    return f.tree->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
}

// A click on the item with the mouse, as a person makes it.
void ClickItem(Frame& f, const wxTreeItemId& item, int button = wxMOUSE_BTN_LEFT)
{
    wxUIActionSimulator sim;
    sim.MouseMove(CentreOf(f, item));
    guitest::Pump(100);
    sim.MouseClick(button);
}

// Right-clicks the item with the mouse and types `keys` into the pop-up.
guitest::PopUpSeen RightClick(Frame& f, const wxTreeItemId& item, const std::vector<int>& keys)
{
    return guitest::RightClickAndType(f.tree, &f.tree->m_popupMenu, CentreOf(f, item), keys);
}

// The XRC names of the pop-up items that were on.
std::vector<std::string> Names(const std::vector<int>& ids)
{
    std::vector<std::string> names;
    for (const mgr::gui::MenuItemText& entry : mgr::gui::kOperationItems)
        if (std::find(ids.begin(), ids.end(), XRCID(entry.name)) != ids.end()) names.push_back(entry.name);
    return names;
}

TEST(FlagTexts, TokenAndSlotFlagsAndNumbers)
{
    struct Case {
        unsigned long flags;
        const char* text;
    };
    for (const Case& c : {
             Case{0x40D,
                  "[0x0000040D] CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED"},
             Case{0, "[0x00000000]"},
             // A bit outside the list shows only in the number.
             Case{0x1000 | 0x1, "[0x00001001] CKF_RNG"},
             Case{0xF0000,
                  "[0x000F0000] CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | "
                  "CKF_USER_PIN_TO_BE_CHANGED"},
             Case{0xF00000,
                  "[0x00F00000] CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | "
                  "CKF_SO_PIN_TO_BE_CHANGED"},
             Case{0x1000000000ul | 0x400, "[0x00000400] CKF_TOKEN_INITIALIZED"},
         })
        EXPECT_EQ(wxTokenInfoPanel::ParseTokenFlags(c.flags), c.text) << std::hex << c.flags;
    EXPECT_EQ(wxSlotInfoPanel::ParseSlotFlags(7),
              "[0x00000007] CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT");
    EXPECT_EQ(wxSlotInfoPanel::ParseSlotFlags(0), "[0x00000000]");
    EXPECT_EQ(wxSlotInfoPanel::ParseSlotFlags(2), "[0x00000002] CKF_REMOVABLE_DEVICE");
    EXPECT_EQ(ULONG2String(~0ul, false), "-1");
    EXPECT_EQ(ULONG2String(~0ul, true), "0xFFFFFFFF");
    EXPECT_EQ(ULONG2String(32, false), "32");
    EXPECT_EQ(ULONG2String(0x1234, true), "0x00001234");
}

TEST(SlotTree, ShowsTheTokenAndItsPanels)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    const SlotSnapshot snap = GetMgr_SlotMgr().GetSlot(id)->Snapshot();
    EXPECT_EQ(Text(f.tree->GetItemText(f.tree->GetRootItem())), "Slot list");
    EXPECT_EQ(f.tree->GetItemData(f.tree->GetRootItem()), nullptr);
    ASSERT_GE(f.SlotItems().size(), 1u);
    const wxTreeItemId item = f.ItemOf(id);
    EXPECT_EQ(Text(f.tree->GetItemText(item)), snap.slotDescription + " [Zarq test token]");
    EXPECT_EQ(f.tree->GetItemImage(item), kImageCard);
    ASSERT_NE(f.Data(item), nullptr);
    EXPECT_EQ(f.Data(item)->m_itemType, kItemToken);
    EXPECT_EQ(f.tree->GetChildrenCount(item, false), 1u);
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = f.tree->GetFirstChild(item, cookie);
    EXPECT_EQ(Text(f.tree->GetItemText(child)), "Data management");
    EXPECT_EQ(f.Data(child)->m_itemType, kItemDataMgr);
    // The root shows the list of all slots.
    EXPECT_EQ(f.RightPane(), f.tree->m_pSlotsInfoPanel);
    EXPECT_EQ(Cell(f.tree->m_pSlotsInfoPanel->m_pSlotsList, 0), "Token is inserted and ready to use");

    Select(f, item);
    wxTokenInfoPanel* panel = f.TokenPanel();
    ASSERT_EQ(f.RightPane(), panel);
    ASSERT_EQ(panel->m_pSlotInfoList->GetItemCount(), 5);
    ASSERT_EQ(panel->m_pTokenInfoList->GetItemCount(), 14);
    EXPECT_EQ(panel->m_pSlotInfoList->GetColumnCount(), 2);
    EXPECT_EQ(Cell(panel->m_pSlotInfoList, 0), snap.slotDescription);
    EXPECT_EQ(Cell(panel->m_pSlotInfoList, 2).rfind("[0x", 0), 0u);
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 0, 0), "Token Name");
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 0), "Zarq test token");
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 3, 0), "Serial number");
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 3), "5A51000000000001");
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 4), wxTokenInfoPanel::ParseTokenFlags(snap.tokenFlags));
    EXPECT_NE(Cell(panel->m_pTokenInfoList, 4).find("] CKF_RNG | "), std::string::npos);
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 13, 0), "Token Timer");
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 13), snap.tokenUtcTime.empty() ? "<No built-in timer>" : snap.tokenUtcTime);
    // Logged out: the log-in button and the four others on.
    EXPECT_EQ(ButtonStates(panel), std::vector<bool>(5, true));
    guitest::Pump(300);
    guitest::SaveScreenshot("slot_tree_token_panel");

    // Logged in: only the log-in button goes off; Initialize is never touched.
    LogIn(id);
    panel->FillListCtrlContent(id, true);
    EXPECT_EQ(ButtonStates(panel), (std::vector<bool>{false, true, true, true, true}));
    EXPECT_TRUE(f.Data(item)->m_bLoggedIn);
    EXPECT_TRUE(ButtonOn(panel, "ID_BUTTON_INITTOKEN"));
    // The pop-up follows the same rules.
    ASSERT_TRUE(f.tree->PreparePopupMenu(item));
    EXPECT_FALSE(f.tree->m_popupMenu.IsEnabled(XRCID("ID_MENUITEM_LOGIN")));
    for (const char* name : {"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_CHANGEUPIN", "ID_MENUITEM_CHANGETN",
                             "ID_MENUITEM_CHANGESOPIN", "ID_MENUITEM_UNLOCK", "ID_MENUITEM_INITTOKEN"})
        EXPECT_TRUE(f.tree->m_popupMenu.IsEnabled(XRCID(name))) << name;
    EXPECT_EQ(f.tree->m_popupMenu.GetMenuItemCount(), 7u);
    EXPECT_EQ(Text(f.tree->m_popupMenu.GetLabel(XRCID("ID_MENUITEM_INITTOKEN"))), "&Initalize Token");
    LogOut(id);

    // The data management child shows the data panel; the root the list.
    Select(f, child);
    EXPECT_EQ(f.RightPane(), f.tree->m_pDataMgrPanel);
    Select(f, f.tree->GetRootItem());
    EXPECT_EQ(f.RightPane(), f.tree->m_pSlotsInfoPanel);
    // Neither the root nor a data management item has a pop-up.
    EXPECT_FALSE(f.tree->PreparePopupMenu(f.tree->GetRootItem()));
    EXPECT_FALSE(f.tree->PreparePopupMenu(child));
}

TEST(SlotTree, SelectingByMouseShowsTheTokenPanel)
{
    Frame f;
    const wxTreeItemId item = f.ItemOf(TokenSlot());
    wxRect rect;
    ASSERT_TRUE(f.tree->GetBoundingRect(item, rect, true));
    wxUIActionSimulator sim;
    sim.MouseMove(f.tree->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2)));
    guitest::Pump(100);
    sim.MouseClick();
    EXPECT_TRUE(RunUntil([&] { return f.RightPane() == f.TokenPanel(); }, kEventWaitMs));
    EXPECT_EQ(f.tree->GetSelection(), item);
}

// A selection that arrives while another is still being shown (the busy
// cursor is up) is dropped; the next one after it is shown.
TEST(SlotTree, SelectionWhileBusyIsIgnored)
{
    Frame f;
    const wxTreeItemId item = f.ItemOf(TokenSlot());
    ASSERT_EQ(f.RightPane(), f.tree->m_pSlotsInfoPanel);
    {
        wxBusyCursor busy;
        ClickItem(f, item);
        ASSERT_TRUE(RunUntil([&] { return f.tree->GetSelection() == item; }, kEventWaitMs));
        guitest::Pump(200);
        EXPECT_EQ(f.RightPane(), f.tree->m_pSlotsInfoPanel);
        EXPECT_EQ(f.tree->m_selSlotID, 0u);
    }
    EXPECT_FALSE(wxIsBusy());
    Select(f, f.tree->GetRootItem());
    ClickItem(f, item);
    EXPECT_TRUE(RunUntil([&] { return f.RightPane() == f.TokenPanel(); }, kEventWaitMs));
    EXPECT_EQ(f.tree->m_selSlotID, TokenSlot());
}

// The pop-up as a person meets it: a right click selects the token and opens
// the menu, and the keyboard reaches only the items that are on.
TEST(SlotTree, RightClickOpensThePopUp)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    const wxTreeItemId item = f.ItemOf(id);
    const std::vector<std::string> all = {
        "ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_LOGIN",  "ID_MENUITEM_CHANGEUPIN", "ID_MENUITEM_CHANGETN",
        "ID_MENUITEM_CHANGESOPIN",     "ID_MENUITEM_UNLOCK", "ID_MENUITEM_INITTOKEN"};
    {
        // The first item is not the tree's: it travels on to the frame.
        guitest::DialogScript script;
        script.DriveNext([](wxDialog* d) { guitest::PressButton(d, wxID_CANCEL); });
        const guitest::PopUpSeen menu = RightClick(f, item, {WXK_DOWN, WXK_RETURN});
        ASSERT_TRUE(menu.opened);
        EXPECT_EQ(f.tree->GetSelection(), item);
        EXPECT_EQ(f.RightPane(), f.TokenPanel());
        EXPECT_EQ(Names(menu.enabled), all);
        EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_SETLOGINTIMER"});
    }
    {
        // Logged in: the arrows pass over Login to the user PIN change.
        LogIn(id);
        f.TokenPanel()->FillListCtrlContent(id, true);
        guitest::DialogScript script;
        script.DriveNext([](wxDialog* d) { guitest::PressButton(d, wxID_CANCEL); });
        const guitest::PopUpSeen menu = RightClick(f, item, {WXK_DOWN, WXK_DOWN, WXK_RETURN});
        ASSERT_TRUE(menu.opened);
        std::vector<std::string> on = all;
        on.erase(on.begin() + 1);
        EXPECT_EQ(Names(menu.enabled), on);
        EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_CHANGEUSERPIN"});
        LogOut(id);
    }
    // The root and a data management item bring up nothing.
    f.tree->Expand(item);
    wxTreeItemIdValue cookie;
    for (const wxTreeItemId& none : {f.tree->GetRootItem(), f.tree->GetFirstChild(item, cookie)}) {
        guitest::DialogScript script;
        EXPECT_FALSE(RightClick(f, none, {}).opened) << Text(f.tree->GetItemText(none));
        EXPECT_EQ(Text(f.tree->GetItemText(f.tree->GetSelection())), Text(f.tree->GetItemText(none)));
        EXPECT_TRUE(script.dialogs.empty());
    }
}

// A label written by another program shows once the token is selected again.
TEST(SlotTree, LabelChangedElsewhereShowsOnSelection)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    const std::string description = Description(id);
    const wxTreeItemId item = f.ItemOf(id);
    Select(f, item);
    ASSERT_EQ(f.ItemText(id), description + " [Zarq test token]");
    Select(f, f.tree->GetRootItem());

    // Another application renames the token through the module's own list.
    {
        harness::LineClient other(
            {harness::BuildPath("tests/common/p11/p11_emu_client"), harness::BuildPath("quarnix.so")});
        ASSERT_EQ(harness::WordValues(other.Ask("init", 30000))["rv"], "0");
        std::string otherId;
        for (int tries = 0; otherId.empty() && tries < 50; ++tries) {
            std::string slots = harness::WordValues(other.Ask("slots 1", 30000))["slots"];
            std::stringstream list(slots);
            for (std::string s; std::getline(list, s, ',');) {
                std::string text = harness::WordValues(other.Ask("slotinfo " + s, 30000))["description"];
                std::replace(text.begin(), text.end(), '_', ' ');
                if (text == description) otherId = s;
            }
            if (otherId.empty()) usleep(100000);
        }
        ASSERT_FALSE(otherId.empty()) << description;
        ASSERT_EQ(harness::WordValues(other.Ask("label " + otherId + " Renamed_elsewhere", 30000))["rv"], "0");
        other.Ask("fin", 30000);
    }
    // Nothing tells the window; selecting the token re-reads it.
    EXPECT_EQ(f.ItemText(id), description + " [Zarq test token]");
    ClickItem(f, item);
    ASSERT_TRUE(RunUntil([&] { return f.RightPane() == f.TokenPanel(); }, kEventWaitMs));
    EXPECT_EQ(f.ItemText(id), description + " [Renamed_elsewhere]");
    EXPECT_EQ(Cell(f.TokenPanel()->m_pTokenInfoList, 0), "Renamed_elsewhere");

    ASSERT_EQ(GetMgr_SlotMgr().GetSlot(id)->SetTokenName("Zarq test token"), CKR_OK);
}

// Plug, unplug and added readers as the watcher threads report them.
TEST(SlotTree, FollowsTokensAndReaders)
{
    Frame f;
    const CK_SLOT_ID token = TokenSlot();
    const size_t before = f.SlotItems().size();

    // A new reader with a token: a new slot at the end of the tree. Slots
    // are never removed, so the id is new when no slot is empty.
    Emu("add-reader");
    ASSERT_TRUE(RunUntil([&] { return f.SlotItems().size() == before + 1; }, kEventWaitMs));
    const wxTreeItemId added = f.SlotItems().back();
    const CK_SLOT_ID addedId = f.Data(added)->m_slotID;
    ASSERT_TRUE(RunUntil([&] { return f.Data(added)->m_itemType == kItemToken; }, kEventWaitMs));
    EXPECT_NE(addedId, token);
    // The model was current when the tree heard: the text names the token.
    EXPECT_EQ(f.ItemText(addedId), Description(addedId) + " [" + GetMgr_SlotMgr().GetSlot(addedId)->TokenLabel() + "]");

    // Unplugging a slot the right pane does not show: its item turns empty
    // and loses its children.
    Emu("-r 1 unplug");
    ASSERT_TRUE(
        RunUntil([&] { return f.ItemText(addedId) == Description(addedId) + " <Card not found>"; }, kEventWaitMs));
    EXPECT_EQ(f.tree->GetChildrenCount(f.ItemOf(addedId), false), 0u);
    EXPECT_EQ(f.tree->GetItemImage(f.ItemOf(addedId)), kImageSlot);
    EXPECT_EQ(f.Data(f.ItemOf(addedId))->m_itemType, kItemEmptySlot);
    // The empty slot shows the one-slot panel and has no pop-up.
    Select(f, f.ItemOf(addedId));
    ASSERT_EQ(f.RightPane(), f.tree->m_pSlotInfoPanel);
    EXPECT_EQ(f.tree->m_pSlotInfoPanel->m_pSlotList->GetItemCount(), 5);
    EXPECT_EQ(Cell(f.tree->m_pSlotInfoPanel->m_pSlotList, 0), Description(addedId));
    EXPECT_FALSE(f.tree->PreparePopupMenu(f.ItemOf(addedId)));
    guitest::Pump(300);
    guitest::SaveScreenshot("slot_tree_empty_slot");

    // The token panel shows the token; unplugging it sends the right pane
    // back to the slot list and rebuilds the tree.
    Select(f, f.ItemOf(token));
    ASSERT_EQ(f.RightPane(), f.TokenPanel());
    Emu("unplug");
    ASSERT_TRUE(RunUntil([&] { return f.ItemText(token) == Description(token) + " <Card not found>"; }, kEventWaitMs));
    EXPECT_EQ(f.tree->GetChildrenCount(f.ItemOf(token), false), 0u);
    EXPECT_EQ(f.RightPane(), f.tree->m_pSlotsInfoPanel);
    EXPECT_EQ(f.tree->m_selSlotID, 0u);

    Emu("plug");
    ASSERT_TRUE(RunUntil([&] { return f.ItemText(token) == Description(token) + " [Zarq test token]"; }, kEventWaitMs));
    EXPECT_EQ(f.tree->GetChildrenCount(f.ItemOf(token), false), 1u);
    Emu("-r 1 plug");
    ASSERT_TRUE(RunUntil([&] { return f.Data(f.ItemOf(addedId))->m_itemType == kItemToken; }, kEventWaitMs));
    EXPECT_EQ(f.tree->GetChildrenCount(f.ItemOf(addedId), false), 1u);
    // Rows of the slot list follow the model.
    EXPECT_EQ(f.tree->m_pSlotsInfoPanel->m_pSlotsList->GetItemCount(), static_cast<int>(f.SlotItems().size()));
}

// A card the module cannot read shows as not recognised: the panel keeps all
// five buttons off and the pop-up offers only the initialisation.
TEST(SlotTree, UnrecognisedCard)
{
    // A blank card's saved state, from an emulator of its own; a serial
    // number of its own, as no two real cards share one.
    harness::Emulator blank({"--preset", "blank", "--reader", "bus=1,serial=5A51000000000B1A"});
    ASSERT_TRUE(blank.Ok());
    const std::string state = blank.Dir() + "/blank.state";
    ASSERT_EQ(blank.Control("save " + state).rfind("error", 0), std::string::npos);

    Frame f;
    if (GetMgr_SlotMgr().SlotIds().size() < 2) {
        Emu("add-reader");
        ASSERT_TRUE(RunUntil([&] { return GetMgr_SlotMgr().SlotIds().size() >= 2; }, kEventWaitMs));
    }
    const std::vector<CK_SLOT_ID> ids = GetMgr_SlotMgr().SlotIds();
    const CK_SLOT_ID id = ids[1];
    Emu("-r 1 unplug");
    ASSERT_TRUE(RunUntil([&] { return f.Data(f.ItemOf(id))->m_itemType == kItemEmptySlot; }, kEventWaitMs));
    Emu("-r 1 load " + state);
    Emu("-r 1 plug");
    ASSERT_TRUE(RunUntil([&] { return f.ItemText(id) == Description(id) + " <Card not recognized>"; }, kEventWaitMs))
        << ::testing::PrintToString(f.SlotTexts());
    EXPECT_EQ(f.Data(f.ItemOf(id))->m_itemType, kItemUnrecognised);
    EXPECT_EQ(f.tree->GetItemImage(f.ItemOf(id)), kImageCard);
    EXPECT_EQ(f.tree->GetChildrenCount(f.ItemOf(id), false), 0u);

    Select(f, f.ItemOf(id));
    wxTokenInfoPanel* panel = f.TokenPanel();
    ASSERT_EQ(f.RightPane(), panel);
    EXPECT_EQ(Cell(panel->m_pTokenInfoList, 0), "<Card not recognized>");
    EXPECT_EQ(ButtonStates(panel), std::vector<bool>(5, false));
    EXPECT_TRUE(ButtonOn(panel, "ID_BUTTON_INITTOKEN"));
    EXPECT_EQ(Cell(f.tree->m_pSlotsInfoPanel->m_pSlotsList, 1), "Token is inserted but cannot be recognized");
    guitest::Pump(300);
    guitest::SaveScreenshot("slot_tree_unrecognised_card");

    // A right click: only the initialisation can be reached; cancelling it
    // leaves the log-in button off.
    Select(f, f.tree->GetRootItem());
    guitest::DialogScript script;
    script.DriveNext([](wxDialog* d) { guitest::PressButton(d, wxID_CANCEL); });
    const guitest::PopUpSeen menu = RightClick(f, f.ItemOf(id), {WXK_DOWN, WXK_RETURN});
    ASSERT_TRUE(menu.opened);
    EXPECT_EQ(f.RightPane(), panel);
    EXPECT_EQ(Names(menu.enabled), std::vector<std::string>{"ID_MENUITEM_INITTOKEN"});
    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_INITTOKEN"});
    EXPECT_EQ(ButtonStates(panel), std::vector<bool>(5, false));
    // The token's pop-up right after it has every item on again.
    const guitest::PopUpSeen tokenMenu = RightClick(f, f.ItemOf(ids[0]), {WXK_ESCAPE});
    ASSERT_TRUE(tokenMenu.opened);
    EXPECT_EQ(tokenMenu.enabled.size(), 7u);

    // The three kinds side by side for a person to look at.
    Emu("add-reader");
    ASSERT_TRUE(RunUntil([&] { return GetMgr_SlotMgr().SlotIds().size() == ids.size() + 1; }, kEventWaitMs));
    Emu("-r 2 unplug");
    const CK_SLOT_ID empty = GetMgr_SlotMgr().SlotIds().back();
    ASSERT_TRUE(RunUntil([&] { return f.ItemText(empty) == Description(empty) + " <Card not found>"; }, kEventWaitMs));
    f.tree->ExpandAll();
    guitest::Pump(300);
    guitest::SaveScreenshot("slot_tree_three_kinds");
}

TEST(SlotTree, IdleLogInTimesOutInTheWindow)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    const wxTreeItemId item = f.ItemOf(id);
    Select(f, item);
    wxTokenInfoPanel* panel = f.TokenPanel();
    ASSERT_EQ(f.RightPane(), panel);

    LogIn(id);
    panel->FillListCtrlContent(id, true);
    ASSERT_FALSE(ButtonOn(panel, "ID_BUTTON_LOGIN"));
    ASSERT_TRUE(f.Data(item)->m_bLoggedIn);
    const auto setTimeout = mgr::AuxEntryOf<mgr::E_SetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxSetTokenTimeout);
    ASSERT_NE(setTimeout, nullptr);
    ASSERT_EQ(setTimeout(id, 1000), CKR_OK);

    EXPECT_TRUE(RunUntil([&] { return ButtonOn(panel, "ID_BUTTON_LOGIN") && !f.Data(f.ItemOf(id))->m_bLoggedIn; },
                         kEventWaitMs));
    // Whatever the window shows, the module has ended the log-in.
    EXPECT_FALSE(GetMgr_SlotMgr().GetSlot(id)->IsLoginAsUser());
    EXPECT_EQ(setTimeout(id, 0), CKR_OK);
}

// Events that do not concern what is shown change nothing and are consumed.
TEST(SlotTree, StrayEventsChangeNothing)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    Select(f, f.ItemOf(id));
    const std::vector<std::string> texts = f.SlotTexts();
    wxWindow* pane = f.RightPane();

    auto post = [](wxEvtHandler* to, CK_SLOT_ID slot) {
        wxCommandEvent event(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
        event.SetClientObject(new wxSlotEventClientData(slot));
        to->ProcessEvent(event);
        return event.GetClientObject() == nullptr;  // the handler took it
    };
    // Unknown slot ids and slot id 0, to the tree.
    for (CK_SLOT_ID bogus : {CK_SLOT_ID{0}, CK_SLOT_ID{9999}}) EXPECT_TRUE(post(f.tree, bogus));
    // A time-out for a slot that is not selected.
    EXPECT_TRUE(post(f.TokenPanel(), 9999));
    EXPECT_TRUE(post(f.TokenPanel(), 0));
    EXPECT_EQ(f.SlotTexts(), texts);
    EXPECT_EQ(f.RightPane(), pane);
    EXPECT_EQ(f.tree->GetSelection(), f.ItemOf(id));
    EXPECT_EQ(f.TokenPanel()->m_slotID, id);
    EXPECT_EQ(GetMgr_SlotMgr().SlotIds().size(), f.SlotItems().size());
}

std::string Record(uint32_t hide, uint32_t codePage)
{
    std::string bytes;
    for (uint32_t v : {hide, codePage})
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return bytes;
}

TEST(SlotTree, HideEmptySlotModes)
{
    StartWatchersOnce();
    Emu("unplug");
    const CK_SLOT_ID id = TokenSlot();
    ASSERT_TRUE(RunUntil([&] { return !GetMgr_SlotMgr().GetSlot(id)->TokenPresent(); }, kEventWaitMs));
    const size_t slots = GetMgr_SlotMgr().SlotIds().size();
    size_t empty = 0;
    for (CK_SLOT_ID s : GetMgr_SlotMgr().SlotIds()) empty += GetMgr_SlotMgr().GetSlot(s)->TokenPresent() ? 0 : 1;

    struct Case {
        uint32_t flag;
        size_t treeItems;
        size_t listRows;
    };
    for (const Case& c :
         {Case{0, slots, slots}, Case{1, slots - empty, slots - empty}, Case{2, slots, slots - empty}}) {
        SCOPED_TRACE(c.flag);
        Frame f(Record(c.flag, 1033));
        EXPECT_EQ(f.SlotItems().size(), c.treeItems);
        EXPECT_EQ(f.tree->m_pSlotsInfoPanel->m_pSlotsList->GetItemCount(), static_cast<int>(c.listRows));
        EXPECT_EQ(f.frame->GetMenuBar()->IsChecked(XRCID("ID_MENUITEM_HIDEEMPTYSLOT")), c.flag != 0);
        if (c.flag == 1) {
            // Hidden in hide mode, and back at the end of the list once filled.
            Emu("plug");
            EXPECT_TRUE(RunUntil([&] { return f.SlotItems().size() == c.treeItems + 1; }, kEventWaitMs));
            EXPECT_EQ(Text(f.tree->GetItemText(f.SlotItems().back())), Description(id) + " [Zarq test token]");
            Emu("unplug");
            EXPECT_TRUE(RunUntil([&] { return f.SlotItems().size() == c.treeItems; }, kEventWaitMs));
        }
    }
    Emu("plug");
    ASSERT_TRUE(RunUntil([&] { return GetMgr_SlotMgr().GetSlot(id)->TokenPresent(); }, kEventWaitMs));
}

// The figure of bench/manager_slot_events.sh; never run by the suite.
TEST(SlotTreeBench, DISABLED_EventLatency)
{
    Frame f;
    const CK_SLOT_ID id = TokenSlot();
    const std::string plugged = Description(id) + " [Zarq test token]";
    const std::string empty = Description(id) + " <Card not found>";
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::vector<double> unplug, plug;
    for (int run = 0; run < 10; ++run) {
        for (auto [command, text, out] :
             {std::make_tuple("unplug", &empty, &unplug), std::make_tuple("plug", &plugged, &plug)}) {
            const auto start = std::chrono::steady_clock::now();
            Emu(command);
            ASSERT_TRUE(RunUntil([&] { return f.ItemText(id) == *text; }, kEventWaitMs));
            out->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::printf("slot event to tree text, median of 10: unplug %.1f ms, plug %.1f ms\n", median(unplug), median(plug));
}

}  // namespace
