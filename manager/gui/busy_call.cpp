// The screen brought up to date before a long call (see busy_call.h).
#include "manager/gui/busy_call.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <X11/Xlib.h>

namespace {

// Returns once the display server has handled every request sent to it so
// far: a flush only hands them over, and a loaded server may go on showing the
// old cursor for a while. Other display servers are left as they are.
void WaitForScreen()
{
    const wxDisplayInfo display = wxGetDisplayInfo();
    if (display.type == wxDisplayX11 && display.dpy != nullptr) XSync(static_cast<Display*>(display.dpy), False);
}

// Levels that boxes have paused; only the window thread touches it.
int pausedLevels = 0;

}  // namespace

BusyUntilEnd::BusyUntilEnd() { wxBeginBusyCursor(); }

BusyUntilEnd::~BusyUntilEnd() { End(); }

void BusyUntilEnd::End()
{
    if (!busy_) return;
    busy_ = false;
    wxEndBusyCursor();
    WaitForScreen();
}

BusyPause::BusyPause(wxWindow* window) : window_(window)
{
    for (; wxIsBusy(); ++levels_) wxEndBusyCursor();
    pausedLevels += levels_;
    if (levels_ > 0) WaitForScreen();
}

BusyPause::~BusyPause()
{
    if (levels_ == 0) return;
    pausedLevels -= levels_;
    for (int i = 0; i < levels_; ++i) wxBeginBusyCursor();
    wxWindow* shown = window_;
    if (shown == nullptr && wxTheApp != nullptr) shown = wxTheApp->GetTopWindow();
    if (shown != nullptr) ShowBusyNow(shown);
}

bool BusyWorkUnderWay() { return wxIsBusy() || pausedLevels > 0; }

void ShowBusyNow(wxWindow* window)
{
    wxWindow* top = wxGetTopLevelParent(window);
    if (top == nullptr) return;
    // The first update waits for the X server to have taken the box away; the
    // toolkit then reads where the pointer is now (a box closed with the mouse
    // leaves the pointer over the window only then, and the busy cursor
    // reaches the screen only once the toolkit knows it) and what to paint.
    // Only window events are handled here: no input, timer or thread event
    // runs amid the caller's work.
    top->Update();
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI);
    top->Refresh();
    top->Update();
    WaitForScreen();
}
