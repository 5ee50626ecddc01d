// The fingerprint manager dialog.
#include "manager/gui/finger_mgr_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxFingerMgrDlg::wxFingerMgrDlg(unsigned long slotId, wxWindow* parent) : m_slotId(slotId)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_FINGER_MGR");
    wx_ml_loadDlgStr(this);
}
