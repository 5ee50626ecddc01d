// A private temporary directory with small helpers to write and read its files.
#pragma once

#include <fstream>
#include <string>

#include "tests/support/child_process.h"

class TempDir : public harness::TempDir {
public:
    TempDir() : harness::TempDir("qx_mgr") {}
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string Read(const std::string& name) const { return harness::ReadFile(*this / name); }
};
