// Lists one token object's attributes. Until its list is built the dialog
// ends at once with cancel.
#pragma once

#include <wx/dialog.h>

#include "manager/core/slot.h"

class wxViewValueDlg : public wxDialog {
public:
    // The record belongs to the caller and outlives the dialog.
    wxViewValueDlg(unsigned long slotId, wxWindow* parent, const MGR_P11_OBJ* object);
    int ShowModal() override { return wxID_CANCEL; }

private:
    unsigned long m_slotId;
    const MGR_P11_OBJ* m_object;
};
