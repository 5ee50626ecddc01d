// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qx_mgr_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        const std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};
