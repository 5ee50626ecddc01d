// The manager program: single instance, module, slot registry, layouts,
// main window, then the two watcher threads.
#pragma once

#include <wx/app.h>

class wxMainFrame;

class MyApp : public wxApp {
public:
    bool OnInit() override;

    wxMainFrame* m_pMainFrame = nullptr;
};

#include "manager/core/single_instance.h"

// The lock, or the "Already running" box (untranslated, no parent) and false.
bool isSingleApp(const char* lockPath = mgr::kSingleInstanceLockPath);

namespace mgr::gui {

// Assertions of the toolkit go to stderr and the program goes on: a modal
// assertion box would hang an unattended manager.
void LogAssertions();
// Loads the module and fills the slot registry; false when either fails.
bool LoadModuleAndSlots();

}  // namespace mgr::gui
