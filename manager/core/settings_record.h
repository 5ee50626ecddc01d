// The manager's settings record: lang/oZqMgr.cfg next to the executable, two
// little-endian 32-bit numbers (hide-empty-slots flag, language code page).
#pragma once

#include <cstdint>
#include <string>

namespace mgr {

struct SettingsRecord {
    uint32_t hideEmptySlot = 0;
    uint32_t codePage = 0;
};

constexpr size_t kSettingsRecordSize = 8;

// The environment lookup (getenv in the product) that tells the system's language.
using EnvLookup = const char* (*)(const char*);

// 2052 when the system language is Chinese (Simplified or Singapore), else 1033.
uint32_t SystemCodePage(EnvLookup env);

// Reads <dir>/lang/oZqMgr.cfg into `record`; a missing file is created from
// the system language when lang/ is writable. False (both fields 0) when the
// file can be neither read nor created. Silent either way.
bool ReadConfigFile(const std::string& exeDir, SettingsRecord& record, EnvLookup env);
// Writes the 8 bytes at the start of the file; anything after them stays.
bool WriteConfigFile(const std::string& exeDir, const SettingsRecord& record);

}  // namespace mgr
