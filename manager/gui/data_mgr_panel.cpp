// The data management panel; its certificate list comes later.
#include "manager/gui/data_mgr_panel.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_DATAMGR");
    wx_ml_loadDlgStr(this);
    AddListCtrlHeader();
}

bool wxDataMgrPanel::AddListCtrlHeader() { return true; }

bool wxDataMgrPanel::ShowDataContent(unsigned long) { return true; }
