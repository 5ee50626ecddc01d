// Lists one token object's attributes by name, booleans as TRUE/FALSE, and
// dumps the selected attribute's value below the list. Changes nothing on the
// token.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "manager/core/slot.h"

class wxListCtrl;
class wxListEvent;
class wxTextCtrl;
class wxButton;

class wxViewValueDlg : public wxDialog {
public:
    // The record belongs to the caller and outlives the dialog. Everything is
    // read here; the caller then runs ShowModal and destroys the dialog.
    wxViewValueDlg(unsigned long slotId, wxWindow* parent, const MGR_P11_OBJ* object);

private:
    // The value bytes of one row, owned by the dialog.
    struct ValueRecord {
        std::vector<unsigned char> bytes;
    };

    void FitDumpLines();
    void InitListHeader();
    void OnButtonOK(wxCommandEvent& event);
    void OnItemSelected(wxListEvent& event);

    wxListCtrl* m_pList = nullptr;
    wxTextCtrl* m_pValue = nullptr;
    wxButton* m_pOk = nullptr;
    const MGR_P11_OBJ* m_object;
    std::vector<ValueRecord> m_values;

    wxDECLARE_EVENT_TABLE();
};
