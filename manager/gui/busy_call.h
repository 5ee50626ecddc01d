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

// The busy cursor until End() or the end of the scope, whichever is first.
// A box that tells how the work went comes up after End(): while anything is
// busy the toolkit gives a window outside the box the busy cursor again as
// soon as the pointer enters it, whatever the box itself asks for.
class BusyUntilEnd {
public:
    BusyUntilEnd();
    ~BusyUntilEnd();
    BusyUntilEnd(const BusyUntilEnd&) = delete;
    BusyUntilEnd& operator=(const BusyUntilEnd&) = delete;

    // The normal cursor back, on the screen when this returns.
    void End();

private:
    bool busy_ = true;
};

// Every level of the busy cursor ended while it lives, and begun again
// afterwards with the busy cursor on the screen for the work that goes on: a
// box amid busy work waits for the user, and ending the cursor alone
// (wxBusyCursorSuspender) is undone by the toolkit as soon as the pointer
// enters a window outside the box (see BusyUntilEnd).
class BusyPause {
public:
    // `window` is the one the box belongs to.
    explicit BusyPause(wxWindow* window);
    ~BusyPause();
    BusyPause(const BusyPause&) = delete;
    BusyPause& operator=(const BusyPause&) = delete;

private:
    wxWindow* window_;
    int levels_ = 0;
};

// Busy work under way, also while a box amid it has paused the busy cursor:
// what a handler that must not start amid other work asks instead of
// wxIsBusy().
bool BusyWorkUnderWay();

// Under a wxBusyCursor, before a long call on the window thread right after a
// message box: brings the screen up to date, the box's place repainted and
// the busy cursor shown, wherever the pointer was when the box closed.
void ShowBusyNow(wxWindow* window);
