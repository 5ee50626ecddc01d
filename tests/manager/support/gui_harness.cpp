// The in-process window test harness.
#include "tests/manager/support/gui_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "manager/gui/base_dir.h"
#include "manager/gui/wx_lang.h"
#include "tests/support/build_tree.h"

namespace guitest {

// Register puts this hook on wx's list, so Enter and Exit see each modal dialog until the
// destructor's Unregister.
DialogScript::DialogScript() { Register(); }

DialogScript::~DialogScript() { Unregister(); }

// Message boxes are told apart from other dialogs by their base class. A returned value other than
// wxID_NONE makes wx skip showing the dialog and use that value as its result. wxID_NONE lets it
// show normally.
int DialogScript::Enter(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        boxes.push_back(
            {WxToUtf8(box->GetMessage()), WxToUtf8(box->GetTitle()), box->GetParent(), box->GetMessageDialogStyle()});
        if (!showBoxes_) return answer_;
        // Kept so a test can find and click the shown box. Exit clears it when that box's loop
        // ends.
        openBox_ = dialog;
        return wxID_NONE;
    }
    // Other dialogs take queued drives in order, one each. A dialog entered with an empty queue is
    // only recorded.
    dialogs.push_back(WxToUtf8(dialog->GetName()));
    if (!drives_.empty()) {
        // The drive is moved out before the pop, so the queued lambda is owned by the CallAfter
        // closure.
        auto drive = std::move(drives_.front());
        drives_.pop_front();
        // Runs once the dialog's own modal loop is dispatching events.
        dialog->CallAfter([drive, dialog] { drive(dialog); });
    }
    return wxID_NONE;
}

// `done` is checked before any pumping, so a condition already true returns at once. False comes
// only when the deadline has passed with `done` still false. Yield(true) yields only when not
// already yielding, and ProcessPendingEvents runs CallAfter work. The 5 ms sleep keeps the loop
// from spinning.
bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxMilliSleep(5);
    }
    return true;
}

// Its own condition ends the wait. The extra 1000 ms on the timeout keeps RunUntil's deadline from
// ending it first, so Pump(100) pumps about 100 ms in 5 ms steps.
void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    RunUntil([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
}

// XRCID turns the layout name into the same integer id the loaded menu item carries, so the
// frame's handler for that item runs.
wxCommandEvent MenuCommand(const char* xrcName) { return wxCommandEvent(wxEVT_MENU, XRCID(xrcName)); }

// The event is handled synchronously by the dialog's own handlers. When no child has the id, the
// dialog itself is named as the source.
void PressButton(wxDialog* dialog, int id)
{
    wxWindow* button = dialog->FindWindow(id);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button != nullptr ? button : dialog);
    dialog->ProcessWindowEvent(click);
}

namespace {

// Copies byte for byte through the stream buffer and returns the destination path.
std::string CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return to;
}

}  // namespace

// mkdtemp fills in the X's of `pattern` in place. Each file keeps only the part after its last
// slash: "a/b/de.lng" goes to lang/de.lng, and a name with no slash is kept whole, since npos + 1
// is 0.
TempBase::TempBase(const std::vector<std::string>& langFiles)
{
    char pattern[] = "/tmp/mgr_gui_XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    mkdir(Lang().c_str(), 0755);
    for (const std::string& file : langFiles) CopyFile(file, Lang() + "/" + file.substr(file.rfind('/') + 1));
    mgr::gui::SetBaseDir(dir_);
}

// Removes the whole tree through the shell. This is skipped when no directory was made.
TempBase::~TempBase()
{
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

// A missing file leaves the stream failed, the buffer insertion writes nothing, and the result is
// empty.
std::string TempBase::Record() const
{
    std::ifstream in(Lang() + "/oZqMgr.cfg", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string LangSource(const char* name) { return harness::SourcePath(std::string("manager/lang/") + name); }

// The handlers capture locals by reference, so they are bound before the click and unbound again
// before returning.
PopUpSeen RightClickAndType(wxWindow* window, wxMenu* menu, const wxPoint& screenPoint, const std::vector<int>& keys)
{
    PopUpSeen seen;
    // The pop-up runs a loop of its own inside the click's handler: whatever
    // closes it has to come from inside that loop.
    wxTimer escape;
    escape.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!seen.closed) wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    auto onOpen = [&](wxMenuEvent& event) {
        event.Skip();
        // Skip lets the window's own handlers run too. Only the first opening of `menu` counts,
        // and other menus are ignored.
        if (event.GetMenu() != menu || seen.opened) return;
        seen.opened = true;
        for (const wxMenuItem* entry : menu->GetMenuItems())
            if (entry->IsEnabled()) seen.enabled.push_back(entry->GetId());
        // The pointer leaves the menu first, so no item is lit by where the
        // pop-up happened to open.
        window->CallAfter([keys, &escape] {
            // The pointer is moved away first, then the keys are typed. The 3 s Escape timer
            // starts only after the typing.
            wxUIActionSimulator sim;
            const wxSize screen = wxGetDisplaySize();
            sim.MouseMove(screen.x - 5, screen.y - 5);
            for (int key : keys) sim.Char(key);
            escape.StartOnce(3000);
        });
    };
    auto onClose = [&](wxMenuEvent& event) {
        event.Skip();
        if (event.GetMenu() == menu) seen.closed = true;
    };
    // Seen before the window's own handler, which pops the menu up.
    bool clicked = false;
    auto onClick = [&](wxMouseEvent& event) {
        event.Skip();
        clicked = true;
    };
    window->Bind(wxEVT_MENU_OPEN, onOpen);
    window->Bind(wxEVT_MENU_CLOSE, onClose);
    window->Bind(wxEVT_RIGHT_DOWN, onClick);
    wxUIActionSimulator sim;
    sim.MouseMove(screenPoint);
    // The pump between the move and the click lets the pointer's new place be handled before the
    // button goes down.
    Pump(100);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    // Each wait is up to 10 s. The close is awaited only when the menu opened, so a click that
    // brings up nothing returns with `opened` false.
    if (RunUntil([&] { return clicked; }, 10000) && seen.opened) RunUntil([&] { return seen.closed; }, 10000);
    // Stopped so the timer, whose handler refers to `seen`, cannot fire after this function
    // returns.
    escape.Stop();
    window->Unbind(wxEVT_MENU_OPEN, onOpen);
    window->Unbind(wxEVT_MENU_CLOSE, onClose);
    window->Unbind(wxEVT_RIGHT_DOWN, onClick);
    // Lets events queued by the closing menu run before the caller goes on.
    Pump(100);
    return seen;
}

// Takes the root window, which is the whole screen. A nonzero exit from the external command gives
// an empty path.
std::string SaveScreenshot(const std::string& name)
{
    const std::string dir = harness::BuildPath("test-artifacts/manager");
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string path = dir + "/" + name + ".png";
    const std::string command = "import -window root '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

// The crop geometry is WxH+X+Y: a 400x300 window at (10,20) gives "400x300+10+20". +repage drops
// the kept offset. A failure of either step gives an empty path.
std::string SaveScreenshot(const std::string& name, const wxWindow* window)
{
    const std::string path = SaveScreenshot(name);
    if (path.empty() || window == nullptr) return path;
    const wxRect r = window->GetScreenRect();
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
                             "+" + std::to_string(r.y);
    const std::string command = "mogrify -crop " + crop + " +repage '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

}  // namespace guitest
