// The log-in and PIN dialogs against the real module and the emulated token
// (user PIN 12345678, SO PIN 87654321): each dialog is driven inside its
// modal loop, and the token's resulting state is checked through the module.
// Every test leaves both PINs as it found them.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/aux_list.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/pin_dialogs.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/busy_watch.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/token_helpers.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using guitest::SetPin;
using guitest::TokenSlot;
using guitest::TryLogin;

using harness::kSoPin;
using harness::kUserPin;

// The text of a wrong user PIN after one failed try on a token with all
// its tries left.
std::string OneTryUsedText(unsigned long slot)
{
    // The entry is looked up in the module's auxiliary function list; if it is missing, the test
    // fails here and `info` stays zeroed.
    auto get = mgr::AuxEntryOf<mgr::E_GetPinInfo_t>(GetP11AuxFunc(), mgr::kAuxGetPinInfo);
    mgr::_AUX_PIN_INFO info{};
    EXPECT_NE(get, nullptr);
    if (get != nullptr) {
        EXPECT_EQ(get(slot, &info), CKR_OK);
    }
    // The text is only right while no try has been used, so callers build it before the dialog
    // makes its wrong try. The count is the maximum less one: a maximum of 10 gives a text ending
    // in ">>9".
    EXPECT_EQ(info.userLeftTries, info.userMaxTries);
    return "Wrong PIN.\n\n This is left times is>>" + std::to_string(info.userMaxTries - 1);
}

// The cast gives null when the name is missing or is not a text control, and callers use the
// result unchecked, so the layout must hold every field a test names.
wxTextCtrl* FieldOf(wxDialog* d, const char* name) { return dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID(name))); }
// OK is found by the stock id, not by an XRC name.
bool OkEnabled(wxDialog* d) { return d->FindWindow(wxID_OK)->IsEnabled(); }

// Fills the three fields of a PIN change dialog.
void FillChange(wxDialog* d, const char* current, const char* newPin, const char* confirm)
{
    // The fields are set in the order current, new, confirm. `SetValue` sends a text-change event
    // for each, which is how the dialog's OK state is up to date when a caller reads it right
    // after.
    FieldOf(d, "ID_TEXTCTRL_PIN")->SetValue(Utf8ToWx(current));
    FieldOf(d, "ID_TEXTCTRL_NEWPIN")->SetValue(Utf8ToWx(newPin));
    FieldOf(d, "ID_TEXTCTRL_CONFIRMPIN")->SetValue(Utf8ToWx(confirm));
}

// True when every named field is empty; an empty list of names gives true.
bool FieldsEmpty(wxDialog* d, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (!FieldOf(d, name)->IsEmpty()) return false;
    return true;
}

// Each test gets a new parent frame, the token's slot and a logged-out token. `TearDown` then
// checks that both starting PINs still log in, so a test that changes a PIN must set it back
// before it ends.
class PinDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent.reset(new wxFrame(nullptr, wxID_ANY, "parent"));
        slot = TokenSlot();
        // An earlier test or session may have left the user logged in; each dialog must start from
        // the logged-out state.
        GetMgr_SlotMgr().GetSlot(slot)->LogoutUser();
    }
    void TearDown() override
    {
        // Every test leaves the token with its starting PINs.
        EXPECT_EQ(TryLogin(slot, CKU_USER, kUserPin), CKR_OK);
        // The SO log-in is checked as well, as the SO dialogs change that PIN too; the logout
        // after it leaves the next test logged out.
        EXPECT_EQ(TryLogin(slot, CKU_SO, kSoPin), CKR_OK);
        GetMgr_SlotMgr().GetSlot(slot)->LogoutUser();
    }

    guitest::TempBase base;
    std::unique_ptr<wxFrame> parent;
    unsigned long slot = 0;
    // Each test hands `DriveNext` the steps to run once the next dialog is up. The message boxes
    // shown meanwhile collect in `boxes` in order, with their text and caption.
    guitest::DialogScript script;
};

// PIN length limits count characters and are inclusive. With 4 to 8, "1234" and "12345678" fit
// while 3 or 9 characters do not; an empty PIN fails even with a minimum of 0.
TEST(PinTextRules, Table)
{
    struct Case {
        const char* pin;
        unsigned long minLen, maxLen;
        bool fits;
    };
    for (const Case& c : {Case{"1234", 4, 8, true}, Case{"12345678", 4, 8, true}, Case{"123", 4, 8, false},
                          Case{"123456789", 4, 8, false}, Case{"", 0, 8, false}, Case{"", 4, 8, false},
                          Case{"1234567", 8, 255, false}, Case{"12345678", 8, 255, true},
                          // 8 characters, 24 UTF-8 bytes: the rule counts characters.
                          Case{"口令口令口令口令", 4, 8, true}}) {
        SCOPED_TRACE(c.pin);
        // The string is made wide first, so the rule sees 8 characters for the 24-byte case.
        EXPECT_EQ(PinLengthFits(Utf8ToWx(c.pin), c.minLen, c.maxLen), c.fits);
    }
    // `PinChangeFits` takes current, new and confirm PINs with the limits. The confirmation must
    // match the new PIN exactly, and both the current and the new PIN are held to the length
    // limits.
    const wxString four = "abcd";
    EXPECT_TRUE(PinChangeFits(four, "efgh", "efgh", 4, 8));
    EXPECT_FALSE(PinChangeFits(four, "efgh", "EFGH", 4, 8));  // case counts
    EXPECT_FALSE(PinChangeFits(four, "efgh", "efg", 4, 8));
    EXPECT_FALSE(PinChangeFits("abc", "efgh", "efgh", 4, 8));
    EXPECT_FALSE(PinChangeFits(four, "efghijklm", "efghijklm", 4, 8));

    // A token name may have at most 32 characters once the outer spaces are trimmed; 32 letters
    // inside four spaces still fit. The 11 characters below are 33 UTF-8 bytes and fail, so this
    // rule counts bytes, unlike the PIN rule.
    EXPECT_TRUE(TokenNameFits(wxString('a', 32)));
    EXPECT_FALSE(TokenNameFits(wxString('a', 33)));
    EXPECT_TRUE(TokenNameFits("  " + wxString('a', 32) + "  "));
    EXPECT_FALSE(TokenNameFits(Utf8ToWx("新令牌新令牌新令牌新令")));  // 11 characters, 33 bytes
    EXPECT_FALSE(TokenNameFits("    "));
    EXPECT_FALSE(TokenNameFits(""));
}

TEST_F(PinDialogTest, LoginWrongPinThenRight)
{
    bool stayedOpen = false, clearedAfterWrong = false, okOffWhenShort = false;
    std::string tries;
    // The steps run inside the modal loop, so they only record what they see; the checks come
    // after `ShowModal` returns.
    script.DriveNext([&](wxDialog* d) {
        wxTextCtrl* pin = FieldOf(d, "ID_TEXTCTRL_USERPIN");
        // Seven characters are below the log-in minimum and leave OK off.
        pin->SetValue("1234567");
        okOffWhenShort = !OkEnabled(d);
        pin->SetValue("00000000");
        // A wrong PIN shows a box and keeps the dialog open with the field cleared; the flags
        // below capture that before the right PIN is typed.
        guitest::PressButton(d, wxID_OK);
        stayedOpen = d->IsModal();
        clearedAfterWrong = pin->IsEmpty();
        guitest::SaveScreenshot("login_dialog");
        pin->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    // Built before `ShowModal`, while every try is still left.
    const std::string expected = OneTryUsedText(slot);
    wxLoginDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Token Login");
    EXPECT_FALSE(OkEnabled(&dlg));
    // A successful log-in ends the modal loop with 1, not `wxID_OK`.
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_TRUE(okOffWhenShort);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(clearedAfterWrong);
    // Only the wrong try shows a box; the log-in that succeeds shows none.
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, expected);
    EXPECT_EQ(script.boxes[0].caption, "Varnstone Certdeck(Admin)");
    EXPECT_TRUE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
    // The PIN field is emptied after a successful log-in too.
    EXPECT_TRUE(dlg.m_pPin->IsEmpty());
}

// The card fails the PIN check for its own reasons: the dialog tells of the
// token's error, not of a wrong PIN, and stays open for the next try, which
// logs in.
TEST_F(PinDialogTest, LoginTheCardFailsShowsTheTokensErrorNotAWrongPin)
{
    const harness::Emulator emu = harness::Emulator::Current();
    bool stayedOpen = false;
    script.DriveNext([&](wxDialog* d) {
        wxTextCtrl* pin = FieldOf(d, "ID_TEXTCTRL_USERPIN");
        pin->SetValue(kUserPin);
        // The fault is set only after the PIN is typed and cleared right after the press, so only
        // the first press meets it. A reply starting with "error" means the emulator refused the
        // command.
        EXPECT_EQ(emu.Control("card-fault inject 0x82 6F00 1 1").rfind("error", 0), std::string::npos);
        guitest::PressButton(d, wxID_OK);
        emu.Control("card-fault inject-clear");
        stayedOpen = d->IsModal();
        // The field is typed again for the second try; the test does not depend on whether the
        // failure cleared it.
        pin->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    wxLoginDlg dlg(slot, parent.get());
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, "The token reported an error. Please try again.");
    EXPECT_TRUE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
}

TEST_F(PinDialogTest, LoginTypedForReal)
{
    script.DriveNext([&](wxDialog* d) {
        wxTextCtrl* pin = FieldOf(d, "ID_TEXTCTRL_USERPIN");
        pin->SetFocus();
        // Simulated keys go to the focused window, so the field is focused first. They arrive
        // through the event loop, which `RunUntil` keeps running for up to 10000 ms.
        wxUIActionSimulator().Text(kUserPin);
        EXPECT_TRUE(guitest::RunUntil([&] { return pin->GetValue() == kUserPin; }, 10000));
        // Typed keys must turn OK on just as `SetValue` does.
        EXPECT_TRUE(OkEnabled(d));
        guitest::PressButton(d, wxID_OK);
    });
    wxLoginDlg dlg(slot, parent.get());
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_TRUE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
}

TEST_F(PinDialogTest, ChangeUserPin)
{
    const char kNew[] = "abcdefgh";
    std::string label;
    bool mismatchOff = false, upperCaseOff = false;
    script.DriveNext([&](wxDialog* d) {
        label = WxToUtf8(dynamic_cast<wxStaticText*>(d->FindWindow(XRCID("wxID_CHUP_NEW_STATIC")))->GetLabel());
        // A confirmation that differs only in its last character, and then one that differs only
        // in case, must each leave OK off.
        FillChange(d, kUserPin, kNew, "abcdefgi");
        mismatchOff = !OkEnabled(d);
        FillChange(d, kUserPin, kNew, "ABCDEFGH");
        upperCaseOff = !OkEnabled(d);
        // A wrong current PIN changes nothing and leaves the dialog open.
        FillChange(d, "11111111", kNew, kNew);
        guitest::PressButton(d, wxID_OK);
        EXPECT_TRUE(d->IsModal());
        // After the wrong current PIN only that field is refilled below; the new and confirm
        // fields still hold `kNew`.
        EXPECT_TRUE(FieldOf(d, "ID_TEXTCTRL_PIN")->IsEmpty());
        FieldOf(d, "ID_TEXTCTRL_PIN")->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    // Built before the wrong current PIN uses a try.
    const std::string expected = OneTryUsedText(slot);
    wxChangeUserPinDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Change User PIN");
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_EQ(label, "Input new user PIN(8 to 255 characters):");
    EXPECT_TRUE(mismatchOff);
    EXPECT_TRUE(upperCaseOff);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, expected);
    // After success all three fields are emptied.
    EXPECT_TRUE(FieldsEmpty(&dlg, {"ID_TEXTCTRL_PIN", "ID_TEXTCTRL_NEWPIN", "ID_TEXTCTRL_CONFIRMPIN"}));
    // Changing the PIN leaves no user session behind.
    EXPECT_FALSE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
    EXPECT_EQ(TryLogin(slot, CKU_USER, kNew), CKR_OK);
    EXPECT_EQ(TryLogin(slot, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    // Sets the PIN back so `TearDown`'s log-in check passes.
    SetPin(slot, CKU_USER, kNew, kUserPin);
}

TEST_F(PinDialogTest, ChangeSoPin)
{
    const char kNew[] = "soPIN-new";
    script.DriveNext([&](wxDialog* d) {
        // The current field takes the SO PIN here; the first try is wrong on purpose.
        FillChange(d, "00000000", kNew, kNew);
        guitest::PressButton(d, wxID_OK);
        EXPECT_TRUE(d->IsModal());
        FieldOf(d, "ID_TEXTCTRL_PIN")->SetValue(kSoPin);
        // The pump lets the dialog repaint before the screenshot.
        guitest::Pump(200);
        guitest::SaveScreenshot("change_so_pin_dialog");
        guitest::PressButton(d, wxID_OK);
    });
    wxChangeSOPinDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Change Secure Officer PIN");
    EXPECT_EQ(dlg.ShowModal(), 1);
    // `m_loggedOut` is expected to be set once the change succeeds.
    EXPECT_TRUE(dlg.m_loggedOut);
    ASSERT_EQ(script.boxes.size(), 1u);
    // `rfind` at position 0 tests only the prefix, so the number of SO tries left is not fixed
    // here.
    EXPECT_EQ(script.boxes[0].text.rfind("Wrong SO PIN.\n\n This is left times is>>", 0), 0u) << script.boxes[0].text;
    EXPECT_EQ(TryLogin(slot, CKU_SO, kNew), CKR_OK);
    EXPECT_EQ(TryLogin(slot, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
    SetPin(slot, CKU_SO, kNew, kSoPin);
}

TEST_F(PinDialogTest, UnlockSetsANewUserPin)
{
    const char kNew[] = "unlocked1";
    script.DriveNext([&](wxDialog* d) {
        // Unlocking takes the SO PIN as its first field and sets a new user PIN without the old
        // one.
        FillChange(d, kSoPin, kNew, kNew);
        guitest::PressButton(d, wxID_OK);
    });
    wxUnlockTokenDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Unlock Token");
    EXPECT_EQ(dlg.ShowModal(), 1);
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(TryLogin(slot, CKU_USER, kNew), CKR_OK);
    SetPin(slot, CKU_USER, kNew, kUserPin);
}

// Log-in and PIN changes can take seconds on a slow reader: each of their
// module calls runs under the busy cursor, and the message box after a wrong
// PIN ends the wait; nothing is left busy afterwards.
TEST_F(PinDialogTest, PinCallsShowTheBusyCursor)
{
    const char kNew[] = "busy-pin1";
    guitest::BusyWatch watch;
    script.DriveNext([&](wxDialog* d) {
        FieldOf(d, "ID_TEXTCTRL_USERPIN")->SetValue("00000000");
        guitest::PressButton(d, wxID_OK);
        FieldOf(d, "ID_TEXTCTRL_USERPIN")->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    wxLoginDlg login(slot, parent.get());
    EXPECT_EQ(login.ShowModal(), 1);
    EXPECT_EQ(script.boxes.size(), 1u);
    // The user PIN goes from `kUserPin` to `kNew`, and the unlock below sets it back to `kUserPin`
    // with the SO PIN. The three dialogs thus leave the PINs as `TearDown` expects.
    script.DriveNext([&](wxDialog* d) {
        FillChange(d, kUserPin, kNew, kNew);
        guitest::PressButton(d, wxID_OK);
    });
    wxChangeUserPinDlg change(slot, parent.get());
    EXPECT_EQ(change.ShowModal(), 1);
    script.DriveNext([&](wxDialog* d) {
        FillChange(d, kSoPin, kUserPin, kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    wxUnlockTokenDlg unlock(slot, parent.get());
    EXPECT_EQ(unlock.ShowModal(), 1);

    const std::vector<std::string>& calls = watch.Calls();
    // The three names come from the log-in, the change and the unlock dialog in turn; each must
    // appear at least once among the calls the watch recorded.
    for (const char* call : {"C_Login", "C_SetPIN", "C_InitPIN"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    EXPECT_EQ(watch.Idle(), "");
    EXPECT_FALSE(wxIsBusy());
}

// Wrong PINs down to the last try, then the blocking one, then an unblock
// by the security officer that sets the user PIN back.
TEST_F(PinDialogTest, LastTryBlockedAndUnblocked)
{
    auto get = mgr::AuxEntryOf<mgr::E_GetPinInfo_t>(GetP11AuxFunc(), mgr::kAuxGetPinInfo);
    ASSERT_NE(get, nullptr);
    mgr::_AUX_PIN_INFO info{};
    ASSERT_EQ(get(slot, &info), CKR_OK);
    // At least two tries are needed: one for the last-try warning and one to block.
    ASSERT_GE(info.userMaxTries, 2);
    // All but two tries are used outside the dialog. With a maximum of 10, eight fail here and two
    // are left.
    for (int i = 0; i < info.userMaxTries - 2; ++i) ASSERT_EQ(TryLogin(slot, CKU_USER, "99999999"), CKR_PIN_INCORRECT);

    script.DriveNext([&](wxDialog* d) {
        wxTextCtrl* pin = FieldOf(d, "ID_TEXTCTRL_USERPIN");
        // The first wrong press leaves one try and warns of the last attempt. The second blocks
        // the PIN, and the third meets a blocked token. Together with the right PIN below, that
        // gives the four boxes checked after.
        for (int i = 0; i < 3; ++i) {
            pin->SetValue("99999999");
            guitest::PressButton(d, wxID_OK);
            EXPECT_TRUE(d->IsModal());
        }
        // Even the right PIN is refused now.
        pin->SetValue(kUserPin);
        guitest::PressButton(d, wxID_OK);
        EXPECT_TRUE(d->IsModal());
        // Cancel ends the loop with `wxID_CANCEL`, as no log-in succeeded.
        guitest::PressButton(d, wxID_CANCEL);
    });
    wxLoginDlg login(slot, parent.get());
    EXPECT_EQ(login.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(script.boxes.size(), 4u);
    EXPECT_EQ(script.boxes[0].text,
              "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(script.boxes[i].text, "Token is blocked by User PIN.") << i;
    EXPECT_FALSE(GetMgr_SlotMgr().GetSlot(slot)->IsLoginAsUser());
    EXPECT_EQ(TryLogin(slot, CKU_USER, kUserPin), CKR_PIN_LOCKED);

    script.DriveNext([&](wxDialog* d) {
        // The SO PIN unblocks the token and sets the user PIN back to `kUserPin`.
        FillChange(d, kSoPin, kUserPin, kUserPin);
        guitest::PressButton(d, wxID_OK);
    });
    wxUnlockTokenDlg unlock(slot, parent.get());
    EXPECT_EQ(unlock.ShowModal(), 1);
    // Still four: a successful unlock adds no box.
    EXPECT_EQ(script.boxes.size(), 4u);
    EXPECT_EQ(TryLogin(slot, CKU_USER, kUserPin), CKR_OK);
}

// A wrong SO PIN in the initialisation dialog changes nothing.
TEST_F(PinDialogTest, InitialiseWithAWrongSoPinChangesNothing)
{
    const std::string before = GetMgr_SlotMgr().GetSlot(slot)->TokenLabel();
    script.DriveNext([&](wxDialog* d) {
        // Wrong SO PIN, with valid new PINs and a new name, so only the SO check can refuse.
        FillChange(d, "00000000", "abcdefgh", "abcdefgh");
        FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->SetValue("other");
        guitest::PressButton(d, wxID_OK);
        EXPECT_TRUE(d->IsModal());
        EXPECT_TRUE(FieldOf(d, "ID_TEXTCTRL_PIN")->IsEmpty());
        // With the current field emptied, OK is off until it is typed again.
        EXPECT_FALSE(OkEnabled(d));
        guitest::PressButton(d, wxID_CANCEL);
    });
    wxInitTokenDlg dlg(slot, parent.get());
    EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text.rfind("Wrong SO PIN.\n\n This is left times is>>", 0), 0u) << script.boxes[0].text;
    EXPECT_EQ(GetMgr_SlotMgr().GetSlot(slot)->TokenLabel(), before);
    // The new user PIN from the refused attempt was not set.
    EXPECT_EQ(TryLogin(slot, CKU_USER, "abcdefgh"), CKR_PIN_INCORRECT);
}

// A PIN within the limit in characters but over it in UTF-8 bytes: OK is
// on, pressing it sends nothing and the dialog stays open.
TEST_F(PinDialogTest, OverLongInBytesSendsNothing)
{
    // Eight CJK characters at 3 bytes each plus 247 'x' give 255 characters but 24 + 247 = 271
    // bytes. That is within the 255-character limit and over it in bytes.
    const std::string wide = "口令口令口令口令" + std::string(247, 'x');  // 255 characters, 271 bytes
    bool okOn = false, open = false;
    script.DriveNext([&](wxDialog* d) {
        FillChange(d, kUserPin, wide.c_str(), wide.c_str());
        // OK follows the character rule only, so it is on.
        okOn = OkEnabled(d);
        guitest::PressButton(d, wxID_OK);
        open = d->IsModal();
        guitest::PressButton(d, wxID_CANCEL);
    });
    wxChangeUserPinDlg dlg(slot, parent.get());
    EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(okOn);
    EXPECT_TRUE(open);
    // No box shows, as nothing reached the token.
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_TRUE(FieldsEmpty(&dlg, {"ID_TEXTCTRL_PIN", "ID_TEXTCTRL_NEWPIN", "ID_TEXTCTRL_CONFIRMPIN"}));
}

TEST_F(PinDialogTest, InitialiseWithAChineseName)
{
    std::string startName;
    bool blanksOff = false;
    script.DriveNext([&](wxDialog* d) {
        startName = WxToUtf8(FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->GetValue());
        // The new user PIN is `kUserPin` and the SO PIN stays `kSoPin`, so the erased card still
        // passes `TearDown`'s checks.
        FillChange(d, kSoPin, kUserPin, kUserPin);
        // A name of only spaces fails `TokenNameFits` and turns OK off.
        FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->SetValue("   ");
        blanksOff = !OkEnabled(d);
        FieldOf(d, "ID_TEXTCTRL_TOKENNAME")->SetValue(Utf8ToWx("新令牌"));
        EXPECT_TRUE(OkEnabled(d));
        guitest::PressButton(d, wxID_OK);
    });
    // Read before the dialog is built, so it can be compared with the name field's starting text.
    const std::string before = GetMgr_SlotMgr().GetSlot(slot)->TokenLabel();
    wxInitTokenDlg dlg(slot, parent.get());
    EXPECT_EQ(WxToUtf8(dlg.GetTitle()), "Initialize Token");
    {
        // Initialising erases the card: seconds under the busy cursor.
        guitest::BusyWatch watch;
        EXPECT_EQ(dlg.ShowModal(), 1);
        EXPECT_EQ(watch.Idle(), "");
    }
    EXPECT_EQ(startName, before);
    EXPECT_TRUE(blanksOff);
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(GetMgr_SlotMgr().GetSlot(slot)->TokenLabel(), "新令牌");
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11Func->C_GetTokenInfo(slot, &info), CKR_OK);
    // The label field is 32 bytes padded with spaces: the 3 characters take 9 bytes, followed by
    // 23 spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "新令牌" + std::string(32 - 9, ' '));
    // The next tests find the token under its old name.
    EXPECT_EQ(GetMgr_SlotMgr().GetSlot(slot)->SetTokenName(before.c_str()), CKR_OK);
    // Re-reads the token so the slot manager's cached label matches the name just set.
    GetMgr_SlotMgr().GetSlot(slot)->RefreshTokenInfo();
}

}  // namespace
