// The user edition in process (the window library built with the edition
// switch): its title, the four Operation items of the menu and the pop-up,
// the token panel without security-officer controls (also after a language
// change) and the menu rules for a recognised token and an unrecognised card.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/support/emu_harness.h"

#if !CERTDECK_USER_EDITION
#error "this test is built against the user edition"
#endif

namespace {

using guitest::RunUntil;

constexpr int kEventWaitMs = 10000;

const char* const kUserItems[] = {"ID_MENUITEM_SET_LOGIN_TIMER", "ID_MENUITEM_LOGIN", "ID_MENUITEM_CHANGEUPIN",
                                  "ID_MENUITEM_CHANGETN"};
const char* const kSOControls[] = {"wxID_STATIC_SO", "ID_BUTTON_CHANGESOPIN", "ID_BUTTON_UNLOCKTOKEN",
                                   "ID_BUTTON_INITTOKEN"};

struct Frame {
    Frame() : base({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")})
    {
        frame = new wxMainFrame;
        frame->SetMinSize(wxSize(1000, 700));
        frame->Show();
        EXPECT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
        tree = frame->m_pSlotTree;
    }
    ~Frame()
    {
        frame->Destroy();
        RunUntil([] { return g_SlotsTree == nullptr; });
    }
    std::vector<int> Ids(const wxMenu& menu) const
    {
        std::vector<int> ids;
        for (const wxMenuItem* item : menu.GetMenuItems()) ids.push_back(item->GetId());
        return ids;
    }
    void Select(const wxTreeItemId& item)
    {
        tree->SelectItem(item);
        guitest::Pump(50);
        // The menu rules run as the mouse enters the frame.
        wxMouseEvent enter(wxEVT_ENTER_WINDOW);
        frame->ProcessWindowEvent(enter);
    }
    bool On(const char* item) const { return frame->GetMenuBar()->IsEnabled(XRCID(item)); }

    guitest::TempBase base;
    wxMainFrame* frame = nullptr;
    wxSlotTree* tree = nullptr;
};

std::vector<int> UserIds()
{
    std::vector<int> ids;
    for (const char* name : kUserItems) ids.push_back(XRCID(name));
    return ids;
}

void ExpectNoSOControls(wxTokenInfoPanel* panel)
{
    for (const char* name : kSOControls) {
        wxWindow* control = panel->FindWindow(XRCID(name));
        ASSERT_NE(control, nullptr) << name;
        EXPECT_FALSE(control->IsShown()) << name;
    }
}

TEST(UserEdition, TitleMenusAndTokenPanel)
{
    Frame f;
    EXPECT_EQ(WxToUtf8(f.frame->GetTitle()), "Varnstone Certdeck(User)");
    EXPECT_EQ(f.Ids(*f.frame->m_pOperationMenu), UserIds());
    EXPECT_EQ(f.Ids(f.tree->m_popupMenu), UserIds());

    const CK_SLOT_ID id = GetMgr_SlotMgr().SlotIds().front();
    f.Select(f.tree->GetItemIdBySlotId(id));
    wxTokenInfoPanel* panel = f.tree->m_pTokenInfoPanel;
    ASSERT_EQ(f.frame->m_pSplitter->GetWindow2(), panel);
    ExpectNoSOControls(panel);
    for (const char* name : kUserItems) EXPECT_TRUE(f.On(name)) << name;
    guitest::Pump(300);
    guitest::SaveScreenshot("user_edition_token_panel");

    // A language change re-translates the panel and keeps the controls away.
    wx_ml_setCodePage(2052);
    f.frame->ShowMgr();
    EXPECT_NE(WxToUtf8(f.frame->GetTitle()), "Varnstone Certdeck(User)");
    EXPECT_EQ(f.Ids(*f.frame->m_pOperationMenu), UserIds());
    ExpectNoSOControls(panel);
    wx_ml_setCodePage(1033);
    f.frame->ShowMgr();
    ExpectNoSOControls(panel);
}

TEST(UserEdition, UnrecognisedCardLeavesEveryOperationOff)
{
    // A blank card's saved state, with a serial number of its own, as no two
    // real cards share one.
    harness::Emulator blank({"--preset", "blank", "--reader", "bus=1,serial=5A51000000000B1B"});
    ASSERT_TRUE(blank.Ok());
    const std::string state = blank.Dir() + "/blank.state";
    ASSERT_EQ(blank.Control("save " + state).rfind("error", 0), std::string::npos);
    const harness::Emulator emu = harness::Emulator::Current();
    // The monitor keeps the model current; no window is up to hear it.
    ASSERT_TRUE(GetMgr_SlotMgr().StartMonitor({}));
    const CK_SLOT_ID id = GetMgr_SlotMgr().SlotIds().front();
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(id);
    // The module keeps a slot only for a device it accepts: the card is
    // swapped once the module has seen it out of the reader.
    ASSERT_EQ(emu.Control("unplug").rfind("error", 0), std::string::npos);
    ASSERT_TRUE(RunUntil([&] { return !slot->TokenPresent(); }, kEventWaitMs));
    for (const std::string& command : {"load " + state, std::string("plug")})
        ASSERT_EQ(emu.Control(command).rfind("error", 0), std::string::npos) << command;
    ASSERT_TRUE(RunUntil([&] { return slot->TokenPresent() && !slot->TokenRecognized(); }, kEventWaitMs));

    Frame f;
    const wxTreeItemId item = f.tree->GetItemIdBySlotId(id);
    EXPECT_EQ(dynamic_cast<wxItemData*>(f.tree->GetItemData(item))->m_itemType, kItemUnrecognised);
    f.Select(item);
    for (const char* name : kUserItems) EXPECT_FALSE(f.On(name)) << name;
    ExpectNoSOControls(f.tree->m_pTokenInfoPanel);
    // A right click still brings up the pop-up, with nothing to choose.
    wxRect rect;
    ASSERT_TRUE(f.tree->GetBoundingRect(item, rect, true));
    guitest::DialogScript script;
    const guitest::PopUpSeen menu = guitest::RightClickAndType(
        f.tree, &f.tree->m_popupMenu,
        f.tree->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2)), {WXK_DOWN, WXK_RETURN});
    EXPECT_TRUE(menu.opened);
    EXPECT_TRUE(menu.closed);
    EXPECT_TRUE(menu.enabled.empty());
    EXPECT_TRUE(script.dialogs.empty());
}

}  // namespace
