// The dialog that deletes one fingerprint.
#include "manager/gui/finger_delete_dlg.h"

#include <cstdio>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/finger_map.h"
#include "manager/core/finger_step.h"
#include "manager/core/p11_client.h"
#include "manager/gui/wx_lang.h"

wxBEGIN_EVENT_TABLE(wxFingerDelete, wxDialog)
    EVT_BUTTON(wxID_OK, wxFingerDelete::OnButtonOK)
    EVT_BUTTON(XRCID("wxID_Cancel"), wxFingerDelete::OnButtonCancel)
    EVT_TEXT(XRCID("wxID_wxComBOBOX_FINGER_ID"), wxFingerDelete::OnComboTextChanged)
wxEND_EVENT_TABLE()

wxFingerDelete::wxFingerDelete(unsigned long slotId, wxWindow* parent)
    : m_slotId(slotId), m_pAuxFuncList(GetP11AuxFunc())
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DELETE_FINGER");
    wx_ml_loadDlgStr(this);
    m_pText1 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_Delete_Text1")));
    m_pText2 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_Delete_Text2")));
    m_pText3 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_Delete_Text3")));
    m_pFingerIds = dynamic_cast<wxComboBox*>(FindWindow(XRCID("wxID_wxComBOBOX_FINGER_ID")));
    // OK stays off until the combo's text first changes, so nothing can be sent before a choice.
    if (wxWindow* ok = FindWindow(wxID_OK)) ok->Disable();
    getFingers();
}

void wxFingerDelete::getFingers()
{
    const auto getCount = mgr::AuxEntryOf<mgr::E_GetFingerCount_t>(m_pAuxFuncList, mgr::kAuxGetFingerCount);
    unsigned char map[mgr::kFingerMapBytes] = {};
    CK_ULONG len = sizeof map;
    // When the enrolment map cannot be read, both m_enrolled and the combo stay empty, so OK can
    // never find an id to send.
    if (getCount == nullptr || getCount(m_slotId, map, &len) != CKR_OK) {
        std::puts("get finger count error -------------- ");
        return;
    }
    // The reported length is capped at the buffer's size before the map is decoded, e.g. a
    // reported length larger than kFingerMapBytes decodes only kFingerMapBytes bytes.
    m_enrolled = GetFingerList(map, len < sizeof map ? len : sizeof map);
    if (m_pFingerIds == nullptr) return;
    // Each id is shown with at least two digits, e.g. 3 as "03", while the numbers themselves stay
    // in m_enrolled for the check at OK.
    for (unsigned id : m_enrolled) m_pFingerIds->Append(wxString::Format("%02u", id));
}

void wxFingerDelete::OnComboTextChanged(wxCommandEvent&)
{
    if (wxWindow* ok = FindWindow(wxID_OK)) ok->Enable();
}

void wxFingerDelete::OnButtonOK(wxCommandEvent&)
{
    if (m_pFingerIds == nullptr) return;
    // Only an id the token listed is sent; typed text that names none is
    // ignored and the dialog stays open.
    const int id = ChosenFingerId(WxToUtf8(m_pFingerIds->GetValue()), m_enrolled);
    if (id < 0) return;
    const auto deleteFinger = mgr::AuxEntryOf<mgr::E_DeleteFinger_t>(m_pAuxFuncList, mgr::kAuxDeleteFinger);
    if (deleteFinger == nullptr) return;
    // The id is non-negative here and comes from m_enrolled, so it is sent as one byte.
    const CK_RV rv = deleteFinger(m_slotId, static_cast<unsigned char>(id));
    if (rv == CKR_OK) {
        std::puts("delete successfully");
        // Success ends with 1, the same result Cancel gives.
        EndModal(1);
        return;
    }
    // Any refusal prints a line to stdout and leaves the dialog open; the token's refusal to
    // delete its last fingerprint gets its own line.
    if (rv == kFingerLastOne)
        std::puts("this is lastest finger .don't allow to delete it ...");
    else
        std::printf("delete error ,rv = %08lx ...\n", static_cast<unsigned long>(rv));
    std::fflush(stdout);
}

void wxFingerDelete::OnButtonCancel(wxCommandEvent&) { EndModal(1); }
