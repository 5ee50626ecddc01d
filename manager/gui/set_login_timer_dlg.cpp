// The log-in timer dialog.
#include "manager/gui/set_login_timer_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxSetLoginTimerDlg::wxSetLoginTimerDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SETLOGINTIMER");
    wx_ml_loadDlgStr(this);
}
