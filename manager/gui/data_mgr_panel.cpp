// The data management panel.
#include "manager/gui/data_mgr_panel.h"

#include <algorithm>
#include <cstdio>

#include <openssl/x509.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/export_file_name.h"
#include "manager/core/import/cert_label.h"
#include "manager/core/object_group_key.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/busy_call.h"
#include "manager/gui/file_chooser.h"
#include "manager/gui/finger_mgr_dlg.h"
#include "manager/gui/import_cert_dlg.h"
#include "manager/gui/message_box.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/view_value_dlg.h"
#include "manager/gui/wx_lang.h"
#include "manager/resources/data_cert.xpm"
#include "manager/resources/data_prikey.xpm"
#include "manager/resources/data_pubkey.xpm"
#include "manager/resources/data_rootdata.xpm"

namespace {

// CKA_VALUE in the usual two calls; false (and `out` empty) on any failure.
bool ReadValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, mgr::CertBytes& out)
{
    out.clear();
    // A zero session is taken as no session, as CK_INVALID_HANDLE is 0 in PKCS#11.
    if (f == nullptr || session == 0) return false;
    CK_ATTRIBUTE attr = {CKA_VALUE, nullptr, 0};
    // The first call passes a null buffer, so the module reports only the length.
    // CK_UNAVAILABLE_INFORMATION means the value cannot be read, for example a sensitive key.
    if (f->C_GetAttributeValue(session, handle, &attr, 1) != CKR_OK || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    mgr::CertBytes value(attr.ulValueLen);
    attr.pValue = value.data();
    // The second call may report fewer bytes than the first did. A length beyond the buffer is
    // refused, and a shorter one trims the vector to what was written.
    if (f->C_GetAttributeValue(session, handle, &attr, 1) != CKR_OK || attr.ulValueLen > value.size()) return false;
    value.resize(attr.ulValueLen);
    out = std::move(value);
    return true;
}

// No slot and a failed session lookup both give 0, so callers test one value.
CK_SESSION_HANDLE SessionOf(CMgr_Slot* slot)
{
    CK_SESSION_HANDLE session = 0;
    if (slot == nullptr || slot->GetSessionHandle(&session) != CKR_OK) return 0;
    return session;
}

// How one object class appears in the tree: the arguments for its label and its image index.
struct ClassView {
    unsigned long id;
    const char* text;
    int image;
};

// Shown classes: data, certificate, public key, private key.
bool ViewOf(CK_OBJECT_CLASS cls, ClassView& view)
{
    switch (cls) {
        case CKO_DATA:
            view = {10133, "Data", kDataImageNone};
            return true;
        case CKO_CERTIFICATE:
            view = {10130, "Certificate", kDataImageCert};
            return true;
        case CKO_PUBLIC_KEY:
            view = {10131, "PublicKey", kDataImagePubKey};
            return true;
        case CKO_PRIVATE_KEY:
            view = {10132, "PrivateKey", kDataImagePriKey};
            return true;
        // Any other class, for example secret keys, makes Insert2Tree skip the object.
        default:
            return false;
    }
}

// Tolerates null because any button may be missing from the layout.
void SetOn(wxButton* button, bool on)
{
    if (button != nullptr) button->Enable(on);
}

}  // namespace

wxBEGIN_EVENT_TABLE(wxDataMgrPanel, wxPanel)
    EVT_TREE_SEL_CHANGED(XRCID("ID_TREECTRL_DATACONTENT"), wxDataMgrPanel::OnTreeSelChanged)
    EVT_BUTTON(XRCID("ID_BUTTON_IMPORT"), wxDataMgrPanel::OnButtonImportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_EXPORT"), wxDataMgrPanel::OnButtonExportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_VIEW"), wxDataMgrPanel::OnButtonViewValue)
    EVT_BUTTON(XRCID("ID_BUTTON_FINGERMGR"), wxDataMgrPanel::OnButtonFingerMgr)
    EVT_BUTTON(XRCID("ID_BUTTON_DELETE"), wxDataMgrPanel::OnButtonDelete)
wxEND_EVENT_TABLE()

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_DATAMGR");
    wx_ml_loadDlgStr(this);
    m_pTree = dynamic_cast<wxTreeCtrl*>(FindWindow(XRCID("ID_TREECTRL_DATACONTENT")));
    m_pBtnImport = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_IMPORT")));
    m_pBtnExport = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_EXPORT")));
    m_pBtnView = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_VIEW")));
    m_pBtnFinger = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_FINGERMGR")));
    m_pBtnDelete = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_DELETE")));
    m_pCertStatic = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_CERT_STATIC")));
    AddListCtrlHeader();
    // All action buttons start off; SetImportBtnStat and the selection handler turn them on.
    for (wxButton* button : {m_pBtnImport, m_pBtnExport, m_pBtnView, m_pBtnFinger, m_pBtnDelete}) SetOn(button, false);
    m_bLoggedIn = false;
    CreateImageList();
}

wxDataMgrPanel::~wxDataMgrPanel()
{
    // The tree does not own its image list.
    if (m_pTree != nullptr) m_pTree->SetImageList(nullptr);
    delete m_pImages;
}

bool wxDataMgrPanel::AddListCtrlHeader()
{
    // Labels are set after the layout's strings are loaded, and Layout() then fits the controls to
    // the new text lengths.
    if (m_pCertStatic != nullptr) m_pCertStatic->SetLabel(__(10150, "Your Certificates:"));
    if (m_pBtnImport != nullptr) m_pBtnImport->SetLabel(__(10151, "Import"));
    if (m_pBtnExport != nullptr) m_pBtnExport->SetLabel(__(10152, "Export"));
    if (m_pBtnView != nullptr) m_pBtnView->SetLabel(__(10153, "View"));
    if (m_pBtnFinger != nullptr) m_pBtnFinger->SetLabel(__(10155, "FingerMgr"));
    if (m_pBtnDelete != nullptr) m_pBtnDelete->SetLabel(__(10154, "Delete"));
    Layout();
    return true;
}

void wxDataMgrPanel::CreateImageList()
{
    if (m_pTree == nullptr) return;
    // The list is created once and emptied on each call, so a rebuild never duplicates images.
    // Their indices are 0 to 3 in the order they are added.
    if (m_pImages == nullptr) m_pImages = new wxImageList(16, 16, true);
    m_pImages->RemoveAll();
    m_pImages->Add(wxBitmap(data_rootdata_xpm));
    m_pImages->Add(wxBitmap(data_cert_xpm));
    m_pImages->Add(wxBitmap(data_pubkey_xpm));
    m_pImages->Add(wxBitmap(data_prikey_xpm));
    m_pTree->SetImageList(m_pImages);
}

// ---------------------------------------------------------------- tree

const MGR_P11_OBJ* wxDataMgrPanel::ObjectOf(const wxTreeItemId& item) const
{
    if (!item.IsOk()) return nullptr;
    // Items without wxCertTreeItemData, such as the root, give null.
    const auto* data = dynamic_cast<const wxCertTreeItemData*>(m_pTree->GetItemData(item));
    return data != nullptr ? &data->m_object : nullptr;
}

bool wxDataMgrPanel::IsGroup(const wxTreeItemId& item) const
{
    // A group is a direct child of the root; the root itself never counts as a group.
    return item.IsOk() && m_rootItem.IsOk() && item != m_rootItem && m_pTree->GetItemParent(item) == m_rootItem;
}

wxTreeItemId wxDataMgrPanel::FindGroup(const MGR_P11_OBJ& object)
{
    wxTreeItemIdValue cookie;
    // Linear scan of the root's children; the first one whose object is in the same group by
    // mgr::SameGroup on the ids wins. None gives an invalid id.
    for (wxTreeItemId child = m_pTree->GetFirstChild(m_rootItem, cookie); child.IsOk();
         child = m_pTree->GetNextChild(m_rootItem, cookie)) {
        const MGR_P11_OBJ* owner = ObjectOf(child);
        if (owner != nullptr && mgr::SameGroup(owner->id, object.id)) return child;
    }
    return wxTreeItemId();
}

void wxDataMgrPanel::CreateRootItem(CMgr_Slot*, const MGR_P11_OBJ& object)
{
    m_curGroup = FindGroup(object);
    // An existing group is reused. Otherwise the new group is labelled with the certificate's
    // display name, which stays empty if reading or parsing the certificate fails.
    if (m_curGroup.IsOk()) return;
    std::string name;
    GetDisplayName(object.hObject, name);
    // The group item holds its own copy of the certificate object, which FindGroup later compares
    // ids against.
    m_curGroup = m_pTree->AppendItem(m_rootItem, Utf8ToWx(name), kDataImageGroup, kDataImageGroup,
                                     new wxCertTreeItemData(object));
}

void wxDataMgrPanel::Insert2Tree(unsigned long, CMgr_Slot* slot, const MGR_P11_OBJ& object)
{
    ClassView view;
    // Objects of a class ViewOf does not show never enter the tree.
    if (!ViewOf(object.ulClass, view)) return;
    m_curGroup = FindGroup(object);
    // An object whose id matches no certificate group gets a new group, labelled with the token
    // label and with no image (-1).
    if (!m_curGroup.IsOk())
        m_curGroup =
            m_pTree->AppendItem(m_rootItem, Utf8ToWx(slot->TokenLabel()), -1, -1, new wxCertTreeItemData(object));
    // Every shown object, including the certificate that made the group, becomes a child of its
    // group.
    m_pTree->AppendItem(m_curGroup, __(view.id, view.text), view.image, view.image, new wxCertTreeItemData(object));
}

void wxDataMgrPanel::SelectFirstGroup()
{
    if (!m_rootItem.IsOk()) return;
    wxTreeItemIdValue cookie;
    const wxTreeItemId first = m_pTree->GetFirstChild(m_rootItem, cookie);
    if (first.IsOk()) m_pTree->SelectItem(first);
}

void wxDataMgrPanel::DisableItemButtons()
{
    SetOn(m_pBtnExport, false);
    SetOn(m_pBtnView, false);
    SetOn(m_pBtnDelete, false);
}

// Returns 1 when the content was rebuilt and 0 otherwise. Once the slot is found, the tree is
// emptied and the item buttons turned off before any other exit, so nothing stale stays on screen.
int wxDataMgrPanel::ShowDataContent(unsigned long slotID)
{
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return 0;
    m_slotID = slotID;
    m_pTree->DeleteAllItems();
    m_rootItem = wxTreeItemId();
    DisableItemButtons();

    // Without a slot tree, or without a selected item that carries data, the panel stays empty.
    if (g_SlotsTree == nullptr) return 0;
    const wxTreeItemId selected = g_SlotsTree->GetSelection();
    if (!selected.IsOk() || g_SlotsTree->GetItemData(selected) == nullptr) return 0;
    // Import and login state are set before the token checks, so they are current even when no
    // content is shown.
    SetImportBtnStat(slotID);
    if (!slot->TokenPresent() || !slot->TokenRecognized()) return 0;

    // Every object of the token is read: seconds on a slow reader.
    wxBusyCursor busy;
    slot->LoadTokenData();
    const std::vector<MGR_P11_OBJ> objects = slot->Objects();
    // The certificate cache is rebuilt from scratch alongside the tree.
    m_certValues.clear();
    m_pTree->DeleteAllItems();
    m_rootItem = m_pTree->AddRoot("ROOT");

    // Two passes are made. The first creates groups from certificates only and caches each
    // certificate's value. The second places every object, so the module's order does not matter:
    // with [public key A, certificate A], the key still lands under A's certificate group instead
    // of a new token-label group.
    for (const MGR_P11_OBJ& object : objects) {
        if (object.ulClass != CKO_CERTIFICATE) continue;
        CreateRootItem(slot, object);
        // A certificate whose value cannot be read still gets its group, but it stays out of the
        // cache.
        if (GetCertValue(slotID, object.hObject) && !m_curCertValue.empty()) {
            m_certValues.push_back(m_curCertValue);
            m_curCertValue.clear();
        }
    }
    for (const MGR_P11_OBJ& object : objects) Insert2Tree(slotID, slot, object);

    wxTreeItemIdValue cookie;
    bool anyGroup = false;
    for (wxTreeItemId group = m_pTree->GetFirstChild(m_rootItem, cookie); group.IsOk();
         group = m_pTree->GetNextChild(m_rootItem, cookie)) {
        m_pTree->Expand(group);
        anyGroup = true;
    }
    SelectFirstGroup();
    // These are set after SelectFirstGroup, so they hold whatever its selection event changed.
    // Delete needs both a login and at least one group.
    SetOn(m_pBtnExport, false);
    SetOn(m_pBtnView, false);
    SetOn(m_pBtnDelete, m_bLoggedIn && anyGroup);
    return 1;
}

// The user login drives Import, FingerMgr (only when g_IsFingrel is nonzero) and m_bLoggedIn,
// which the selection handler reads for Delete. When logged out, Delete is turned off as well.
void wxDataMgrPanel::SetImportBtnStat(unsigned long slotID)
{
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot != nullptr && slot->IsLoginAsUser()) {
        SetOn(m_pBtnImport, true);
        SetOn(m_pBtnFinger, g_IsFingrel != 0);
        m_bLoggedIn = true;
    } else {
        SetOn(m_pBtnImport, false);
        SetOn(m_pBtnFinger, false);
        SetOn(m_pBtnDelete, false);
        m_bLoggedIn = false;
    }
}

// Behaviour by selection: with nothing or the root selected, all three buttons are off. A group
// allows only Delete, when logged in. A leaf always allows View, allows Export only for
// certificates, and allows Delete when logged in.
void wxDataMgrPanel::OnTreeSelChanged(wxTreeEvent&)
{
    const wxTreeItemId item = m_pTree->GetSelection();
    if (!item.IsOk() || item == m_rootItem) {
        DisableItemButtons();
        return;
    }
    if (IsGroup(item)) {
        SetOn(m_pBtnExport, false);
        SetOn(m_pBtnView, false);
        SetOn(m_pBtnDelete, m_bLoggedIn);
        return;
    }
    const MGR_P11_OBJ* object = ObjectOf(item);
    SetOn(m_pBtnExport, object != nullptr && object->ulClass == CKO_CERTIFICATE);
    SetOn(m_pBtnView, true);
    SetOn(m_pBtnDelete, m_bLoggedIn);
}

// ---------------------------------------------------------------- values

bool wxDataMgrPanel::GetCertValue(unsigned long slotID, CK_OBJECT_HANDLE hCert)
{
    m_curCertValue.clear();
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    // Uses the slot's own session. The overload below takes the caller's session, as the delete
    // loop does.
    if (slot == nullptr || p11Func == nullptr) return false;
    const CK_SESSION_HANDLE session = SessionOf(slot);
    if (session == 0) return false;
    return ReadValue(p11Func, session, hCert, m_curCertValue);
}

bool wxDataMgrPanel::GetCertValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE hCert)
{
    m_curCertValue.clear();
    return ReadValue(f, session, hCert, m_curCertValue);
}

bool wxDataMgrPanel::GetDisplayName(CK_OBJECT_HANDLE hCert, std::string& name)
{
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotID);
    mgr::CertBytes value;
    // Any failure returns false and leaves `name` as the caller passed it.
    if (slot == nullptr || !ReadValue(p11Func, SessionOf(slot), hCert, value)) return false;
    const unsigned char* p = value.data();
    // d2i_X509 moves `p` past the parsed bytes; `value` keeps its own data, and the certificate is
    // freed on both the success and failure paths.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(value.size()));
    if (cert == nullptr) return false;
    const int rc = mgr::GetCertLabel(cert, name);
    X509_free(cert);
    return rc == 0;
}

void wxDataMgrPanel::EraseCertValueFromMap()
{
    // Only the first equal entry goes, so a value cached twice keeps one copy.
    if (!m_curCertValue.empty()) {
        const auto it = std::find(m_certValues.begin(), m_certValues.end(), m_curCertValue);
        if (it != m_certValues.end()) m_certValues.erase(it);
    }
    m_curCertValue.clear();
}

// ---------------------------------------------------------------- buttons

void wxDataMgrPanel::FocusSlotTree()
{
    if (g_SlotsTree != nullptr) g_SlotsTree->SetFocus();
}

void wxDataMgrPanel::OnButtonExportCert(wxCommandEvent&)
{
    const wxTreeItemId item = m_pTree->GetSelection();
    if (!item.IsOk() || item == m_rootItem || IsGroup(item)) return;
    const MGR_P11_OBJ* found = ObjectOf(item);
    if (found == nullptr || found->ulClass != CKO_CERTIFICATE) return;
    // A copy is kept so that nothing after the file chooser reads through the tree item.
    const MGR_P11_OBJ object = *found;

    std::string label;
    // If the label cannot be read it stays empty, and DefaultExportName gets an empty string.
    GetDisplayName(object.hObject, label);
    FileRequest request;
    request.parent = this;
    request.message = __(873, "Select a path to export your certificate");
    request.defaultFile = Utf8ToWx(mgr::DefaultExportName(label));
    request.wildcard = "Cert files (*.cer)|*.cer";
    request.style = wxFD_SAVE | wxFD_OVERWRITE_PROMPT;
    const wxString path = ChooseFile(request);
    if (path.empty()) return;

    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotID);
    mgr::CertBytes value;
    // The value is read from the token at export time, not from the cache.
    if (slot == nullptr || p11Func == nullptr ||
        !WhileBusy([&] { return ReadValue(p11Func, SessionOf(slot), object.hObject, value); }))
        return;

    // "wb" truncates an existing file; the chooser has already asked before overwriting.
    FILE* file = std::fopen(WxToUtf8(path).c_str(), "wb");
    if (file == nullptr) {
        ShowMsg(this, 872, "Create file failed!");
        return;
    }
    const bool written = std::fwrite(value.data(), 1, value.size(), file) == value.size();
    // A full disk shows up at the write or the close: never report it as done.
    if (std::fclose(file) != 0 || !written) {
        ShowMsg(this, 872, "Create file failed!");
        return;
    }
    ShowMsg(this, 871, "Export certificate successfully!");
}

void wxDataMgrPanel::OnButtonViewValue(wxCommandEvent&)
{
    const wxTreeItemId item = m_pTree->GetSelection();
    if (!item.IsOk() || item == m_rootItem || IsGroup(item)) return;
    const MGR_P11_OBJ* object = ObjectOf(item);
    if (object == nullptr) return;
    // Viewing a private key needs a user login. If it was lost, the buttons are reset to the
    // logged-out state and the box is shown.
    if (object->ulClass == CKO_PRIVATE_KEY) {
        CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotID);
        if (slot == nullptr || p11Func == nullptr) return;
        if (!slot->IsLoginAsUser()) {
            SetImportBtnStat(m_slotID);
            ShowMsg(this, 5034, "Invalid session handle due to other operation.");
            return;
        }
    } else if (object->ulClass > CKO_PRIVATE_KEY) {
        return;
    }
    // The dialog reads the item's own copy, which outlives its run.
    wxViewValueDlg dialog(m_slotID, this, object);
    dialog.ShowModal();
}

void wxDataMgrPanel::OnButtonFingerMgr(wxCommandEvent&)
{
    wxFingerMgrDlg dialog(m_slotID, this);
    dialog.ShowModal();
}

void wxDataMgrPanel::OnButtonImportCert(wxCommandEvent&)
{
    // The slot id is copied so the whole import acts on one slot even if m_slotID changes while
    // the dialog is open.
    const unsigned long slotID = m_slotID;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!slot->TokenPresent()) {
        ShowMsg(this, 5020, "Token is removed!");
        return;
    }
    if (!slot->IsLoginAsUser()) {
        SetImportBtnStat(slotID);
        ShowMsg(this, 5034, "Invalid session handle due to other operation.");
        return;
    }
    {
        // The dialog gets the cache of certificate values already on the token. Its scope ends
        // before the login is checked again; 1 means something was imported, so the content is
        // reloaded.
        wxImportCertDlg dialog(slotID, this, m_certValues);
        if (dialog.ShowModal() == 1) ShowDataContent(slotID);
    }
    SetImportBtnStat(slotID);
    // If the user is no longer logged in after the import, focus goes back to the slot tree.
    if (!slot->IsLoginAsUser()) FocusSlotTree();
}

void wxDataMgrPanel::OnButtonDelete(wxCommandEvent&)
{
    // The button must be enabled, and it is disabled at once, so a repeated click during the
    // confirmation or the busy work is ignored.
    if (m_pBtnDelete == nullptr || !m_pBtnDelete->IsEnabled()) return;
    m_pBtnDelete->Disable();
    const unsigned long slotID = m_slotID;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr || p11Func == nullptr) return;
    if (!slot->IsLoginAsUser()) {
        SetImportBtnStat(slotID);
        ShowMsg(this, 5034, "Invalid session handle due to other operation.");
        return;
    }
    // Declining re-enables the button and gives it focus again.
    if (ShowMsg(this, 1260, "Are you sure to delete it?", wxYES_NO | wxCENTRE) != wxYES) {
        m_pBtnDelete->Enable();
        m_pBtnDelete->SetFocus();
        return;
    }
    // Each object destroyed takes card commands: seconds on a slow reader. The
    // box is off the screen and the busy cursor on it before they start; the
    // box that tells how it went comes up with the normal cursor.
    BusyUntilEnd busy;
    ShowBusyNow(this);
    // Token presence and login are checked again because either can change while the confirmation
    // box is open.
    if (!slot->TokenPresent()) {
        busy.End();
        ShowMsg(this, 5020, "Token is removed!");
        return;
    }
    if (!slot->IsLoginAsUser()) {
        SetImportBtnStat(slotID);
        busy.End();
        ShowMsg(this, 5035, "Invalid session handle due to other operation.");
        return;
    }
    const wxTreeItemId item = m_pTree->GetSelection();
    // Slot 0 is treated as no slot here.
    if (slotID == 0 || !item.IsOk() || item == m_rootItem) return;
    const CK_SESSION_HANDLE session = SessionOf(slot);
    if (session == 0) return;

    // The value of every certificate destroyed leaves the cache, so that the
    // import no longer refuses it.
    mgr::vvCertValue destroyed;
    // A certificate's value is read before destruction, since it cannot be read afterwards. It is
    // kept only when C_DestroyObject succeeds, so a failed delete leaves the cache untouched.
    auto destroy = [&](const MGR_P11_OBJ& object) {
        m_curCertValue.clear();
        if (object.ulClass == CKO_CERTIFICATE) GetCertValue(p11Func, session, object.hObject);
        if (p11Func->C_DestroyObject(session, object.hObject) != CKR_OK) {
            m_curCertValue.clear();
            return false;
        }
        if (!m_curCertValue.empty()) destroyed.push_back(m_curCertValue);
        m_curCertValue.clear();
        return true;
    };

    // For a single item, the whole group is removed when the item is its group's only child. A
    // group holding a certificate and a key counts 2, so deleting the key removes only the key.
    if (!IsGroup(item)) {
        const MGR_P11_OBJ* found = ObjectOf(item);
        if (found == nullptr) return;
        if (!destroy(*found)) {
            busy.End();
            ShowMsg(this, 1262, "Deleted date failed!");
            return;
        }
        const wxTreeItemId group = m_pTree->GetItemParent(item);
        if (m_pTree->GetChildrenCount(group, true) == 1)
            m_pTree->Delete(group);
        else
            m_pTree->Delete(item);
    } else {
        wxTreeItemIdValue cookie;
        // The first child is taken again on each turn because the previous one was just deleted.
        // Children without object data are removed from the tree without a module call.
        for (wxTreeItemId child = m_pTree->GetFirstChild(item, cookie); child.IsOk();
             child = m_pTree->GetFirstChild(item, cookie)) {
            const MGR_P11_OBJ* found = ObjectOf(child);
            if (found != nullptr && !destroy(*found)) {
                // Part of the group is gone: the tree and the cache are read
                // again, so the window shows what the token holds.
                busy.End();
                ShowMsg(this, 1262, "Deleted date failed!");
                ShowDataContent(slotID);
                return;
            }
            m_pTree->Delete(child);
        }
        m_pTree->Delete(item);
    }

    SelectFirstGroup();
    slot->RefreshTokenInfo();
    // Cache entries are removed only after every destroy has succeeded; each destroyed value
    // removes one matching entry.
    for (mgr::CertBytes& value : destroyed) {
        m_curCertValue = std::move(value);
        EraseCertValueFromMap();
    }
    // The busy cursor ends before the result box, which then appears with the normal cursor.
    busy.End();
    ShowMsg(this, 1261, "Delete data successfully!");
    FocusSlotTree();
}
