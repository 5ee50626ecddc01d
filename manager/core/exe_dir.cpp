// Where the running program lives.
#include "manager/core/exe_dir.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace mgr {

std::string ExecutableDir()
{
    const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);  // the link may have been cut: grow and read again
    }
}

}  // namespace mgr
