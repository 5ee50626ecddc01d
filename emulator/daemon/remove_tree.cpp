// Removes a folder tree through descriptors of its folders, so that a folder
// swapped for a link on the way leads nowhere else.
#include "emulator/daemon/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemu {
namespace {

// Deeper folders than this are left (a descriptor is open for each level).
constexpr int kMaxDepth = 64;

// Empties the folder `name` of the folder `parent` and removes it.
bool RemoveIn(int parent, const char* name, int depth)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR || depth >= kMaxDepth) return false;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return false;
    }
    // Passes until one finds nothing more to remove: entries removed while
    // reading may hide others from the same pass.
    for (bool removed = true; removed;) {
        removed = false;
        rewinddir(folder);
        while (const dirent* entry = readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            removed = RemoveIn(dirfd(folder), entry->d_name, depth + 1) || removed;
        }
    }
    closedir(folder);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool RemoveFolderTree(const std::string& path) { return !path.empty() && RemoveIn(AT_FDCWD, path.c_str(), 0); }

}  // namespace zemu
