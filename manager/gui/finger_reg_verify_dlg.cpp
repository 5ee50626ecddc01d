// Fingerprint enrolment and verification dialog.
#include "manager/gui/finger_reg_verify_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxFingerRegAndVerify::wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode)
    : m_slotId(slotId), m_mode(mode)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_REG_VERIFY_FINGER");
    wx_ml_loadDlgStr(this);
}
