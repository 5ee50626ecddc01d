// The token information panel. The token operations come with their dialogs;
// until then the buttons do nothing.
#include "manager/gui/token_info_panel.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxTokenInfoPanel::wxTokenInfoPanel(wxWindow* parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_TOKENINFO");
    wx_ml_loadDlgStr(this);
    AddListCtrlHeader();
}

bool wxTokenInfoPanel::AddListCtrlHeader() { return true; }

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent&) {}
