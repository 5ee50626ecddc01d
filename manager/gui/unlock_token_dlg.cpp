// The security officer's unblocking of the user PIN dialog.
#include "manager/gui/unlock_token_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxUnlockTokenDlg::wxUnlockTokenDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_UNLOCKTOKEN");
    wx_ml_loadDlgStr(this);
}
