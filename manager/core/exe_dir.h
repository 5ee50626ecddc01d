// Where the running program lives: the module, the settings record and the
// language files are looked for next to it.
#pragma once

#include <string>

namespace mgr {

// The directory of the running executable (no trailing '/'); empty when the
// link cannot be read.
std::string ExecutableDir();

}  // namespace mgr
