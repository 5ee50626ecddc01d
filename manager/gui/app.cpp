// Start-up of the manager.
#include "manager/gui/app.h"

#include <cstdio>

#include <wx/msgdlg.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/resources.h"
#include "manager/gui/slot_event.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"

namespace mgr::gui {

namespace {

// Its signature matches the toolkit's assertion handler, so wxSetAssertHandler accepts it. It
// writes the condition, function, file, line and message as UTF-8 to stderr and returns, so
// execution continues past the failed check.
void PrintAssertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "assertion %s failed in %s (%s:%d): %s\n", WxToUtf8(cond).c_str(), WxToUtf8(func).c_str(),
                 WxToUtf8(file).c_str(), line, WxToUtf8(msg).c_str());
}

}  // namespace

void LogAssertions() { wxSetAssertHandler(PrintAssertion); }

bool LoadModuleAndSlots()
{
    // The function list is fetched only when none is loaded yet, so a second call keeps the first
    // one; a null result stops here with false.
    if (p11Func == nullptr) p11Func = GetP11Func();
    if (p11Func == nullptr) return false;
    // The registry is filled only once the module's functions are in hand, and its result is this
    // function's result.
    return GetMgr_SlotMgr().Initialize();
}

}  // namespace mgr::gui

bool isSingleApp(const char* lockPath)
{
    // Only a 0 result from check_single_on counts as holding the lock; any other value is taken as
    // another instance running.
    if (check_single_on(lockPath) == 0) return true;
    wxMessageBox("Already running", wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
    return false;
}

bool MyApp::OnInit()
{
    mgr::gui::LogAssertions();
    // The single-instance check comes before the module is loaded, so a second copy shows its box
    // and quits without touching the module. Layouts are registered before the main window is
    // built.
    if (!isSingleApp()) return false;
    if (!mgr::gui::LoadModuleAndSlots()) return false;
    mgr::gui::RegisterDialogResources();

    m_pMainFrame = new wxMainFrame;
    m_pMainFrame->SetMinSize(wxSize(800, 600));
    SetTopWindow(m_pMainFrame);
    m_pMainFrame->Show();

    // The receivers are fixed before the threads start; the threads only
    // queue events for them.
    wxSlotTree* tree = m_pMainFrame->m_pSlotTree;
    // With no tree there is no panel either, and both receivers are null.
    wxTokenInfoPanel* panel = tree != nullptr ? tree->m_pTokenInfoPanel : nullptr;
    // Slot events go to the tree and time-out events to the info panel. If the monitor fails to
    // start, the time-out thread is never started, and OnInit returning false makes the toolkit
    // end the program.
    if (!GetMgr_SlotMgr().StartMonitor(mgr::gui::PostSlotEventsTo(tree))) return false;
    return GetMgr_SlotMgr().StartTimeOut(mgr::gui::PostSlotEventsTo(panel));
}
