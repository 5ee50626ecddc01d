// The token information panel.
#include "manager/gui/token_info_panel.h"

#include <cinttypes>
#include <cstdio>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/change_token_name_dlg.h"
#include "manager/gui/finger_reg_verify_dlg.h"
#include "manager/gui/message_box.h"
#include "manager/gui/pin_dialogs.h"
#include "manager/gui/slot_event.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/wx_lang.h"

// Reset to 0 at the start of every OnButtonLogin, before the model check. A cancelled fingerprint
// log-in therefore still leaves it at 1.
int g_IsFingrel = 0;
// Set from GetItemIdBySlotId by FillListCtrlContent, MarkLoggedIn, ShowNewLabel and OnButtonLogin.
// OnButtonInitToken reads it right after ShowNewLabel has set it.
wxTreeItemId g_SelItem;

// The slot event from the monitor reaches this panel through SetLogOut, next to the six button
// handlers.
wxBEGIN_EVENT_TABLE(wxTokenInfoPanel, wxPanel)
    EVT_BUTTON(XRCID("ID_BUTTON_LOGIN"), wxTokenInfoPanel::OnButtonLogin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGEUSERPIN"), wxTokenInfoPanel::OnButtonChangeUserPin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGETOKENNAME"), wxTokenInfoPanel::OnButtonChangeTokenName)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGESOPIN"), wxTokenInfoPanel::OnButtonChangeSOPin)
    EVT_BUTTON(XRCID("ID_BUTTON_UNLOCKTOKEN"), wxTokenInfoPanel::OnButtonUnlockToken)
    EVT_BUTTON(XRCID("ID_BUTTON_INITTOKEN"), wxTokenInfoPanel::OnButtonInitToken)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxTokenInfoPanel::SetLogOut)
wxEND_EVENT_TABLE()

namespace {
// Pixel widths of the Field and Value columns. They are used only when SetFieldValueColumns first
// creates the columns.
constexpr int kFieldWidth = 253;
constexpr int kValueWidth = 670;
// The model text of the fingerprint token, compared whole.
const char kFingerprintModel[] = "FingrelZarq";
// The mode argument given to wxFingerRegAndVerify when a log-in goes by fingerprint.
constexpr int kVerifyFinger = 0;

struct FlagName {
    unsigned long flag;
    const char* name;
};

// Each entry pairs a PKCS#11 token flag bit with its printed name. ParseTokenFlags hands these
// pairs to FlagsText in this order.
constexpr FlagName kTokenFlagNames[] = {
    {CKF_RNG, "CKF_RNG"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
    {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
    {CKF_SECONDARY_AUTHENTICATION, "CKF_SECONDARY_AUTHENTICATION"},
    {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
    {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
    {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    {CKF_SO_PIN_TO_BE_CHANGED, "CKF_SO_PIN_TO_BE_CHANGED"},
};

// Returns null when there is no tree, when the id is invalid, or when the item's data is not a
// wxItemData. Callers only need one null check.
wxItemData* ItemDataOf(const wxTreeItemId& item)
{
    if (g_SlotsTree == nullptr || !item.IsOk()) return nullptr;
    return dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
}

// Column 1 is the Value column, so SetFieldValueColumns must have run on the list first.
void AddRow(wxListCtrl* list, long row, const wxString& name, const wxString& value)
{
    list->InsertItem(row, name);
    list->SetItem(row, 1, value);
}

// Two left-aligned columns, made once; a later call only renames them.
void SetFieldValueColumns(wxListCtrl* list)
{
    const wxString headings[] = {__(10134, "Field"), __(10135, "Value")};
    const int widths[] = {kFieldWidth, kValueWidth};
    // After the first call, only the headings' text is replaced: the mask is wxLIST_MASK_TEXT, so
    // any column widths the user dragged are kept.
    if (list->GetColumnCount() == 0) {
        for (int i = 0; i < 2; ++i) list->InsertColumn(i, headings[i], wxLIST_FORMAT_LEFT, widths[i]);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        wxListItem column;
        column.SetMask(wxLIST_MASK_TEXT);
        column.SetText(headings[i]);
        list->SetColumn(i, column);
    }
}

}  // namespace

// For example, 0xFFFFFFFF prints as "-1" in decimal and "0xFFFFFFFF" in hex. Where unsigned long
// is 64 bits, 0x100000005 prints as "5" because the high half is dropped.
std::string ULONG2String(unsigned long value, bool hexadecimal)
{
    char text[100] = {};
    const auto low = static_cast<uint32_t>(value);
    if (hexadecimal)
        std::snprintf(text, sizeof text, "0x%08" PRIX32, low);
    else
        std::snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(low));
    return text;
}

std::string wxTokenInfoPanel::ParseTokenFlags(unsigned long flags)
{
    // The name list is rebuilt from the table on every call and then formatted by FlagsText.
    mgr::gui::FlagNameList names;
    for (const FlagName& entry : kTokenFlagNames) names.emplace_back(entry.flag, entry.name);
    return mgr::gui::FlagsText(flags, names);
}

// The XRC panel is loaded into this object first, so XRCCTRL can find the controls as its
// children.
wxTokenInfoPanel::wxTokenInfoPanel(wxWindow* parent) : m_pParent(parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_TOKENINFO");
    wx_ml_loadDlgStr(this);
    m_pTokenInfoList = XRCCTRL(*this, "ID_LISTCTRL_TOKENINFO", wxListCtrl);
    m_pSlotInfoList = XRCCTRL(*this, "ID_LISTCTRL_SLOTINFO", wxListCtrl);
    m_pTokenSlotStatic = XRCCTRL(*this, "wxID_TOKEN_SLOT_STATIC", wxStaticText);
    m_pTokenStatic = XRCCTRL(*this, "wxID_TOKEN_STATIC", wxStaticText);
    m_pUserStatic = XRCCTRL(*this, "wxID_STATIC_USER", wxStaticText);
    m_pSOStatic = XRCCTRL(*this, "wxID_STATIC_SO", wxStaticText);
    m_pAuxFuncList = GetP11AuxFunc();
    m_pLoginButton = XRCCTRL(*this, "ID_BUTTON_LOGIN", wxButton);
    m_pChangeTokenNameButton = XRCCTRL(*this, "ID_BUTTON_CHANGETOKENNAME", wxButton);
    m_pChangeUserPinButton = XRCCTRL(*this, "ID_BUTTON_CHANGEUSERPIN", wxButton);
    m_pChangeSOPinButton = XRCCTRL(*this, "ID_BUTTON_CHANGESOPIN", wxButton);
    m_pUnlockTokenButton = XRCCTRL(*this, "ID_BUTTON_UNLOCKTOKEN", wxButton);
    m_pInitTokenButton = XRCCTRL(*this, "ID_BUTTON_INITTOKEN", wxButton);
    // Must come after every control pointer above is fetched, because it dereferences all of them.
    AddListCtrlHeader();
}

// Can run again on a live panel, for example after a language change, because the columns are only
// renamed once they exist.
bool wxTokenInfoPanel::AddListCtrlHeader()
{
    m_pLoginButton->SetLabel(__(10005, "Login"));
    m_pChangeTokenNameButton->SetLabel(__(10007, "Change Token Name"));
    m_pChangeUserPinButton->SetLabel(__(10006, "Change User PIN"));
    m_pTokenSlotStatic->SetLabelText(__(10002, "Slot detailed infomation:"));
    m_pTokenStatic->SetLabelText(__(10003, "Token detailed infomation:"));
    m_pUserStatic->SetLabelText(__(10004, "User Purview:"));
    m_pSOStatic->SetLabelText(__(10008, "Secure Officer Purview:"));
    m_pChangeSOPinButton->SetLabel(__(10009, "Change SO PIN"));
    m_pUnlockTokenButton->SetLabel(__(10010, "Unlock Token"));
    m_pInitTokenButton->SetLabel(__(10011, "Initialize Token"));
#if CERTDECK_USER_EDITION
    // The user edition offers no security-officer operation, also after a
    // language change.
    for (wxWindow* control : {static_cast<wxWindow*>(m_pSOStatic), static_cast<wxWindow*>(m_pChangeSOPinButton),
                              static_cast<wxWindow*>(m_pUnlockTokenButton), static_cast<wxWindow*>(m_pInitTokenButton)})
        control->Hide();
#endif
    SetFieldValueColumns(m_pSlotInfoList);
    SetFieldValueColumns(m_pTokenInfoList);
    // New label texts can change control sizes, so the sizer lays the panel out again.
    Layout();
    return true;
}

bool wxTokenInfoPanel::FillListCtrlContent(unsigned long slotID, bool recognised)
{
    // Set before the lookup, so even a false return leaves the panel pointing at this slot id.
    m_slotID = slotID;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return false;
    const SlotSnapshot snap = slot->Snapshot();

    m_pSlotInfoList->DeleteAllItems();
    AddRow(m_pSlotInfoList, 0, __(10100, "Description"), Utf8ToWx(snap.slotDescription));
    AddRow(m_pSlotInfoList, 1, __(10102, "Manufacturer"), Utf8ToWx(snap.slotManufacturer));
    AddRow(m_pSlotInfoList, 2, __(10109, "Flags"), Utf8ToWx(wxSlotInfoPanel::ParseSlotFlags(snap.slotFlags)));
    AddRow(m_pSlotInfoList, 3, __(10110, "Hardware Version"), Utf8ToWx(slot->SlotHardwareVersion()));
    AddRow(m_pSlotInfoList, 4, __(10111, "Firmware Version"), Utf8ToWx(slot->SlotFirmwareVersion()));

    // The index numbers select fields of the token information held by CMgr_Slot; each row uses
    // them as given.
    auto number = [&](unsigned index) { return Utf8ToWx(ULONG2String(slot->GetTokenRetLongInfo(index), false)); };
    auto text = [&](unsigned index) { return Utf8ToWx(slot->GetTokenRetStrInfo(index)); };
    // Read once, both to test for emptiness and to show the text.
    const std::string timer = slot->GetTokenRetStrInfo(15);
    wxListCtrl* list = m_pTokenInfoList;
    list->DeleteAllItems();
    AddRow(list, 0, __(10112, "Token Name"),
           snap.tokenRecognized ? Utf8ToWx(snap.tokenLabel) : __(10106, "<Card not recognized>"));
    AddRow(list, 1, __(10102, "Manufacturer"), text(11));
    AddRow(list, 2, __(10113, "Model"), text(12));
    AddRow(list, 3, __(10114, "Serial number"), text(13));
    AddRow(list, 4, __(10109, "Flags"), Utf8ToWx(ParseTokenFlags(slot->GetTokenRetLongInfo(10))));
    AddRow(list, 5, __(10115, "Max session number"), number(8));
    AddRow(list, 6, __(10117, "Max R/W session number"), number(6));
    AddRow(list, 7, __(10119, "Max PIN Length"), number(4));
    AddRow(list, 8, __(10120, "Min PIN Length"), number(5));
    AddRow(list, 9, __(10121, "Public space"), number(1));
    AddRow(list, 10, __(10122, "Free public space"), number(3));
    AddRow(list, 11, __(10125, "Hardware Version"), text(16));
    AddRow(list, 12, __(10126, "Firmware Version"), text(17));
    AddRow(list, 13, __(10127, "Token Timer"), timer.empty() ? __(10128, "<No built-in timer>") : Utf8ToWx(timer));

    // Without a tree, or without item data, the lists stay filled and the button states are left
    // untouched.
    if (g_SlotsTree == nullptr) return true;
    g_SelItem = g_SlotsTree->GetItemIdBySlotId(slotID);
    wxItemData* data = ItemDataOf(g_SelItem);
    if (data == nullptr) return true;

    // With both recognised and snap.tokenRecognized true, log-in is enabled only while no user is
    // logged in, and the other four buttons are enabled. With recognised true but an unrecognised
    // snapshot, the log-in state set below is overridden by the disable loop. With recognised
    // false, all five are disabled and the item's mark is left as it was.
    if (recognised) {
        // The item's mark follows the slot's own log-in state, overwriting whatever a caller set
        // before.
        const bool loggedIn = slot->IsLoginAsUser();
        data->m_bLoggedIn = loggedIn;
        m_pLoginButton->Enable(!loggedIn);
        if (snap.tokenRecognized) {
            for (wxButton* button :
                 {m_pChangeTokenNameButton, m_pChangeUserPinButton, m_pChangeSOPinButton, m_pUnlockTokenButton})
                button->Enable();
            return true;
        }
    }
    // The initialise button stays as it is: an unrecognised card is what
    // it is for.
    for (wxButton* button :
         {m_pLoginButton, m_pChangeTokenNameButton, m_pChangeUserPinButton, m_pChangeSOPinButton, m_pUnlockTokenButton})
        button->Disable();
    return true;
}

// Disables log-in and marks the item. FillListCtrlContent then re-reads IsLoginAsUser, so when the
// item is found the final mark and button state follow the slot.
void wxTokenInfoPanel::MarkLoggedIn(unsigned long slotID)
{
    m_pLoginButton->Disable();
    if (g_SlotsTree != nullptr) g_SelItem = g_SlotsTree->GetItemIdBySlotId(slotID);
    if (wxItemData* data = ItemDataOf(g_SelItem)) data->m_bLoggedIn = true;
    FillListCtrlContent(slotID, true);
}

bool wxTokenInfoPanel::RefreshWhenLoggedOut(unsigned long slotID)
{
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    // False when the slot is unknown, holds no token, or a user is still logged in. Callers
    // re-enable log-in only on true.
    if (slot == nullptr || !slot->TokenPresent() || slot->IsLoginAsUser()) return false;
    slot->RefreshTokenInfo();
    FillListCtrlContent(slotID, true);
    return true;
}

void wxTokenInfoPanel::ShowNewLabel(unsigned long slotID)
{
    if (g_SlotsTree == nullptr) return;
    g_SelItem = g_SlotsTree->GetItemIdBySlotId(slotID);
    const wxItemData* data = ItemDataOf(g_SelItem);
    if (data == nullptr) return;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(data->m_slotID);
    if (slot == nullptr) return;
    const std::string label = slot->TokenLabel();
    // The item text becomes the description followed by the label in brackets; a description
    // "Reader 0" and label "Key" give "Reader 0 [Key]".
    g_SlotsTree->SetItemText(g_SelItem, Utf8ToWx(slot->SlotDescription() + " [" + label + "]"));
    // Row 0, column 1 is the Token Name value set by FillListCtrlContent. It is updated only when
    // the list has rows.
    if (m_pTokenInfoList->GetItemCount() > 0) m_pTokenInfoList->SetItem(0, 1, Utf8ToWx(label));
}

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent&)
{
    // Copied once, so later redraws use the slot the dialog ran for.
    const unsigned long slotID = m_slotID;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return;

    g_IsFingrel = 0;
    bool byFinger = false;
    // The whole model string must equal kFingerprintModel; a model that only starts with it falls
    // back to the PIN dialog.
    if (slot->GetTokenRetStrInfo(12) == kFingerprintModel) {
        g_IsFingrel = 1;
        const auto isBioActive = mgr::AuxEntryOf<mgr::E_isBioActive_t>(m_pAuxFuncList, mgr::kAuxIsBioActive);
        // The PIN dialog is used when the auxiliary entry is missing or reports CK_FALSE for this
        // slot.
        byFinger = isBioActive != nullptr && isBioActive(slotID) != CK_FALSE;
    }
    int result = 0;
    if (byFinger) {
        wxFingerRegAndVerify dialog(slotID, this, kVerifyFinger);
        result = dialog.ShowModal();
    } else {
        wxLoginDlg dialog(slotID, this);
        result = dialog.ShowModal();
    }
    // ShowModal returns 1 only on success; a cancel or failure changes nothing here.
    if (result != 1 || g_SlotsTree == nullptr) return;

    m_pLoginButton->Disable();
    g_SelItem = g_SlotsTree->GetItemIdBySlotId(slotID);
    if (wxItemData* data = ItemDataOf(g_SelItem)) data->m_bLoggedIn = true;
    FillListCtrlContent(slotID, true);
    wxTreeItemIdValue cookie;
    // Without a child the expansion and selection are skipped. A child other than the data
    // management item is expanded but neither marked nor selected.
    const wxTreeItemId child = g_SlotsTree->GetFirstChild(g_SelItem, cookie);
    if (!child.IsOk()) return;
    g_SlotsTree->Expand(g_SelItem);
    wxItemData* childData = ItemDataOf(child);
    if (childData == nullptr || childData->m_itemType != kItemDataMgr) return;
    childData->m_bLoggedIn = true;
    // Moving the selection to the data management child hands the right pane over through the
    // tree's selection handling.
    g_SlotsTree->SelectItem(child);
    g_SlotsTree->SetFocus();
}

void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent&)
{
    const unsigned long slotID = m_slotID;
    wxChangeUserPinDlg dialog(slotID, this);
    // On success ModifyDataItem gives the slot item its data management child, marked as logged
    // in.
    if (dialog.ShowModal() == 1) {
        MarkLoggedIn(slotID);
        if (g_SlotsTree != nullptr) g_SlotsTree->ModifyDataItem(slotID, true);
        // The dialog still exists on the stack, so it parents the message box after ShowModal has
        // returned.
        ShowMsg(&dialog, 814, "Change User PIN successfully!");
        return;
    }
    // After a failure or cancel, log-in is re-enabled only when the token is present and nobody is
    // logged in.
    if (RefreshWhenLoggedOut(slotID)) m_pLoginButton->Enable();
}

void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent&)
{
    const unsigned long slotID = m_slotID;
    wxChangeSOPinDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    // Checked before the result, so a logout the dialog caused is applied even when the PIN change
    // itself failed.
    if (dialog.m_loggedOut) SetLoginState(false, slotID);
    if (result == 1) {
        FillListCtrlContent(slotID, true);
        ShowMsg(&dialog, 834, "Change SO PIN successfully!");
        return;
    }
    if (RefreshWhenLoggedOut(slotID)) m_pLoginButton->Enable();
}

void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent&)
{
    const unsigned long slotID = m_slotID;
    wxUnlockTokenDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    // As in the SO PIN change: a logout the dialog reports is applied whatever the result.
    if (dialog.m_loggedOut) SetLoginState(false, slotID);
    if (result == 1) {
        MarkLoggedIn(slotID);
        if (g_SlotsTree != nullptr) g_SlotsTree->ModifyDataItem(slotID, true);
        ShowMsg(&dialog, 844, "Unlock token successfully!");
        return;
    }
    if (RefreshWhenLoggedOut(slotID)) m_pLoginButton->Enable();
}

void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent&)
{
    const unsigned long slotID = m_slotID;
    wxInitTokenDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    if (dialog.m_loggedOut) SetLoginState(false, slotID);
    if (result != 1) {
        // The log-in button stays as it is: an unrecognised card keeps it off.
        RefreshWhenLoggedOut(slotID);
        return;
    }
    // Sets g_SelItem, which the next line then uses to find the slot's item.
    ShowNewLabel(slotID);
    if (wxItemData* data = ItemDataOf(g_SelItem)) {
        data->m_bLoggedIn = true;
        // An empty or unrecognised slot item becomes a token item, so SetLoginState, which acts
        // only on kItemToken items, reaches it afterwards.
        data->m_itemType = kItemToken;
    }
    FillListCtrlContent(slotID, true);
    if (g_SlotsTree != nullptr) g_SlotsTree->ModifyDataItem(slotID, true);
    ShowMsg(&dialog, 855, "Inistialize token successfully!");
}

void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent&)
{
    const unsigned long slotID = m_slotID;
    wxChangeTokenNameDlg dialog(slotID, this);
    // Nothing is redrawn after a cancel or failure; only the label changes on success.
    if (dialog.ShowModal() != 1) return;
    ShowNewLabel(slotID);
    ShowMsg(&dialog, 823, "Change token name successfully!");
}

void wxTokenInfoPanel::SetLoginState(bool state, unsigned long slotID)
{
    if (g_SlotsTree == nullptr) return;
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(slotID);
    // GetItemIdBySlotId returns the root when the slot has no item, so the root is rejected here.
    if (!item.IsOk() || item == g_SlotsTree->GetRootItem()) return;
    wxItemData* data = ItemDataOf(item);
    if (data == nullptr || data->m_itemType != kItemToken) return;
    data->m_bLoggedIn = state;
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = g_SlotsTree->GetFirstChild(item, cookie);
    if (child.IsOk()) {
        wxItemData* childData = ItemDataOf(child);
        // A first child that is not the data management item stops the method before the button
        // and logout steps.
        if (childData == nullptr || childData->m_itemType != kItemDataMgr) return;
        childData->m_bLoggedIn = state;
    }
    // For other slots only the tree marks change; the panel and the slot's session are left alone.
    if (slotID != m_slotID) return;
    m_pLoginButton->Enable();
    if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID)) slot->LogoutUser();
}

void wxTokenInfoPanel::SetLogOut(wxCommandEvent& event)
{
    const CK_SLOT_ID slotID = mgr::gui::TakeSlotEventSlot(event);
    // Slot id 0 is ignored.
    if (slotID == 0 || g_SlotsTree == nullptr) return;
    const wxItemData* selected = ItemDataOf(g_SlotsTree->GetSelection());
    // Only redraws when the selected item belongs to this slot. For example, an event for slot 2
    // while slot 5 is selected does nothing.
    if (selected == nullptr || selected->m_slotID != slotID) return;
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(slotID);
    FillListCtrlContent(slotID, true);
    // If the data management child was selected, the selection moves back to the slot's own item.
    g_SlotsTree->SelectItem(item);
    g_SlotsTree->SetFocus();
}
