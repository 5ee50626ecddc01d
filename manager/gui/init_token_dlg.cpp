// The initialisation of a token dialog.
#include "manager/gui/init_token_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxInitTokenDlg::wxInitTokenDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_INITTOKEN");
    wx_ml_loadDlgStr(this);
}
