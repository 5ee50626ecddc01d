// The manager's base directory.
#include "manager/gui/base_dir.h"

#include "manager/core/exe_dir.h"

namespace mgr::gui {

namespace {

std::string& Stored()
{
    static std::string dir = mgr::ExecutableDir();
    return dir;
}

}  // namespace

const std::string& BaseDir() { return Stored(); }

void SetBaseDir(const std::string& dir) { Stored() = dir; }

}  // namespace mgr::gui
