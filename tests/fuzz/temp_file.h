// A file of this process's own in a private folder, rewritten for every
// input, for the readers that take a path.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qxfuzz {

inline const std::string& PrivateDir()
{
    // On a memory file system where there is one: the file is rewritten per input.
    static const std::string dir = [] {
        char shm[] = "/dev/shm/qx_fuzz_XXXXXX";
        if (const char* made = mkdtemp(shm)) return std::string(made);
        char tmp[] = "/tmp/qx_fuzz_XXXXXX";
        const char* made = mkdtemp(tmp);
        return std::string(made ? made : "/tmp");
    }();
    static const int removal = std::atexit([] {
        if (dir != "/tmp") std::filesystem::remove_all(dir);
    });
    (void)removal;
    return dir;
}

// Writes the bytes to `name` inside the private folder; the full path.
inline std::string WriteFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = PrivateDir() + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

}  // namespace qxfuzz
