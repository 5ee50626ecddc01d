// The token's new label dialog.
#include "manager/gui/change_token_name_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxChangeTokenNameDlg::wxChangeTokenNameDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_CHANGETOKENNAME");
    wx_ml_loadDlgStr(this);
}
