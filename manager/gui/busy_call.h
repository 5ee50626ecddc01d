// Module calls that can take seconds on a slow reader (imports, PIN changes,
// initialisation) run under the busy cursor, so the window shows that it works.
#pragma once

#include <wx/utils.h>

class wxWindow;

// The call's result, the busy cursor up while it runs.
template <typename Call>
auto WhileBusy(Call&& call)
{
    wxBusyCursor busy;
    return call();
}

// Under a wxBusyCursor, before a long call on the window thread right after a
// message box: brings the screen up to date, the box's place repainted and
// the busy cursor shown, wherever the pointer was when the box closed.
void ShowBusyNow(wxWindow* window);
