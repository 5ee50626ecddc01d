// The fingerprint dialogs against the real module and an emulated Fingrel
// token (profile sensor=1) with simulated fingers: enrolment step by step,
// verification logging the user in, a finger the token does not know,
// deleting one finger and erasing all, closing while the worker waits on the
// sensor, the token's log-in button opening verification, and the token
// pulled out during enrolment. Each test starts and ends with no finger
// enrolled and nobody logged in.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/aux_list.h"
#include "manager/core/finger_map.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/finger_delete_dlg.h"
#include "manager/gui/finger_mgr_dlg.h"
#include "manager/gui/finger_reg_verify_dlg.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/token_helpers.h"
#include "tests/support/emu_harness.h"

namespace {

using guitest::RunUntil;
using guitest::TokenSlot;

// One fingerprint log-in waits up to 8 s on the sensor before it reports
// "no match"; waits on the dialogs are generous.
constexpr int kStepWaitMs = 30000;

std::string Emu(const std::string& command)
{
    const std::string out = harness::Emulator::Current().Control(command);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << command << ": " << out;
    return out;
}

CMgr_Slot* Slot() { return GetMgr_SlotMgr().GetSlot(TokenSlot()); }

template <typename F>
F Aux(int index)
{
    F f = mgr::AuxEntryOf<F>(GetP11AuxFunc(), index);
    EXPECT_NE(f, nullptr) << index;
    return f;
}

std::vector<unsigned> Enrolled(unsigned long slot)
{
    unsigned char map[mgr::kFingerMapBytes] = {};
    CK_ULONG len = sizeof map;
    EXPECT_EQ(Aux<mgr::E_GetFingerCount_t>(mgr::kAuxGetFingerCount)(slot, map, &len), CKR_OK);
    return GetFingerList(map, len);
}

void LogIn()
{
    char pin[] = "12345678";
    ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
}

// Enrols `finger` as id `id` with the module directly.
void EnrolDirectly(unsigned long slot, unsigned id, const std::string& finger)
{
    LogIn();
    Emu("finger place " + finger);
    for (unsigned long step = 1; step <= 5; ++step)
        ASSERT_EQ(Aux<mgr::E_EnrollFinger_t>(mgr::kAuxEnrollFinger)(slot, id, step), CKR_OK) << step;
    Emu("finger lift");
    Slot()->LogoutUser();
}

std::string Label(wxDialog* d, const char* name)
{
    auto* text = dynamic_cast<wxStaticText*>(d->FindWindow(XRCID(name)));
    return text == nullptr ? "<none>" : WxToUtf8(text->GetLabel());
}

bool Enabled(wxDialog* d, const char* name) { return d->FindWindow(XRCID(name))->IsEnabled(); }

// Pumps, noting each new status text, until `done` says so of the texts
// seen (then *finished is true) or the time is up.
template <typename Done>
std::vector<std::string> StatusTexts(wxDialog* d, Done done, int timeoutMs, bool* finished = nullptr)
{
    std::vector<std::string> seen{Label(d, "wxID_RegVerify_Text3")};
    const bool ended = RunUntil(
        [&] {
            const std::string now = Label(d, "wxID_RegVerify_Text3");
            if (now != seen.back()) seen.push_back(now);
            return done(seen);
        },
        timeoutMs);
    if (finished != nullptr) *finished = ended;
    return seen;
}

// The first `count` status texts (fewer when the time is up first).
std::vector<std::string> FirstStatusTexts(wxDialog* d, size_t count, int timeoutMs)
{
    return StatusTexts(
        d, [count](const std::vector<std::string>& seen) { return seen.size() >= count; }, timeoutMs);
}

// Pumps until the dialog has ended, noting each new status text.
std::vector<std::string> WatchStatus(wxDialog* d, int timeoutMs = kStepWaitMs)
{
    bool ended = false;
    std::vector<std::string> seen = StatusTexts(
        d, [d](const std::vector<std::string>&) { return !d->IsModal(); }, timeoutMs, &ended);
    EXPECT_TRUE(ended);
    return seen;
}

class FingerDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot = TokenSlot();
        ASSERT_EQ(Slot()->GetTokenRetStrInfo(12), "FingrelZarq");
        parent.reset(new wxFrame(nullptr, wxID_ANY, "parent"));
        // A hidden window would not be taken as a message box's parent.
        parent->Show();
        Slot()->LogoutUser();
        ASSERT_TRUE(Enrolled(slot).empty());
    }
    void TearDown() override
    {
        Emu("finger lift");
        if (CMgr_Slot* s = GetMgr_SlotMgr().GetSlot(slot)) {
            if (s->TokenPresent()) {
                EXPECT_EQ(Aux<mgr::E_ClearFinger_t>(mgr::kAuxClearFinger)(slot), CKR_OK);
            }
            s->LogoutUser();
        }
    }

    guitest::TempBase base;
    std::unique_ptr<wxFrame> parent;
    unsigned long slot = 0;
    guitest::DialogScript script;
};

TEST_F(FingerDialogTest, EnrolThenVerifyDeleteAndFormatFromTheManager)
{
    LogIn();
    Emu("finger place alice");
    std::vector<std::string> enrolTexts, deleteIds;
    int verifyResult = -1;
    bool loggedInAfterVerify = false;
    std::vector<bool> afterRegister, before;

    // The manager: only Register on a token without fingers.
    script.DriveNext([&](wxDialog* mgrDlg) {
        for (const char* name : {"ID_BUTTON_Finger_Verify", "ID_BUTTON_Finger_Register", "ID_BUTTON_Finger_Delete",
                                 "ID_BUTTON_Finger_Format"})
            before.push_back(Enabled(mgrDlg, name));
        guitest::Pump(300);
        guitest::SaveScreenshot("finger_manager");
        guitest::PressButton(mgrDlg, XRCID("ID_BUTTON_Finger_Register"));
        for (const char* name : {"ID_BUTTON_Finger_Verify", "ID_BUTTON_Finger_Delete", "ID_BUTTON_Finger_Format"})
            afterRegister.push_back(Enabled(mgrDlg, name));
        // A second finger, so that one can be deleted.
        Emu("finger place bob");
        guitest::PressButton(mgrDlg, XRCID("ID_BUTTON_Finger_Register"));
        Emu("finger place alice");
        Slot()->LogoutUser();
        guitest::PressButton(mgrDlg, XRCID("ID_BUTTON_Finger_Verify"));
        loggedInAfterVerify = Slot()->IsLoginAsUser();
        guitest::PressButton(mgrDlg, XRCID("ID_BUTTON_Finger_Delete"));
        guitest::PressButton(mgrDlg, wxID_OK);
    });
    // Enrolment of alice: five steps with the finger on the sensor.
    script.DriveNext([&](wxDialog* d) {
        EXPECT_EQ(Label(d, "wxID_RegVerify_Text1"), "Welcome to Register Fingers");
        EXPECT_EQ(Label(d, "wxID_RegVerify_Text2"),
                  "When the green light touches the sensor\nremove the finger when the light stops.\nThe "
                  "registration is successful.");
        EXPECT_EQ(Label(d, "wxID_RegVerify_Text3"), "please touch sensor...");
        enrolTexts = WatchStatus(d);
        if (!enrolTexts.empty() && enrolTexts.front() == "please touch sensor...") enrolTexts.erase(enrolTexts.begin());
    });
    // Bob's enrolment is the one photographed: watching alice's must not pause.
    script.DriveNext([&](wxDialog* d) {
        guitest::Pump(200);
        guitest::SaveScreenshot("finger_register");
        WatchStatus(d);
    });
    script.DriveNext([&](wxDialog* d) {
        EXPECT_EQ(Label(d, "wxID_RegVerify_Text1"), "Welcome to Verify Fingers");
        EXPECT_EQ(Label(d, "wxID_RegVerify_Text2"),
                  "When the green light touches the sensor\nremove the finger when the light stops.");
        WatchStatus(d);
        verifyResult = d->GetReturnCode();
    });
    // Delete: the enrolled ids are offered; the chosen one goes.
    script.DriveNext([&](wxDialog* d) {
        auto* combo = dynamic_cast<wxComboBox*>(d->FindWindow(XRCID("wxID_wxComBOBOX_FINGER_ID")));
        ASSERT_NE(combo, nullptr);
        for (unsigned i = 0; i < combo->GetCount(); ++i) deleteIds.push_back(WxToUtf8(combo->GetString(i)));
        EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
        guitest::Pump(200);
        guitest::SaveScreenshot("finger_delete");
        combo->SetSelection(1);
        combo->SetValue(combo->GetString(1));
        EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
        guitest::PressButton(d, wxID_OK);
        EXPECT_FALSE(d->IsModal());
    });

    wxFingerMgrDlg manager(slot, parent.get());
    manager.ShowModal();

    EXPECT_EQ(before, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(afterRegister, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(enrolTexts, (std::vector<std::string>{"1 times successful scans.", "2 times successful scans.",
                                                    "3 times successful scans.", "Register successfully"}));
    EXPECT_EQ(verifyResult, 1);
    EXPECT_TRUE(loggedInAfterVerify);
    EXPECT_EQ(deleteIds, (std::vector<std::string>{"00", "01"}));
    EXPECT_EQ(Enrolled(slot), std::vector<unsigned>{0});
    EXPECT_EQ(script.dialogs, (std::vector<std::string>{"ID_FINGER_MGR", "ID_REG_VERIFY_FINGER", "ID_REG_VERIFY_FINGER",
                                                        "ID_REG_VERIFY_FINGER", "ID_DELETE_FINGER"}));
    EXPECT_TRUE(script.boxes.empty());
}

TEST_F(FingerDialogTest, DeleteRefusesTheLastFingerAndUnlistedIds)
{
    EnrolDirectly(slot, 0, "alice");
    LogIn();
    std::vector<bool> openAfter;
    script.DriveNext([&](wxDialog* d) {
        auto* combo = dynamic_cast<wxComboBox*>(d->FindWindow(XRCID("wxID_wxComBOBOX_FINGER_ID")));
        ASSERT_EQ(combo->GetCount(), 1u);
        // The last finger: the token refuses, the dialog stays.
        combo->SetValue("00");
        guitest::PressButton(d, wxID_OK);
        openAfter.push_back(d->IsModal());
        // Typed ids the token did not list are never sent.
        for (const char* typed : {"5", "abc", ""}) {
            combo->SetValue(typed);
            guitest::PressButton(d, wxID_OK);
            openAfter.push_back(d->IsModal());
        }
        // The layout's own Cancel, not the stock one, ends it.
        guitest::PressButton(d, XRCID("wxID_Cancel"));
        openAfter.push_back(d->IsModal());
    });
    wxFingerDelete dialog(slot, parent.get());
    EXPECT_EQ(dialog.ShowModal(), 1);
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(Enrolled(slot), std::vector<unsigned>{0});
}

TEST_F(FingerDialogTest, FormatAskedNoKeepsTheFingersAndYesErasesThem)
{
    EnrolDirectly(slot, 0, "alice");
    EnrolDirectly(slot, 1, "bob");
    script.AnswerBoxes(wxID_NO);
    script.DriveNext([&](wxDialog* d) {
        guitest::PressButton(d, XRCID("ID_BUTTON_Finger_Format"));
        EXPECT_TRUE(d->IsModal());
        guitest::PressButton(d, wxID_OK);
    });
    {
        wxFingerMgrDlg manager(slot, parent.get());
        manager.ShowModal();
    }
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text.rfind("This operation will delete all registered fingerprints in FingrelZarq", 0),
              0u);
    EXPECT_EQ(script.boxes[0].parent, parent.get());
    EXPECT_NE(script.boxes[0].style & wxYES_NO, 0);
    EXPECT_EQ(Enrolled(slot), (std::vector<unsigned>{0, 1}));

    // Yes, with the window up: the fingers go, the user is logged out and the
    // tree shows the token's panel.
    guitest::TempBase frameBase;
    wxMainFrame* frame = new wxMainFrame;
    frame->Show();
    ASSERT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
    LogIn();
    script.AnswerBoxes(wxID_YES);
    int result = -1;
    {
        wxFingerMgrDlg manager(slot, frame);
        script.DriveNext([&](wxDialog* d) { guitest::PressButton(d, XRCID("ID_BUTTON_Finger_Format")); });
        result = manager.ShowModal();
    }
    EXPECT_EQ(result, 1);
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[1].parent, frame);
    EXPECT_TRUE(Enrolled(slot).empty());
    EXPECT_FALSE(Slot()->IsLoginAsUser());
    EXPECT_EQ(frame->m_pSlotTree->GetSelection(), frame->m_pSlotTree->GetItemIdBySlotId(slot));
    frame->Destroy();
    RunUntil([] { return g_SlotsTree == nullptr; });
}

TEST_F(FingerDialogTest, UnknownFingerKeepsWaitingAndTheCloseBoxStopsTheWorker)
{
    EnrolDirectly(slot, 0, "alice");
    Emu("finger place mallory");
    std::vector<std::string> texts;
    script.DriveNext([&](wxDialog* d) {
        texts = FirstStatusTexts(d, 3, 2 * kStepWaitMs);
        d->Close();
    });
    wxFingerRegAndVerify dialog(slot, parent.get(), 0);
    EXPECT_EQ(dialog.ShowModal(), 2);
    // The worker ended with the modal loop, whatever it was doing.
    EXPECT_TRUE(dialog.WorkerEnded());
    EXPECT_EQ(texts, (std::vector<std::string>{"please touch sensor...", "", "please touch the sensor ."}));
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

TEST_F(FingerDialogTest, OkWhileTheSensorWaitsEndsOnceTheStepIsDone)
{
    EnrolDirectly(slot, 0, "alice");
    script.DriveNext([&](wxDialog* d) {
        // The worker is inside its first fingerprint log-in by now.
        guitest::Pump(300);
        guitest::PressButton(d, wxID_OK);
    });
    wxFingerRegAndVerify dialog(slot, parent.get(), 0);
    EXPECT_EQ(dialog.ShowModal(), 2);
    EXPECT_TRUE(dialog.WorkerEnded());
    EXPECT_EQ(g_isPermitClose, 0);
    EXPECT_FALSE(Slot()->IsLoginAsUser());
}

TEST_F(FingerDialogTest, TokenLoginButtonVerifiesByFinger)
{
    EnrolDirectly(slot, 0, "alice");
    guitest::TempBase frameBase;
    wxMainFrame* frame = new wxMainFrame;
    frame->Show();
    ASSERT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
    wxSlotTree* tree = frame->m_pSlotTree;
    const wxTreeItemId item = tree->GetItemIdBySlotId(slot);
    tree->SelectItem(item);
    guitest::Pump(50);
    wxTokenInfoPanel* panel = tree->m_pTokenInfoPanel;
    ASSERT_EQ(frame->m_pSplitter->GetWindow2(), panel);
    ASSERT_TRUE(panel->m_pLoginButton->IsEnabled());

    Emu("finger place alice");
    script.DriveNext([&](wxDialog* d) { WatchStatus(d); });
    wxCommandEvent click(wxEVT_BUTTON, XRCID("ID_BUTTON_LOGIN"));
    click.SetEventObject(panel->m_pLoginButton);
    panel->m_pLoginButton->ProcessWindowEvent(click);

    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_REG_VERIFY_FINGER"});
    EXPECT_TRUE(Slot()->IsLoginAsUser());
    EXPECT_FALSE(panel->m_pLoginButton->IsEnabled());
    EXPECT_EQ(WxToUtf8(tree->GetItemText(tree->GetSelection())), "Data management");
    frame->Destroy();
    RunUntil([] { return g_SlotsTree == nullptr; });
}

// Last: the token goes away under the manager, which is told as its slot
// watcher would tell it.
TEST_F(FingerDialogTest, TokenPulledOutDuringEnrolmentEndsWithTwo)
{
    LogIn();
    std::vector<std::string> texts;
    script.DriveNext([&](wxDialog* d) {
        // No finger: the token asks for a touch again, the texts cycle.
        texts = FirstStatusTexts(d, 5, kStepWaitMs);
        Emu("unplug");
        WatchStatus(d);
    });
    wxFingerRegAndVerify dialog(slot, parent.get(), 1);
    EXPECT_EQ(dialog.ShowModal(), 2);
    EXPECT_TRUE(dialog.WorkerEnded());
    EXPECT_EQ(texts, (std::vector<std::string>{"please touch sensor...", "", "please touch the sensor .",
                                               "please touch the sensor ..", "please touch the sensor ..."}));

    CMgr_Slot* s = GetMgr_SlotMgr().GetSlot(slot);
    s->_OnTokenRemoved();
    Emu("plug");
    ASSERT_TRUE(RunUntil(
        [&] {
            CK_SLOT_INFO info{};
            return p11Func->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
        },
        kStepWaitMs));
    s->_OnTokenInserted();
    EXPECT_TRUE(s->TokenPresent());
}

}  // namespace
