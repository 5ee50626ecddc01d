// Keys of this process's user's named objects, from a secret kept in a folder
// only the user can reach, found from the user alone (never from the process's
// environment), so that every program of the user, from a desktop, cron, sudo
// or a service, computes the same keys: a folder in the home the password
// database gives, otherwise a folder of the user's own under /tmp.
#include "platform/user_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <type_traits>
#include <vector>

#include "platform/crc32.h"
#include "platform/debug_line.h"

namespace qx {
namespace {

constexpr size_t kSecretBytes = 16;
constexpr char kSecretFile[] = "ipc-key";

using Secret = std::array<uint8_t, kSecretBytes>;

// Looks at /tmp before a program gives up on agreeing with the others.
constexpr int kTmpRounds = 400;
// Looks a program gives another's folder, made first, to be chosen.
constexpr int kTmpPatience = 20;

// A folder that only this user can change or look into.
bool PrivateFolder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool MakePrivateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return PrivateFolder(path);
}

// What a folder of the user's under /tmp holds: nothing yet (its maker may
// still lose it to another), or anything at all (it was chosen: a secret, or
// one being written). Only an empty folder can be removed, so removing one
// and choosing it exclude each other.
enum class Contents { kGone, kEmpty, kClaimed };

Contents FolderContents(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return Contents::kGone;
    Contents found = Contents::kEmpty;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = Contents::kClaimed;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The user's folders of the /tmp names (the fixed one, then those of a random
// suffix), each list in name order: the fixed name sorts first.
struct TmpFolders {
    std::vector<std::string> claimed, empty;
};

TmpFolders ScanTmp(const std::string& fixed)
{
    TmpFolders found;
    const std::string prefix = fixed.substr(5) + ".";
    std::vector<std::string> own;
    if (PrivateFolder(fixed)) own.push_back(fixed);
    if (DIR* tmp = opendir("/tmp")) {
        while (const dirent* entry = readdir(tmp)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0 && PrivateFolder("/tmp/" + name))
                own.push_back("/tmp/" + name);
        }
        closedir(tmp);
    }
    std::sort(own.begin(), own.end());
    for (const std::string& folder : own) {
        const Contents contents = FolderContents(folder);
        if (contents == Contents::kClaimed) found.claimed.push_back(folder);
        if (contents == Contents::kEmpty) found.empty.push_back(folder);
    }
    return found;
}

void PauseBriefly(int round)
{
    std::minstd_rand random(static_cast<unsigned>(getpid()) * 31u + static_cast<unsigned>(round));
    usleep(1000 + random() % 4000);
}

// The home the password database gives the user, when no other user can
// change what lies in it.
std::string HomeFolder()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    struct stat st;
    if (stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & 022) != 0)
        return {};
    return found->pw_dir;
}

bool ReadSecret(const std::string& path, Secret& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
              pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
    close(fd);
    return ok;
}

bool FreshSecret(Secret& out)
{
    ssize_t got;
    while ((got = getrandom(out.data(), out.size(), 0)) == -1 && errno == EINTR) {}
    return got == static_cast<ssize_t>(out.size());
}

// Writes `value` to a new file beside `path`; the caller links or renames it.
std::string WriteTemp(const std::string& path, const Secret& value)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return {};
    const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    if (!ok) {
        unlink(temp.c_str());
        return {};
    }
    return temp;
}

// The first of the user's programs writes the secret; linking it into place
// makes the others read either none or all of it.
bool LoadOrMakeSecret(const std::string& path, Secret& out)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ReadSecret(path, out)) return true;
        Secret made;
        if (!FreshSecret(made)) return false;
        const std::string temp = WriteTemp(path, made);
        if (temp.empty()) return false;
        int rc = link(temp.c_str(), path.c_str());
        // A file there that is not a whole secret of ours is replaced.
        if (rc != 0 && errno == EEXIST && !ReadSecret(path, out)) rc = rename(temp.c_str(), path.c_str());
        unlink(temp.c_str());
        if (rc == 0) {
            out = made;
            return true;
        }
    }
    return false;
}

// The secret in the home's .quarnix folder; false when the home is no place
// for it or nothing can be kept there (read-only).
bool HomeSecret(Secret& out)
{
    const std::string home = HomeFolder();
    if (home.empty()) return false;
    const std::string folder = (home == "/" ? std::string() : home) + "/.quarnix";
    return MakePrivateFolder(folder) && LoadOrMakeSecret(folder + "/" + kSecretFile, out);
}

// The secret under /tmp: in /tmp/quarnix-<uid>, or, when another user has
// taken that name, in a folder of a random name found again by its owner,
// which only the kernel sets. Programs starting together each make a folder
// and look again; a folder is chosen by writing into it, and only once every
// other empty folder seen after making it has been removed. Of two programs
// the later to look sees the other's folder, and either removes it before it
// is chosen or fails to (it was chosen) and takes it: no two folders are ever
// chosen, and every later program takes the one that was.
bool TmpSecret(Secret& out)
{
    const std::string fixed = "/tmp/quarnix-" + std::to_string(geteuid());
    // The usual case, without reading /tmp.
    if (PrivateFolder(fixed) && FolderContents(fixed) == Contents::kClaimed)
        return LoadOrMakeSecret(fixed + "/" + kSecretFile, out);
    std::string made;
    int waited = 0;
    for (int round = 0; round < kTmpRounds; ++round) {
        const TmpFolders found = ScanTmp(fixed);
        if (!found.claimed.empty()) {
            if (!made.empty() && made != found.claimed.front()) rmdir(made.c_str());
            return LoadOrMakeSecret(found.claimed.front() + "/" + kSecretFile, out);
        }
        if (made.empty() || !std::binary_search(found.empty.begin(), found.empty.end(), made)) {
            made.clear();
            // Another program's folder, made before ours could be: it gets a
            // few looks to be chosen (one left by a crash, no more).
            if (!found.empty.empty() && waited++ < kTmpPatience) {
                PauseBriefly(round);
                continue;
            }
            waited = 0;
            if (MakePrivateFolder(fixed)) {
                made = fixed;
            } else {
                made = fixed + ".XXXXXX";
                if (mkdtemp(&made[0]) == nullptr) return false;
            }
            continue;  // look again with ours in place
        }
        // The first folder by name wins; the others give it a few looks.
        if (found.empty.front() != made && waited++ < kTmpPatience) {
            PauseBriefly(round);
            continue;
        }
        // One that cannot go was chosen meanwhile: the next look takes it.
        bool alone = true;
        for (const std::string& other : found.empty) {
            if (other != made && rmdir(other.c_str()) != 0 && errno != ENOENT) alone = false;
        }
        if (!alone) continue;
        if (LoadOrMakeSecret(made + "/" + kSecretFile, out)) return true;
        // Unless a program that won removed ours meanwhile, nothing can be kept here.
        if (FolderContents(made) != Contents::kGone) {
            rmdir(made.c_str());
            return false;
        }
        made.clear();
    }
    return false;
}

using Digest = std::array<uint8_t, 32>;

Digest Hash(const std::vector<uint8_t>& input)
{
    Digest digest{};
    mbedtls_sha256_ret(input.data(), input.size(), digest.data(), 0);
    return digest;
}

// The kernel's id of this boot, new at every boot and the same for every
// process of one; empty when it cannot be read.
std::string BootId()
{
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[64];
    const ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// What the keys are made from: the user's secret and the boot, so that the
// keys another user sees in one boot tell nothing of the next one's.
Digest KeyMaterial(const Secret& stored)
{
    std::vector<uint8_t> input(stored.begin(), stored.end());
    const std::string boot = BootId();
    if (boot.empty())
        DebugLine("no boot id; the keys of uid %u stay the same at every boot", static_cast<unsigned>(geteuid()));
    input.insert(input.end(), boot.begin(), boot.end());
    return Hash(input);
}

// Read once per process and kept to its last instruction: threads may still
// open objects while the process exits, so nothing here has a destructor.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the key lock must outlive static destruction");
std::mutex materialLock;
bool materialLoaded = false;  // guarded by materialLock
Digest material{};
bool materialUsable = true;  // false only when no random secret could be drawn at all
bool materialOwn = false;    // drawn by this program alone

const Digest& UserKeyMaterial()
{
    std::lock_guard<std::mutex> hold(materialLock);
    if (materialLoaded) return material;
    materialLoaded = true;
    Secret stored;
    if (HomeSecret(stored) || TmpSecret(stored)) {
        material = KeyMaterial(stored);
        return material;
    }
    // Keys nobody else can compute, not even the user's other programs: this
    // one then shares the reader with none of them.
    materialOwn = true;
    materialUsable = FreshSecret(stored);
    material = Hash(std::vector<uint8_t>(stored.begin(), stored.end()));
    DebugLine(
        "no private folder for the key secret of uid %u (home and /tmp); this program shares the reader with "
        "no other program",
        static_cast<unsigned>(geteuid()));
    return material;
}

}  // namespace

std::string UserObjectName(const std::string& name) { return name + "_u" + std::to_string(geteuid()); }

int32_t UserObjectKey(const std::string& name, unsigned index)
{
    if (name.empty()) return QX_NO_KEY;
    const Digest& key = UserKeyMaterial();
    // Never keys anyone could compute.
    if (!materialUsable) return QX_NO_KEY;
    const std::string object = UserObjectName(name);
    std::vector<uint8_t> input(key.begin(), key.end());
    input.insert(input.end(), object.begin(), object.end());
    input.push_back(static_cast<uint8_t>(index));
    const Digest digest = Hash(input);
    // 0 is IPC_PRIVATE and -1 means no key: take the next four bytes then.
    for (size_t at = 0; at + 4 <= digest.size(); at += 4) {
        const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(digest[at]) << 24 | digest[at + 1] << 16 |
                                                   digest[at + 2] << 8 | digest[at + 3]);
        if (value != 0 && value != QX_NO_KEY) return value;
    }
    return 1;
}

uint32_t UserObjectsTag()
{
    const Digest& key = UserKeyMaterial();
    std::vector<uint8_t> input(key.begin(), key.end());
    struct stat ns;
    const uint64_t namespaceId = stat("/proc/self/ns/ipc", &ns) == 0 ? ns.st_ino : 0;
    for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<uint8_t>(namespaceId >> shift));
    const Digest digest = Hash(input);
    return static_cast<uint32_t>(digest[0]) << 24 | digest[1] << 16 | digest[2] << 8 | digest[3];
}

bool KeysOfThisProgramAlone()
{
    UserKeyMaterial();
    std::lock_guard<std::mutex> hold(materialLock);
    return materialOwn;
}

}  // namespace qx
