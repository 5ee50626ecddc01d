// The directory-backed card of the file-system tests.
#include "tests/support/fake_card_token.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qx {
namespace card_fake {

// Four upper-case hex digits, the same names ReadCardFile and WriteCardFile use: 0x2F01 gives
// dir_/2F01, and 0x1 gives dir_/0001.
std::string FakeCardToken::PathOf(uint16_t fid) const
{
    char name[8];
    std::snprintf(name, sizeof name, "%04X", fid);
    return dir_ + "/" + name;
}

CK_RV FakeCardToken::Power(bool& runs)
{
    // With commandsBeforeCut = 2, the first two calls pass, leaving 1 and then 0; the third finds
    // 0, leaves -1, sets powerCut and takes runs from cutCommandRuns. Later calls answer
    // CKR_DEVICE_REMOVED until powerCut is cleared, and the negative count brings no second cut.
    runs = !powerCut;
    if (powerCut) return CKR_DEVICE_REMOVED;
    if (commandsBeforeCut < 0) return CKR_OK;
    if (commandsBeforeCut-- > 0) return CKR_OK;
    powerCut = true;
    runs = cutCommandRuns;
    return CKR_DEVICE_REMOVED;
}

CK_RV FakeCardToken::SelectFile(uint16_t fid)
{
    // Logged before the power check, so cut and refused commands appear in the log too.
    log.push_back({'S', fid, 0, 0});
    bool runs = true;
    // A select changes nothing, so any non-OK verdict ends it here, even for a cut command that
    // runs.
    if (const CK_RV power = Power(runs)) return power;
    struct stat st;
    return stat(PathOf(fid).c_str(), &st) == 0 ? CKR_OK : QXR_FILE_NOT_FOUND;
}

CK_RV FakeCardToken::GetFileSize(uint16_t fid, uint32_t* size)
{
    log.push_back({'S', fid, 0, 0});
    bool runs = true;
    if (const CK_RV power = Power(runs)) return power;
    struct stat st;
    if (stat(PathOf(fid).c_str(), &st) != 0) return QXR_FILE_NOT_FOUND;
    *size = static_cast<uint32_t>(st.st_size);
    return CKR_OK;
}

CK_RV FakeCardToken::ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length)
{
    log.push_back({'R', fid, offset, length});
    bool runs = true;
    if (const CK_RV power = Power(runs)) return power;
    if (failReadOf == fid) {
        failReadOf = 0;
        return CKR_DEVICE_ERROR;
    }
    const int fd = open(PathOf(fid).c_str(), O_RDONLY);
    if (fd < 0) return QXR_FILE_NOT_FOUND;
    const ssize_t n = pread(fd, buffer, length, offset);
    close(fd);
    // Reading 4 bytes at offset 8 of a 10-byte file gets 2 and answers CKR_DATA_LEN_RANGE.
    return n == static_cast<ssize_t>(length) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV FakeCardToken::WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length)
{
    log.push_back({'W', fid, offset, length});
    bool runs = true;
    // Kept, not returned: a cut write that runs still reaches the file and loses only its answer,
    // at the end.
    const CK_RV power = Power(runs);
    if (!runs) return power;
    // With writesBeforeFailure = 1, the first write drops it to 0; the second sets it to -1 and
    // fails through failNextWrite before opening the file.
    if (writesBeforeFailure == 0) {
        writesBeforeFailure = -1;
        failNextWrite = true;
    } else if (writesBeforeFailure > 0) {
        --writesBeforeFailure;
    }
    if (failNextWrite) {
        failNextWrite = false;
        return CKR_DEVICE_ERROR;
    }
    const int fd = open(PathOf(fid).c_str(), O_WRONLY);
    if (fd < 0) return QXR_FILE_NOT_FOUND;
    struct stat st;
    fstat(fd, &st);
    // Writes stay within the size CreateFile gave the file; they never grow it.
    if (offset + length > static_cast<uint64_t>(st.st_size)) {
        close(fd);
        return CKR_DATA_LEN_RANGE;
    }
    const ssize_t n = pwrite(fd, data, length, offset);
    // Synced before the possible SIGKILL, so other processes on the same directory see the bytes.
    fsync(fd);
    close(fd);
    if (dieAfterNextWrite) kill(getpid(), SIGKILL);
    if (power != CKR_OK) return power;
    if (tearNextWrite) {
        tearNextWrite = false;
        return CKR_DEVICE_ERROR;
    }
    return n == static_cast<ssize_t>(length) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV FakeCardToken::CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3)
{
    log.push_back({'C', fid, 0, size});
    bool runs = true;
    const CK_RV power = Power(runs);
    if (!runs) return power;
    lastAccess[0] = a1;
    lastAccess[1] = a2;
    lastAccess[2] = a3;
    // Overwrites any existing file with size zero bytes.
    WriteCardFile(dir_, fid, std::vector<uint8_t>(size, 0));
    return power;
}

CK_RV FakeCardToken::DeleteFile(uint16_t fid)
{
    log.push_back({'D', fid, 0, 0});
    bool runs = true;
    const CK_RV power = Power(runs);
    if (!runs) return power;
    // refuseDeletes stays set; only failNextDelete is used up.
    if (failNextDelete || refuseDeletes) {
        failNextDelete = false;
        return CKR_DEVICE_ERROR;
    }
    if (failDeleteOf != 0 && failDeleteOf == fid) {
        failDeleteOf = 0;
        if (failedDeleteRuns) unlink(PathOf(fid).c_str());
        return CKR_DEVICE_ERROR;
    }
    // The unlink result is ignored, so deleting a missing file still returns the verdict, normally
    // CKR_OK.
    unlink(PathOf(fid).c_str());
    return power;
}

CK_RV FakeCardToken::GetFileList(std::vector<uint16_t>& fids)
{
    log.push_back({'L', 0, 0, 0});
    bool runs = true;
    if (const CK_RV power = Power(runs)) return power;
    fids.clear();
    DIR* d = opendir(dir_.c_str());
    if (!d) return CKR_DEVICE_ERROR;
    // Entries that begin with a dot are skipped, and the rest are read as hex names, in readdir
    // order.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') fids.push_back(static_cast<uint16_t>(std::strtoul(e->d_name, nullptr, 16)));
    closedir(d);
    return CKR_OK;
}

std::vector<uint8_t> ReadCardFile(const std::string& dir, uint16_t fid)
{
    char name[8];
    std::snprintf(name, sizeof name, "%04X", fid);
    std::ifstream in(dir + "/" + name, std::ios::binary);
    // A missing file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteCardFile(const std::string& dir, uint16_t fid, const std::vector<uint8_t>& bytes)
{
    char name[8];
    std::snprintf(name, sizeof name, "%04X", fid);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string MakeCardDir()
{
    char tmpl[] = "/tmp/qx_fake_card_XXXXXX";
    const char* made = mkdtemp(tmpl);
    // Empty on failure, which RemoveCardDir treats as nothing to remove.
    return made ? made : "";
}

void RemoveCardDir(const std::string& dir)
{
    if (dir.empty()) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
    rmdir(dir.c_str());
}

}  // namespace card_fake
}  // namespace qx
