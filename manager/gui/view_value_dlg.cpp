// The object attribute viewer.
#include "manager/gui/view_value_dlg.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <string>

#include "manager/core/attr_view.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/core/value_dump.h"
#include "manager/gui/wx_lang.h"

namespace {

// The bytes of one dump line.
constexpr unsigned int kDumpBytesPerLine = 16;

}  // namespace

wxBEGIN_EVENT_TABLE(wxViewValueDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxViewValueDlg::OnButtonOK)
    EVT_LIST_ITEM_SELECTED(XRCID("ID_LISTCTRL_FIELD"), wxViewValueDlg::OnItemSelected)
wxEND_EVENT_TABLE()

wxViewValueDlg::wxViewValueDlg(unsigned long slotId, wxWindow* parent, const MGR_P11_OBJ* object) : m_object(object)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_VIEWVALUE");
    wx_ml_loadDlgStr(this);
    m_pList = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_FIELD")));
    m_pValue = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_VALUE")));
    m_pOk = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    if (m_pList == nullptr || m_pValue == nullptr || m_object == nullptr) return;
    FitDumpLines();
    m_pList->ClearAll();
    InitListHeader();

    // Nothing is read without the module, the slot or its session; the
    // title still names the class.
    CK_FUNCTION_LIST* f = p11Func;
    CK_SESSION_HANDLE session = 0;
    CMgr_Slot* slot = f != nullptr ? GetMgr_SlotMgr().GetSlot(slotId) : nullptr;
    if (slot == nullptr || slot->GetSessionHandle(&session) != CKR_OK || session == 0) f = nullptr;
    const mgr::ObjectView view = mgr::ReadObjectView(f, session, m_object->hObject, m_object->ulClass);
    SetTitle(Utf8ToWx(view.title));

    // The records are all made before any row points at one.
    m_values.reserve(view.rows.size());
    for (const mgr::AttrRow& row : view.rows) m_values.push_back(ValueRecord{row.bytes});
    for (size_t i = 0; i < view.rows.size(); ++i) {
        const long at = m_pList->InsertItem(m_pList->GetItemCount(), Utf8ToWx(view.rows[i].name));
        if (!view.rows[i].shown.empty()) m_pList->SetItem(at, 1, Utf8ToWx(view.rows[i].shown));
        m_pList->SetItemPtrData(at, reinterpret_cast<wxUIntPtr>(&m_values[i]));
    }
}

// The layout's width cuts each dump line at its sixteenth byte: the value
// box is made wide enough for a whole line in its own font, and the dialog
// for the box.
void wxViewValueDlg::FitDumpLines()
{
    // Wide characters, should the font not be of fixed width.
    const std::vector<unsigned char> wide(kDumpBytesPerLine, 'W');
    std::string line = nByteToStr(kDumpBytesPerLine, wide.data(), 1, kDumpBytesPerLine);
    line.erase(line.find_last_not_of("\r\n") + 1);
    const wxSize box = m_pValue->GetSizeFromTextSize(m_pValue->GetTextExtent(Utf8ToWx(line)).x);
    const wxSize least = m_pValue->GetMinSize();
    m_pValue->SetMinSize(wxSize(std::max(box.x, least.x), least.y));
    if (GetSizer() == nullptr) return;
    const wxSize fits = GetSizer()->ComputeFittingWindowSize(this);
    const wxSize now = GetSize();
    SetSize(std::max(now.x, fits.x), std::max(now.y, fits.y));
    Layout();
    CentreOnParent();
}

void wxViewValueDlg::InitListHeader()
{
    m_pList->InsertColumn(0, __(10135, "Type"), wxLIST_FORMAT_LEFT, 200);
    m_pList->InsertColumn(1, __(10136, "Value"), wxLIST_FORMAT_LEFT, 200);
}

void wxViewValueDlg::OnButtonOK(wxCommandEvent&) { EndModal(1); }

void wxViewValueDlg::OnItemSelected(wxListEvent& event)
{
    const auto* record = reinterpret_cast<const ValueRecord*>(m_pList->GetItemData(event.GetIndex()));
    if (record == nullptr) {
        m_pValue->Clear();
        return;
    }
    const std::string dump =
        nByteToStr(static_cast<unsigned int>(record->bytes.size()), record->bytes.data(), 1, kDumpBytesPerLine);
    m_pValue->SetValue(Utf8ToWx(dump));
}
