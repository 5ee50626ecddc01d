// The entry of an in-process window test binary: wx, the module on the
// emulated token and the layouts are set up once, as the manager's own
// start-up does, then every test runs on the GUI thread.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "manager/gui/app.h"
#include "manager/gui/resources.h"
#include "manager/gui/wx_lang.h"
#include "tests/support/build_tree.h"

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// An assertion of the toolkit is a failed test, never a box that hangs the run.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(WxToUtf8(file).c_str(), line)
        << "wx assertion " << WxToUtf8(cond) << " in " << WxToUtf8(func) << ": " << WxToUtf8(msg);
}

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The manager finds the module by name; the test binary lives away
        // from it, so the build's copy is loaded first under that name.
        ASSERT_NE(dlopen(harness::BuildPath("quarnix.so").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();

        static int argc = 1;
        static char name[] = "mgr_gui_test";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new TestApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
        wxSetAssertHandler(FailOnAssert);
        // Toolkit log messages go to stderr: a log window would be one more
        // modal dialog in the way of the tests' own.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        loop_ = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(loop_);

        ASSERT_TRUE(mgr::gui::LoadModuleAndSlots());
        mgr::gui::RegisterDialogResources();
    }

private:
    wxEventLoopBase* loop_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WxEnvironment);
    // The slot registry and the module stay loaded to the end, as in the
    // manager; the process ends without tearing the toolkit down.
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _Exit(result);
}
