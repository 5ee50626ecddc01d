// The user's PIN change dialog.
#include "manager/gui/change_user_pin_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

// The layout is loaded, but the overridden ShowModal returns wxID_CANCEL without showing it, so
// every caller gets cancel.
wxChangeUserPinDlg::wxChangeUserPinDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CHANGEUSERPIN");
    wx_ml_loadDlgStr(this);
}
