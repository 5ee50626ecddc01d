// The manager's settings record.
#include "manager/core/settings_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mgr {

namespace {

// The code-page values stored for English and for Chinese; 1033 is also the fallback for any other
// or unknown language.
constexpr uint32_t kEnglish = 1033;
constexpr uint32_t kChinese = 2052;

std::string RecordPath(const std::string& exeDir) { return exeDir + "/lang/oZqMgr.cfg"; }

// Little-endian decode. For example, bytes {0x04,0x08,0x00,0x00} give 0x0804, which is 2052.
uint32_t LoadLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes all 8 bytes at offset 0 with one pwrite, so the descriptor's file position does not
// matter. A short write counts as a failure.
bool WriteRecord(int fd, const SettingsRecord& record)
{
    unsigned char bytes[kSettingsRecordSize];
    StoreLe32(bytes, record.hideEmptySlot);
    StoreLe32(bytes + 4, record.codePage);
    return pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
}

// Compares only the prefix's length, so "zh_CN.UTF-8" matches "zh_CN".
bool HasPrefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

uint32_t SystemCodePage(EnvLookup env)
{
    // The locale variables in their order of precedence; the first set one counts.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An unset or empty variable falls through to the next. For example, with LC_ALL and
        // LC_MESSAGES empty, LANG=zh_SG.UTF-8 gives 2052, while LANG=en_US.UTF-8 gives 1033.
        const char* value = env(name);
        if (value == nullptr || *value == 0) continue;
        const bool chinese = HasPrefix(value, "zh_CN") || HasPrefix(value, "zh_SG") || HasPrefix(value, "zh_Hans");
        return chinese ? kChinese : kEnglish;
    }
    return kEnglish;
}

bool ReadConfigFile(const std::string& exeDir, SettingsRecord& record, EnvLookup env)
{
    // The record is reset first, so no values from an earlier read survive.
    record = SettingsRecord{};
    const std::string path = RecordPath(exeDir);
    // An existing file is only read, never rewritten here.
    if (access(path.c_str(), F_OK) == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        unsigned char bytes[kSettingsRecordSize] = {};
        size_t have = 0;
        // Reads until 8 bytes have arrived, the file ends or an error occurs; an interrupted read
        // is retried.
        while (have < sizeof bytes) {
            const ssize_t n = read(fd, bytes + have, sizeof bytes - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        close(fd);
        // A short file gives what it has: missing bytes read as zero.
        record.hideEmptySlot = LoadLe32(bytes);
        // Without the full 8 bytes the code page reads as 0. For example, a 6-byte file keeps the
        // flag from its first 4 bytes and gets 1033.
        record.codePage = have == sizeof bytes ? LoadLe32(bytes + 4) : 0;
        if (record.codePage == 0) record.codePage = kEnglish;
        return true;
    }
    // Without write access to lang/ no file is created, and the reset record stays as it is.
    if (access((exeDir + "/lang").c_str(), W_OK) != 0) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    SettingsRecord created;
    // A new file starts with empty slots shown and with the environment's language.
    created.codePage = SystemCodePage(env);
    const bool written = WriteRecord(fd, created);
    close(fd);
    // The record takes the created values even when writing them failed; only the return value
    // tells the two apart.
    record = created;
    return written;
}

bool WriteConfigFile(const std::string& exeDir, const SettingsRecord& record)
{
    const std::string path = RecordPath(exeDir);
    // An existing file is not truncated: bytes after the record stay.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Only a missing file is created; any other open error is a failure.
    if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = WriteRecord(fd, record);
    close(fd);
    return written;
}

}  // namespace mgr
