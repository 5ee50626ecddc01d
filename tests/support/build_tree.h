// Where the end-to-end tests find the build's programs and the source tree's
// scripts: the test runner names both trees in QX_BUILD_DIR and QX_SOURCE_DIR.
#pragma once

#include <string>

namespace harness {

// The build tree (QX_BUILD_DIR, else the working directory).
std::string BuildDir();

// A file of the build tree: BuildPath("emulator/ctl/zarq-emu").
std::string BuildPath(const std::string& relative);

// A file of the source tree (QX_SOURCE_DIR, else the working directory).
std::string SourcePath(const std::string& relative);

}  // namespace harness
