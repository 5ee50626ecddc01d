// The fingerprint manager dialog.
#include "manager/gui/finger_mgr_dlg.h"

#include <cstdio>

#include <wx/button.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/finger_delete_dlg.h"
#include "manager/gui/finger_reg_verify_dlg.h"
#include "manager/gui/message_box.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"

namespace {

// The mode values for wxFingerRegAndVerify: 1 enrols, and any other value verifies.
constexpr int kVerifyMode = 0;
constexpr int kRegisterMode = 1;

// The hand picture is drawn larger than its place in the layout.
constexpr int kHandWidth = 250;
constexpr int kHandHeight = 189;

// Null when the loaded resource has no control of that name or it is not a button;
// EnableEnrolledButtons skips such nulls.
wxButton* ButtonOf(wxWindow* dialog, const char* name)
{
    return dynamic_cast<wxButton*>(dialog->FindWindow(XRCID(name)));
}

}  // namespace

wxBEGIN_EVENT_TABLE(wxFingerMgrDlg, wxDialog)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Verify"), wxFingerMgrDlg::OnButtonVerifyFinger)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Register"), wxFingerMgrDlg::OnButtonRegFinger)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Delete"), wxFingerMgrDlg::OnButtonDelFigner)
    EVT_BUTTON(XRCID("ID_BUTTON_Finger_Format"), wxFingerMgrDlg::OnButtonFormatFinger)
    EVT_BUTTON(wxID_OK, wxFingerMgrDlg::OnButtonOK)
wxEND_EVENT_TABLE()

wxFingerMgrDlg::wxFingerMgrDlg(unsigned long slotId, wxWindow* parent)
    : m_slotId(slotId), m_pParent(parent), m_pAuxFuncList(GetP11AuxFunc())
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_FINGER_MGR");
    wx_ml_loadDlgStr(this);
    m_pVerify = ButtonOf(this, "ID_BUTTON_Finger_Verify");
    m_pRegister = ButtonOf(this, "ID_BUTTON_Finger_Register");
    m_pDelete = ButtonOf(this, "ID_BUTTON_Finger_Delete");
    m_pFormat = ButtonOf(this, "ID_BUTTON_Finger_Format");
    m_pOk = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    FitHandPicture();
    const auto isBioActive = mgr::AuxEntryOf<mgr::E_isBioActive_t>(m_pAuxFuncList, mgr::kAuxIsBioActive);
    // A missing isBioActive entry counts as no enrolled finger, so Verify, Delete and Format start
    // disabled.
    m_enrolled = isBioActive != nullptr && isBioActive(m_slotId) != CK_FALSE;
    if (!m_enrolled) EnableEnrolledButtons(false);
}

// Every valid static bitmap in the dialog that is not already 250x189 is rescaled to exactly that
// size, e.g. a 500x378 picture becomes 250x189; other proportions are stretched.
void wxFingerMgrDlg::FitHandPicture()
{
    for (wxWindow* child : GetChildren()) {
        auto* picture = dynamic_cast<wxStaticBitmap*>(child);
        if (picture == nullptr) continue;
        const wxBitmap bitmap = picture->GetBitmap();
        if (!bitmap.IsOk() || (bitmap.GetWidth() == kHandWidth && bitmap.GetHeight() == kHandHeight)) continue;
        picture->SetBitmap(wxBitmap(bitmap.ConvertToImage().Scale(kHandWidth, kHandHeight, wxIMAGE_QUALITY_HIGH)));
    }
}

void wxFingerMgrDlg::EnableEnrolledButtons(bool on)
{
    // Register is left out of the list: it stays on so a first finger can be enrolled.
    for (wxButton* button : {m_pVerify, m_pDelete, m_pFormat})
        if (button != nullptr) button->Enable(on);
}

void wxFingerMgrDlg::OnButtonVerifyFinger(wxCommandEvent&)
{
    wxFingerRegAndVerify dialog(m_slotId, this, kVerifyMode);
    dialog.ShowModal();
}

void wxFingerMgrDlg::OnButtonRegFinger(wxCommandEvent&)
{
    wxFingerRegAndVerify dialog(m_slotId, this, kRegisterMode);
    // Only a result of 1, a finger enrolled, turns the other buttons on; a closed dialog gives 2
    // and changes nothing.
    if (dialog.ShowModal() == 1) {
        m_enrolled = true;
        EnableEnrolledButtons(true);
    }
}

void wxFingerMgrDlg::OnButtonDelFigner(wxCommandEvent&)
{
    // The result is not checked: m_enrolled and the buttons keep their state even after a
    // deletion.
    wxFingerDelete dialog(m_slotId, this);
    dialog.ShowModal();
}

void wxFingerMgrDlg::OnButtonFormatFinger(wxCommandEvent&)
{
    // The question box is parented to the window this dialog was created with, not to the dialog
    // itself.
    const int answer =
        ShowMsg(m_pParent, 88888,
                "This operation will delete all registered fingerprints in FingrelZarq and it cannot revoke. The User "
                "PIN will be activated when the operation complete, and you need to input correct PIN to login.",
                wxYES_NO);
    if (answer != wxYES) return;
    const auto clearFinger = mgr::AuxEntryOf<mgr::E_ClearFinger_t>(m_pAuxFuncList, mgr::kAuxClearFinger);
    // A missing clear entry or a failed clear ends the handler with no message and the dialog
    // still open.
    if (clearFinger == nullptr || clearFinger(m_slotId) != CKR_OK) return;

    // After the clear, the slot's cached session is logged out and its token info reread; a
    // missing slot, session or function list skips both.
    if (CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId)) {
        CK_SESSION_HANDLE session = 0;
        if (slot->GetSessionHandle(&session) == CKR_OK && session != 0 && p11Func != nullptr)
            p11Func->C_Logout(session);
        slot->RefreshTokenInfo();
    }
    if (g_SlotsTree != nullptr) {
        // The global selection is set to the slot's item; only when that item has a child is it
        // toggled and reselected and the dialog ended with 1.
        g_SelItem = g_SlotsTree->GetItemIdBySlotId(m_slotId);
        wxTreeItemIdValue cookie;
        if (g_SelItem.IsOk() && g_SlotsTree->GetFirstChild(g_SelItem, cookie).IsOk()) {
            g_SlotsTree->Toggle(g_SelItem);
            g_SlotsTree->SelectItem(g_SelItem);
            EndModal(1);
            return;
        }
    }
    // Otherwise the dialog stays open and only a line on stdout tells of it.
    std::puts("item didn't get");
    std::fflush(stdout);
}

void wxFingerMgrDlg::OnButtonOK(wxCommandEvent&) { EndModal(1); }
