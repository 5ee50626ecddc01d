// Module calls that can take seconds on a slow reader (imports, PIN changes,
// initialisation) run under the busy cursor, so the window shows that it works.
#pragma once

#include <wx/utils.h>

// The call's result, the busy cursor up while it runs.
template <typename Call>
auto WhileBusy(Call&& call)
{
    wxBusyCursor busy;
    return call();
}
