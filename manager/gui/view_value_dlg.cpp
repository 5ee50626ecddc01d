// The object attribute viewer.
#include "manager/gui/view_value_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxViewValueDlg::wxViewValueDlg(unsigned long slotId, wxWindow* parent, const MGR_P11_OBJ* object)
    : m_slotId(slotId), m_object(object)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_VIEWVALUE");
    wx_ml_loadDlgStr(this);
}
