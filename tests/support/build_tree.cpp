// The build and source trees the test runner names.
#include "tests/support/build_tree.h"

#include <cstdlib>

namespace harness {

namespace {

std::string Tree(const char* variable)
{
    const char* dir = std::getenv(variable);
    return dir != nullptr && *dir != '\0' ? dir : ".";
}

}  // namespace

std::string BuildDir() { return Tree("QX_BUILD_DIR"); }

std::string BuildPath(const std::string& relative) { return BuildDir() + "/" + relative; }

std::string SourcePath(const std::string& relative) { return Tree("QX_SOURCE_DIR") + "/" + relative; }

}  // namespace harness
