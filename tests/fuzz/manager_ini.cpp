// The language dialog's general ini reader over any file in lang/.
#include <cstdio>

#include "manager/core/ini_file.h"
#include "tests/fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CIniFile ini(qxfuzz::WriteFile("fuzz.lng", data, size));
    if (!ini.ReadFile()) return 0;
    ini.GetValue("settings", "Language", "");
    ini.GetValue("settings", "CodePage", "0");
    const long key = ini.FindKey("strings");
    if (key >= 0) ini.FindValue(key, "1000");
    return 0;
}
