// The user's log-in with the PIN dialog.
#include "manager/gui/login_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxLoginDlg::wxLoginDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_LOGIN");
    wx_ml_loadDlgStr(this);
}
