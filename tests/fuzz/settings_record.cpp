// The manager's settings record lang/oZqMgr.cfg as found next to it: read, and
// written back without touching the bytes after the record.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "manager/core/settings_record.h"
#include "tests/fuzz/temp_file.h"

namespace {
const char* NoEnv(const char*) { return nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = qxfuzz::PrivateDir();
    mkdir((dir + "/lang").c_str(), 0700);
    const std::string path = qxfuzz::WriteFile("lang/oZqMgr.cfg", data, size);
    mgr::SettingsRecord record;
    if (!mgr::ReadConfigFile(dir, record, NoEnv)) return 0;
    if (!mgr::WriteConfigFile(dir, record)) return 0;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (size > mgr::kSettingsRecordSize &&
        !std::equal(data + mgr::kSettingsRecordSize, data + size, after.begin() + mgr::kSettingsRecordSize))
        std::abort();
    return 0;
}
