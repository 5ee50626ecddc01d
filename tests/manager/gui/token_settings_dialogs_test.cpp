// The token name and log-in timer dialogs against the real module and the
// emulated token, the results read back through the module.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/aux_list.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/change_token_name_dlg.h"
#include "manager/gui/set_login_timer_dlg.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/token_helpers.h"

namespace {

using guitest::TokenSlot;

// Reads the label straight from the module rather than the manager's cached slot, keeping the
// whole fixed-width field with its blank padding, so callers compare against 32 bytes such as
// "Team & Co" followed by 23 blanks.
std::string ModuleLabel(unsigned long slot)
{
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11Func->C_GetTokenInfo(slot, &info), CKR_OK);
    return std::string(reinterpret_cast<char*>(info.label), sizeof info.label);
}

// Gives the token's log-in time-out in milliseconds through the module's auxiliary entry. A
// missing entry records a failure but returns 0 instead of aborting, so SetUp still completes.
CK_ULONG ModuleTimeout(unsigned long slot)
{
    auto get = mgr::AuxEntryOf<mgr::E_GetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxGetTokenTimeout);
    CK_ULONG ms = 0;
    EXPECT_NE(get, nullptr);
    if (get != nullptr) {
        EXPECT_EQ(get(slot, &ms), CKR_OK);
    }
    return ms;
}

// ASSERT here only leaves this helper; the calling test or TearDown carries on after a failure.
void SetModuleTimeout(unsigned long slot, CK_ULONG ms)
{
    auto set = mgr::AuxEntryOf<mgr::E_SetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxSetTokenTimeout);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set(slot, ms), CKR_OK);
}

class TokenSettingsTest : public ::testing::Test {
protected:
    // The label and time-out are saved before each test because the tests rename the shared
    // emulated token and rewrite its timer; TearDown puts both back.
    void SetUp() override
    {
        parent.reset(new wxFrame(nullptr, wxID_ANY, "parent"));
        slot = TokenSlot();
        label = GetMgr_SlotMgr().GetSlot(slot)->TokenLabel();
        timeout = ModuleTimeout(slot);
    }
    void TearDown() override
    {
        CMgr_Slot* s = GetMgr_SlotMgr().GetSlot(slot);
        EXPECT_EQ(s->SetTokenName(label.c_str()), CKR_OK);
        // Re-reads the token info so the manager's cached label matches the restored one for the
        // next test.
        s->RefreshTokenInfo();
        SetModuleTimeout(slot, timeout);
    }

    guitest::TempBase base;
    std::unique_ptr<wxFrame> parent;
    unsigned long slot = 0;
    std::string label;
    CK_ULONG timeout = 0;
    guitest::DialogScript script;
};

TEST_F(TokenSettingsTest, RenameShowsAmpersandsAndStoresTheTrimmedName)
{
    CMgr_Slot* s = GetMgr_SlotMgr().GetSlot(slot);
    ASSERT_EQ(s->SetTokenName("R&D key"), CKR_OK);
    s->RefreshTokenInfo();
    struct Try {
        std::string name;
        bool ok;
    };
    // The limit is 32 bytes, not characters. Thirty-two 'a' fit and thirty-three do not. The CJK
    // name is eleven characters of three UTF-8 bytes each, which is 33 bytes. Blanks alone are
    // refused, and a leading blank pushes the 'b' string to 33 bytes.
    const Try tries[] = {{std::string(32, 'a'), true},
                         {std::string(33, 'a'), false},
                         {"新令牌新令牌新令牌新令", false},
                         {"   ", false},
                         {" " + std::string(32, 'b'), false}};  // leading blanks count
    std::string shown, selected;
    script.DriveNext([&](wxDialog* d) {
        auto* name = dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID("ID_TEXTCTRL_TOKENNAME")));
        shown = WxToUtf8(dynamic_cast<wxStaticText*>(d->FindWindow(XRCID("wxID_STATIC_TOKENNAME")))->GetLabelText());
        selected = WxToUtf8(name->GetStringSelection());
        for (const Try& t : tries) {
            name->SetValue(Utf8ToWx(t.name));
            EXPECT_EQ(d->FindWindow(wxID_OK)->IsEnabled(), t.ok) << t.name;
        }
        name->SetValue("  Team & Co  ");
        guitest::PressButton(d, wxID_OK);
    });
    wxChangeTokenNameDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Change Token Name");
    // Pressing OK ends this dialog's modal run with 1.
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_EQ(shown, "R&D key");
    EXPECT_EQ(selected, "R&D key");
    // No message box came up during the run.
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(ModuleLabel(slot), "Team & Co" + std::string(23, ' '));
    EXPECT_EQ(s->TokenLabel(), "Team & Co");
}

TEST_F(TokenSettingsTest, TimerCases)
{
    struct Case {
        CK_ULONG stored;  // ms on the token before
        bool checkedAtStart;
        int sliderAtStart;
        std::function<void(wxCheckBox*, wxSlider*, wxDialog*)> act;
        CK_ULONG written;
    };
    // wxSlider::SetValue and wxCheckBox::SetValue send no events, so both helpers send the command
    // event by hand to reach the dialog's handlers.
    auto slide = [](wxSlider* s, wxDialog* d, int v) {
        s->SetValue(v);
        wxCommandEvent e(wxEVT_SLIDER, s->GetId());
        e.SetEventObject(s);
        e.SetInt(v);
        s->ProcessWindowEvent(e);
    };
    auto toggle = [](wxCheckBox* c, bool on) {
        c->SetValue(on);
        wxCommandEvent e(wxEVT_CHECKBOX, c->GetId());
        e.SetEventObject(c);
        e.SetInt(on);
        c->ProcessWindowEvent(e);
    };
    // The slider counts whole seconds and the written value is in milliseconds. For example, a
    // slide to 42 is stored as 42000.
    const Case cases[] = {
        // 300 s: OK off until the slider leaves 300.
        {300000, true, 300,
         [&](wxCheckBox*, wxSlider* s, wxDialog* d) {
             EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
             slide(s, d, 300);
             EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
             slide(s, d, 42);
             EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
         },
         42000},
        // Unchecking a time-out of 300 s is a change, and writes 0.
        {300000, true, 300,
         [&](wxCheckBox* c, wxSlider*, wxDialog* d) {
             toggle(c, false);
             EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
         },
         0},
        // No time-out: checking sets 1 s and enables OK.
        {0, false, -1,
         [&](wxCheckBox* c, wxSlider* s, wxDialog* d) {
             EXPECT_FALSE(s->IsEnabled());
             toggle(c, true);
             EXPECT_TRUE(s->IsEnabled());
             EXPECT_EQ(s->GetValue(), 1);
             EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
         },
         1000},
        // 500 ms reads as 0 s: any position is a change (the slider clamps to 1).
        {500, true, 1,
         [&](wxCheckBox*, wxSlider* s, wxDialog* d) {
             slide(s, d, 1);
             EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
         },
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each case stores its time-out on the token first, and a fresh dialog is built to read
        // it.
        SetModuleTimeout(slot, c.stored);
        bool checked = false;
        int slider = 0;
        script.DriveNext([&](wxDialog* d) {
            auto* box = dynamic_cast<wxCheckBox*>(d->FindWindow(XRCID("ID_CHECKBOX_SET_TIMEOUT")));
            auto* s = dynamic_cast<wxSlider*>(d->FindWindow(XRCID("ID_SPINCTRL_LOGIN_TIMER")));
            checked = box->GetValue();
            slider = s->GetValue();
            c.act(box, s, d);
            // Only the first case is captured, picked out by its stored and written values; events
            // are pumped before the shot is taken.
            if (c.stored == 300000 && c.written == 42000) {
                guitest::Pump(200);
                guitest::SaveScreenshot("set_login_timer_dialog");
            }
            guitest::PressButton(d, wxID_OK);
        });
        wxSetLoginTimerDlg dlg(slot, parent.get());
        EXPECT_EQ(dlg.ShowModal(), 1);
        EXPECT_EQ(checked, c.checkedAtStart);
        if (c.sliderAtStart >= 0) {
            EXPECT_EQ(slider, c.sliderAtStart);
        }
        EXPECT_EQ(ModuleTimeout(slot), c.written);
    }
    // Across all four runs no message box was raised.
    EXPECT_TRUE(script.boxes.empty());
}

}  // namespace
