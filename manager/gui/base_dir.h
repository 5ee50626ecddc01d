// The one directory the manager looks next to for its files: the language
// tables and the settings record in lang/, and the language dialog's scan.
#pragma once

#include <string>

namespace mgr::gui {

// The executable's directory (no trailing '/') unless another was set.
const std::string& BaseDir();
// Tests give each frame a directory of its own, so parallel runs never share
// language files or settings records.
void SetBaseDir(const std::string& dir);

}  // namespace mgr::gui
