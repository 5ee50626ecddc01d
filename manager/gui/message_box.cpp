// The manager's message boxes.
#include "manager/gui/message_box.h"

#include <wx/msgdlg.h>

#include "manager/gui/busy_call.h"
#include "manager/gui/wx_lang.h"

wxString AppTitle()
{
#if CERTDECK_USER_EDITION
    return __(133, "Varnstone Certdeck(User)");
#else
    return __(134, "Varnstone Certdeck(Admin)");
#endif
}

int ShowMsg(wxWindow* parent, unsigned long id, const char* text, long style)
{
    return ShowMsgText(parent, __(id, text), style);
}

int ShowMsgText(wxWindow* parent, const wxString& text, long style)
{
    // A box amid a long call (a refused duplicate during an import) waits for
    // the user, not for the token: the normal cursor while it is up, over the
    // box and over every window the pointer enters.
    BusyPause notBusy(parent);
    return wxMessageBox(text, AppTitle(), style, parent);
}
