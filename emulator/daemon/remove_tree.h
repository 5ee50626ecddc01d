// Removing the folder a daemon's starter made for it, once the starter is
// gone and cannot remove it itself.
#pragma once

#include <string>

namespace zemu {

// Removes `path` and everything in it, without following a link out of it:
// a link is removed as itself. False when something is left.
bool RemoveFolderTree(const std::string& path);

}  // namespace zemu
