// The harness of the in-process window tests: wx started once per test
// binary against the real module and the emulated token (run-gui.sh puts the
// binary under Xvfb and "zarq-emu run"), message boxes seen and answered by a
// modal-dialog hook, custom dialogs driven inside their modal loop, waits on
// a condition, and a base directory of each test's own.
//
//   DialogScript script;
//   script.DriveNext([](wxDialog* d) { guitest::PressButton(d, wxID_OK); });
//   frame->ProcessWindowEvent(guitest::MenuCommand("ID_MENUITEM_ABOUT"));
//   ASSERT_TRUE(guitest::RunUntil([&] { return frame->IsShownOnScreen(); }));
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/menu.h>
#include <wx/modalhook.h>

namespace guitest {

// One message box as the manager showed it.
struct ShownBox {
    std::string text;
    std::string caption;
    wxWindow* parent = nullptr;
    long style = 0;
};

// Sees every modal dialog while it exists. Message boxes are recorded and,
// unless ShowBoxes(true), never shown but answered (wxID_OK unless told
// otherwise). Any other dialog is shown and the next queued drive runs inside
// its modal loop.
class DialogScript : public wxModalDialogHook {
public:
    DialogScript();
    ~DialogScript() override;

    void AnswerBoxes(int answer) { answer_ = answer; }
    // Message boxes shown on the screen, for the test to answer with real
    // input (from a timer: the toolkit runs the box's loop of its own).
    void ShowBoxes(bool show) { showBoxes_ = show; }
    // The box in its modal loop now, if any.
    wxDialog* OpenBox() const { return openBox_; }
    void DriveNext(std::function<void(wxDialog*)> drive) { drives_.push_back(std::move(drive)); }

    std::vector<ShownBox> boxes;
    // The layout names of the custom dialogs entered, in order.
    std::vector<std::string> dialogs;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override
    {
        if (dialog == openBox_) openBox_ = nullptr;
    }

private:
    int answer_ = wxID_OK;
    bool showBoxes_ = false;
    wxDialog* openBox_ = nullptr;
    std::deque<std::function<void(wxDialog*)>> drives_;
};

// Pumps the event loop until `done` holds or `timeoutMs` passed.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000);
// Pumps the event loop for a while (for a screenshot to show the painted window).
void Pump(int ms);

// A menu command as the menu bar sends it.
wxCommandEvent MenuCommand(const char* xrcName);
// Clicks a button of a dialog by id (wxID_OK, wxID_CANCEL ...).
void PressButton(wxDialog* dialog, int id);

// A temp directory with lang/ holding copies of the given language files,
// made the manager's base directory while it lives.
class TempBase {
public:
    explicit TempBase(const std::vector<std::string>& langFiles = {});
    ~TempBase();
    TempBase(const TempBase&) = delete;
    TempBase& operator=(const TempBase&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Lang() const { return dir_ + "/lang"; }
    // The bytes of lang/oZqMgr.cfg; empty when missing.
    std::string Record() const;

private:
    std::string dir_;
};

// The starter language files of the source tree.
std::string LangSource(const char* name);

// What a right click with the mouse brought up.
struct PopUpSeen {
    bool opened = false;
    bool closed = false;
    // The ids of the pop-up's items that were on while it was shown.
    std::vector<int> enabled;
};

// Right-clicks `window` at `screenPoint` with the mouse and, once `menu` pops
// up, types `keys` into it (GTK's arrows move over enabled items only), and
// Escape when it is still open 3 s later. The pop-up, if any, comes while the
// window handles the click.
PopUpSeen RightClickAndType(wxWindow* window, wxMenu* menu, const wxPoint& screenPoint, const std::vector<int>& keys);

// Saves the whole screen as <build>/test-artifacts/manager/<name>.png for a
// person to look at; the path, or empty when it could not be taken.
std::string SaveScreenshot(const std::string& name);
// The same, cut to the window's place on the screen.
std::string SaveScreenshot(const std::string& name, const wxWindow* window);

}  // namespace guitest
