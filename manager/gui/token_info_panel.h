// The right pane for a slot holding a token: the slot's and the token's
// information, and the buttons of the user and security-officer operations,
// which the main frame's Operation menu and the tree's pop-up forward to.
#pragma once

#include <string>

#include <wx/event.h>
#include <wx/panel.h>
#include <wx/treebase.h>

#include "manager/core/aux_list.h"

class wxButton;
class wxListCtrl;
class wxStaticText;

// A number as the panel shows it: the low 32 bits as a signed "%d", or as
// "0x%08X".
std::string ULONG2String(unsigned long value, bool hexadecimal);

class wxTokenInfoPanel : public wxPanel {
public:
    explicit wxTokenInfoPanel(wxWindow* parent);

    // Sets the translated texts of the panel; always true.
    bool AddListCtrlHeader();
    // Shows that slot; false (only the current slot id changed) when the
    // registry does not know it.
    bool FillListCtrlContent(unsigned long slotID, bool recognised);
    // Marks the slot's items; for the panel's own slot also logs the user out.
    void SetLoginState(bool state, unsigned long slotID);
    static std::string ParseTokenFlags(unsigned long flags);

    void OnButtonLogin(wxCommandEvent& event);
    void OnButtonChangeUserPin(wxCommandEvent& event);
    void OnButtonChangeTokenName(wxCommandEvent& event);
    void OnButtonChangeSOPin(wxCommandEvent& event);
    void OnButtonUnlockToken(wxCommandEvent& event);
    void OnButtonInitToken(wxCommandEvent& event);
    // The time-out thread's event: redraws the panel when its token was
    // logged out by the module.
    void SetLogOut(wxCommandEvent& event);

    wxListCtrl* m_pTokenInfoList = nullptr;
    wxWindow* m_pParent = nullptr;
    wxListCtrl* m_pSlotInfoList = nullptr;
    unsigned long m_slotID = 0;
    wxStaticText* m_pTokenSlotStatic = nullptr;
    wxStaticText* m_pTokenStatic = nullptr;
    wxStaticText* m_pUserStatic = nullptr;
    wxStaticText* m_pSOStatic = nullptr;
    mgr::AUX_FUNC_LIST* m_pAuxFuncList = nullptr;
    wxButton* m_pLoginButton = nullptr;
    wxButton* m_pChangeTokenNameButton = nullptr;
    wxButton* m_pChangeUserPinButton = nullptr;
    wxButton* m_pChangeSOPinButton = nullptr;
    wxButton* m_pUnlockTokenButton = nullptr;
    wxButton* m_pInitTokenButton = nullptr;

private:
    // After a successful user PIN change or unblocking: logged in, marked.
    void MarkLoggedIn(unsigned long slotID);
    // After a cancelled dialog: the token re-read while nobody is logged in.
    bool RefreshWhenLoggedOut(unsigned long slotID);
    // Item text and token name row after a label change.
    void ShowNewLabel(unsigned long slotID);

    wxDECLARE_EVENT_TABLE();
};

// 1 when the last log-in found the fingerprint model.
extern int g_IsFingrel;
// The tree item the panel and the tree last worked on.
extern wxTreeItemId g_SelItem;
