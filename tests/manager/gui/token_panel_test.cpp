// The token panel in the manager's window, driven by clicks on its buttons
// against the real module and the emulated token (user PIN 12345678, SO PIN
// 87654321): which buttons a log-in state leaves on, the success message of
// each operation, the new label in the slot tree after a rename and an
// initialisation, and the idle log-in time-out shown in the window. The
// window stays up for the whole binary with the slot watchers posting into
// it, as in the manager.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/slot_event.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/token_helpers.h"
#include "tests/support/token_pins.h"

namespace {

using guitest::RunUntil;
using guitest::SetPin;
using guitest::TokenSlot;
using guitest::TryLogin;

// Drives the token panel with real mouse clicks on its buttons. The dialog each click opens is
// filled in and confirmed by a DialogScript callback, and the effect is then checked in the slot
// tree, the panel's info list, the message boxes and the module itself. One window is built lazily
// and shared by every test, with the slot monitor posting to the tree and the time-out watcher
// posting to the panel. SetUp logs the token out and shows its panel. TearDown checks that both
// default PINs still log in, so each test must put back any PIN it changes.
constexpr int kEventWaitMs = 15000;
using harness::kSoPin;
using harness::kUserPin;

// The manager's window, made once, with the watchers posting into it.
struct Window {
    guitest::TempBase base;
    wxMainFrame* frame = nullptr;
    wxSlotTree* tree = nullptr;
    wxTokenInfoPanel* panel = nullptr;

    // Waits until the frame is on screen before starting the watchers, so their first events have
    // somewhere to go. The final pump lets those first events be handled before any test looks at
    // the tree.
    Window()
    {
        frame = new wxMainFrame;
        frame->SetSize(wxSize(1000, 700));
        frame->Show();
        EXPECT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
        tree = frame->m_pSlotTree;
        panel = tree->m_pTokenInfoPanel;
        EXPECT_TRUE(GetMgr_SlotMgr().StartMonitor(mgr::gui::PostSlotEventsTo(tree)));
        EXPECT_TRUE(GetMgr_SlotMgr().StartTimeOut(mgr::gui::PostSlotEventsTo(panel)));
        guitest::Pump(300);
    }
};

Window& TheWindow()
{
    // Built on first use and never deleted, so the frame and its watchers stay up until the
    // process exits.
    static Window* window = new Window;
    return *window;
}

std::string Text(const wxString& s) { return WxToUtf8(s); }

// Looks the button up by its XRC id among the panel's children.
wxButton* PanelButton(const char* name) { return dynamic_cast<wxButton*>(TheWindow().panel->FindWindow(XRCID(name))); }

// Login, change user PIN, rename, change SO PIN, unblock, initialise.
std::vector<bool> ButtonStates()
{
    std::vector<bool> states;
    for (const char* name : {"ID_BUTTON_LOGIN", "ID_BUTTON_CHANGEUSERPIN", "ID_BUTTON_CHANGETOKENNAME",
                             "ID_BUTTON_CHANGESOPIN", "ID_BUTTON_UNLOCKTOKEN", "ID_BUTTON_INITTOKEN"})
        states.push_back(PanelButton(name)->IsEnabled());
    return states;
}

// A click of the mouse on a panel button; true once the dialog it opens has
// been entered. The handler runs inside the pumping, so it has returned by then.
bool Click(const char* name, guitest::DialogScript& script)
{
    wxButton* button = PanelButton(name);
    // Only a dialog entered after this count proves that this click opened it.
    const size_t before = script.dialogs.size();
    wxUIActionSimulator sim;
    const wxRect rect = button->GetScreenRect();
    // Aims at the button's centre; a button at (200,400) sized 100x30 is clicked at (250,415).
    sim.MouseMove(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    // Lets the move be handled before the click, so the click lands on the button.
    guitest::Pump(50);
    sim.MouseClick();
    return RunUntil([&] { return script.dialogs.size() > before; }, kEventWaitMs);
}

wxTextCtrl* FieldOf(wxDialog* d, const char* name) { return dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID(name))); }

// The confirmation gets the same value as the new PIN, so the dialog's match check passes.
void FillChange(wxDialog* d, const char* current, const char* newPin)
{
    FieldOf(d, "ID_TEXTCTRL_PIN")->SetValue(current);
    FieldOf(d, "ID_TEXTCTRL_NEWPIN")->SetValue(newPin);
    FieldOf(d, "ID_TEXTCTRL_CONFIRMPIN")->SetValue(newPin);
}

class TokenPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Builds the shared window before the first test touches the slot.
        TheWindow();
        slot = TokenSlot();
        // Each test starts logged out, so the log-in button begins enabled.
        GetMgr_SlotMgr().GetSlot(slot)->LogoutUser();
        ShowTokenPanel();
    }
    void TearDown() override
    {
        // Logging in with both defaults confirms that the test restored every PIN it changed.
        EXPECT_EQ(TryLogin(slot, CKU_USER, kUserPin), CKR_OK);
        EXPECT_EQ(TryLogin(slot, CKU_SO, kSoPin), CKR_OK);
        GetMgr_SlotMgr().GetSlot(slot)->LogoutUser();
    }
    void ShowTokenPanel()
    {
        Window& w = TheWindow();
        w.tree->SelectItem(w.tree->GetItemIdBySlotId(slot));
        // Selecting the slot's item brings the token panel back into the splitter's second pane;
        // waits for that before any button is read.
        ASSERT_TRUE(RunUntil([&] { return w.frame->m_pSplitter->GetWindow2() == w.panel; }, kEventWaitMs));
        guitest::Pump(100);
    }
    std::string ItemText() const
    {
        return Text(TheWindow().tree->GetItemText(TheWindow().tree->GetItemIdBySlotId(slot)));
    }
    // Row 0, column 1 of the info list holds the token label.
    std::string NameRow() const { return Text(TheWindow().panel->m_pTokenInfoList->GetItemText(0, 1)); }
    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& b : script.boxes) texts.push_back(b.text);
        return texts;
    }

    unsigned long slot = 0;
    guitest::DialogScript script;
};

TEST_F(TokenPanelTest, LogInByClickSetsTheButtonsAndShowsTheData)
{
    // Logged out, all six buttons are on.
    EXPECT_EQ(ButtonStates(), std::vector<bool>(6, true));
    script.DriveNext([](wxDialog* d) {
        FieldOf(d, "ID_TEXTCTRL_USERPIN")->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    ASSERT_TRUE(Click("ID_BUTTON_LOGIN", script));
    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_LOGIN"});
    EXPECT_TRUE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
    Window& w = TheWindow();
    // A successful log-in moves the tree selection to the data management item.
    EXPECT_EQ(Text(w.tree->GetItemText(w.tree->GetSelection())), "Data management");
    // Back on the token: only the log-in button is off.
    ShowTokenPanel();
    EXPECT_EQ(ButtonStates(), (std::vector<bool>{false, true, true, true, true, true}));
    EXPECT_TRUE(script.boxes.empty());
}

TEST_F(TokenPanelTest, PinOperationsShowTheirSuccessAndLeaveTheTokenLoggedOut)
{
    struct Case {
        const char* button;
        const char* layout;
        const char* current;
        CK_USER_TYPE changed;  // whose PIN the operation set to 11112222
        const char* box;
    };
    const Case cases[] = {
        {"ID_BUTTON_CHANGEUSERPIN", "ID_DIALOG_CHANGEUSERPIN", kUserPin, CKU_USER, "Change User PIN successfully!"},
        {"ID_BUTTON_CHANGESOPIN", "ID_DIALOG_CHANGESOPIN", kSoPin, CKU_SO, "Change SO PIN successfully!"},
        {"ID_BUTTON_UNLOCKTOKEN", "ID_DIALOG_UNLOCKTOKEN", kSoPin, CKU_USER, "Unlock token successfully!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Cleared per case, so each case's checks see only its own dialog and box.
        script.boxes.clear();
        script.dialogs.clear();
        ShowTokenPanel();
        script.DriveNext([&](wxDialog* d) {
            FillChange(d, c.current, "11112222");
            guitest::PressButton(d, wxID_OK);
        });
        ASSERT_TRUE(Click(c.button, script));
        EXPECT_EQ(script.dialogs, std::vector<std::string>{c.layout});
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.box});
        // Logging in with the new PIN as the changed user type proves which PIN was set;
        // unblocking sets the user PIN while the SO PIN is entered.
        EXPECT_EQ(TryLogin(slot, c.changed, "11112222"), CKR_OK);
        EXPECT_FALSE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
        EXPECT_TRUE(PanelButton("ID_BUTTON_LOGIN")->IsEnabled());
        // Puts the changed PIN back to its default, for the next case and for TearDown.
        SetPin(slot, c.changed, "11112222", c.changed == CKU_SO ? kSoPin : kUserPin);
    }
}

TEST_F(TokenPanelTest, RenameAndInitialiseShowTheNewLabelInTheTree)
{
    const std::string desc = GetMgr_SlotMgr().GetSlot(slot)->SlotDescription();
    // Kept so the label can be restored at the end.
    const std::string before = GetMgr_SlotMgr().GetSlot(slot)->TokenLabel();
    script.DriveNext([](wxDialog* d) {
        // An ampersand checks that the label appears literally in both the tree item and the list.
        FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->SetValue("R&D token");
        guitest::PressButton(d, wxID_OK);
    });
    ASSERT_TRUE(Click("ID_BUTTON_CHANGETOKENNAME", script));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Change token name successfully!"});
    EXPECT_EQ(ItemText(), desc + " [R&D token]");
    EXPECT_EQ(NameRow(), "R&D token");

    script.boxes.clear();
    script.DriveNext([](wxDialog* d) {
        // Initialising takes the SO PIN and sets the user PIN back to its default, so TearDown
        // still logs in.
        FillChange(d, kSoPin, kUserPin);
        // A non-ASCII label checks the UTF-8 round trip through the dialog, the module and the
        // tree.
        FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->SetValue(Utf8ToWx("新令牌"));
        guitest::PressButton(d, wxID_OK);
    });
    ASSERT_TRUE(Click("ID_BUTTON_INITTOKEN", script));
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Inistialize token successfully!"});
    EXPECT_EQ(ItemText(), desc + " [新令牌]");
    EXPECT_EQ(NameRow(), "新令牌");
    EXPECT_EQ(GetMgr_SlotMgr().GetSlot(slot)->TokenLabel(), "新令牌");
    // Restores the label saved above.
    EXPECT_EQ(GetMgr_SlotMgr().GetSlot(slot)->SetTokenName(before.c_str()), CKR_OK);
}

TEST_F(TokenPanelTest, IdleTimeOutSetInItsDialogLogsOffInTheWindow)
{
    script.DriveNext([](wxDialog* d) {
        FieldOf(d, "ID_TEXTCTRL_USERPIN")->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    ASSERT_TRUE(Click("ID_BUTTON_LOGIN", script));
    ShowTokenPanel();
    // Confirms the log-in took effect before the time-out is set.
    ASSERT_FALSE(PanelButton("ID_BUTTON_LOGIN")->IsEnabled());

    // One second, set through the Operation menu's dialog.
    script.DriveNext([](wxDialog* d) {
        auto* box = dynamic_cast<wxCheckBox*>(d->FindWindow(XRCID("ID_CHECKBOX_SET_TIMEOUT")));
        auto* slider = dynamic_cast<wxSlider*>(d->FindWindow(XRCID("ID_SPINCTRL_LOGIN_TIMER")));
        box->SetValue(true);
        // SetValue on a wxCheckBox emits no event, so the check event is sent by hand to make the
        // dialog's handler run.
        wxCommandEvent check(wxEVT_CHECKBOX, box->GetId());
        check.SetEventObject(box);
        check.SetInt(1);
        box->ProcessWindowEvent(check);
        EXPECT_EQ(slider->GetValue(), 1);
        guitest::PressButton(d, wxID_OK);
    });
    wxCommandEvent menu = guitest::MenuCommand("ID_MENUITEM_SET_LOGIN_TIMER");
    // Sent straight to the frame's handler instead of through the menu bar.
    TheWindow().frame->ProcessWindowEvent(menu);
    EXPECT_EQ(script.dialogs.back(), "ID_DIALOG_SETLOGINTIMER");

    Window& w = TheWindow();
    // The watcher's log-off must reach both the panel's button and the tree item's data.
    EXPECT_TRUE(RunUntil(
        [&] {
            const auto* data = dynamic_cast<wxItemData*>(w.tree->GetItemData(w.tree->GetItemIdBySlotId(slot)));
            return PanelButton("ID_BUTTON_LOGIN")->IsEnabled() && data != nullptr && !data->m_bLoggedIn;
        },
        kEventWaitMs));
    EXPECT_FALSE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
    // Sets the slot's time-out back to 0 through the module's aux entry, so it does not carry into
    // later tests.
    const auto setTimeout = mgr::AuxEntryOf<mgr::E_SetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxSetTokenTimeout);
    ASSERT_NE(setTimeout, nullptr);
    EXPECT_EQ(setTimeout(slot, 0), CKR_OK);
}

}  // namespace
