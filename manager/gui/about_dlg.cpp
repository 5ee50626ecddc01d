// The About box.
#include "manager/gui/about_dlg.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

// The OK button is the only bound event; Cancel, if the layout has one, is left to the toolkit's
// default handling.
wxBEGIN_EVENT_TABLE(wxAboutDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxAboutDlg::OnButtonAbout)
wxEND_EVENT_TABLE()

wxAboutDlg::wxAboutDlg(wxWindow* parent)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_ABOUT");
    SetTitle(__(10137, "About Varnstone Certdeck"));
    wx_ml_loadDlgStr(this);
}

// Ends the modal run with 1, not wxID_OK, so a caller comparing ShowModal() with wxID_OK never
// matches.
void wxAboutDlg::OnButtonAbout(wxCommandEvent&) { EndModal(1); }
