// The right pane for a token's data management item: the token's objects
// grouped by their id, with import, export, the attribute viewer, the
// fingerprint manager and deletion of one object or a whole group. It also
// keeps the values of the token's certificates for the import's duplicate
// check.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>
#include <wx/panel.h>
#include <wx/treectrl.h>

#include "manager/core/import/import_types.h"
#include "manager/core/slot.h"

class wxButton;
class wxImageList;
class wxStaticText;

// A copy of the object an item shows: the slot's own list is rebuilt (and
// emptied by the monitor on removal) while the tree lives on.
class wxCertTreeItemData : public wxTreeItemData {
public:
    explicit wxCertTreeItemData(const MGR_P11_OBJ& object) : m_object(object) {}
    MGR_P11_OBJ m_object;
};

// Image list indexes of the data tree.
enum : int {
    kDataImageGroup = 0,
    kDataImageCert = 1,
    kDataImagePubKey = 2,
    kDataImagePriKey = 3,
    kDataImageNone = -1,  // data objects: no icon (an index past the list would be drawn)
};

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);
    ~wxDataMgrPanel() override;

    bool AddListCtrlHeader();
    // Rebuilds the tree and the certificate cache from the token: 1 when
    // built; 0 for an unknown slot (nothing changes), and with an empty tree
    // when the slot tree has no selected item or the token is absent or not
    // recognised.
    int ShowDataContent(unsigned long slotID);
    // Import, Finger, Delete and the logged-in flag from the log-in state.
    void SetImportBtnStat(unsigned long slotID);
    // The group name of a certificate object; false when its value cannot be
    // read or decoded or it lacks a name of its label.
    bool GetDisplayName(CK_OBJECT_HANDLE hCert, std::string& name);
    // A certificate's CKA_VALUE into the working value (emptied first).
    bool GetCertValue(unsigned long slotID, CK_OBJECT_HANDLE hCert);
    bool GetCertValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE hCert);
    // Removes the working value's first copy from the cache and empties it.
    void EraseCertValueFromMap();

    const mgr::vvCertValue& CertValues() const { return m_certValues; }
    wxTreeCtrl* Tree() const { return m_pTree; }
    wxTreeItemId RootItem() const { return m_rootItem; }

private:
    void CreateImageList();
    wxTreeItemId FindGroup(const MGR_P11_OBJ& object);
    void CreateRootItem(CMgr_Slot* slot, const MGR_P11_OBJ& object);
    void Insert2Tree(unsigned long slotID, CMgr_Slot* slot, const MGR_P11_OBJ& object);
    const MGR_P11_OBJ* ObjectOf(const wxTreeItemId& item) const;
    bool IsGroup(const wxTreeItemId& item) const;
    void SelectFirstGroup();
    void FocusSlotTree();
    // Export, View and Delete off: nothing to act on.
    void DisableItemButtons();

    void OnTreeSelChanged(wxTreeEvent& event);
    void OnButtonImportCert(wxCommandEvent& event);
    void OnButtonExportCert(wxCommandEvent& event);
    void OnButtonViewValue(wxCommandEvent& event);
    void OnButtonFingerMgr(wxCommandEvent& event);
    void OnButtonDelete(wxCommandEvent& event);

    unsigned long m_slotID = 0;
    wxTreeCtrl* m_pTree = nullptr;
    mgr::vvCertValue m_certValues;
    mgr::CertBytes m_curCertValue;
    wxTreeItemId m_curGroup;
    wxTreeItemId m_rootItem;
    wxImageList* m_pImages = nullptr;
    wxButton* m_pBtnImport = nullptr;
    wxButton* m_pBtnExport = nullptr;
    wxButton* m_pBtnView = nullptr;
    wxButton* m_pBtnFinger = nullptr;
    wxButton* m_pBtnDelete = nullptr;
    wxStaticText* m_pCertStatic = nullptr;
    bool m_bLoggedIn = false;

    wxDECLARE_EVENT_TABLE();
};
