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
#include <type_traits>
#include <vector>

#include "platform/crc32.h"
#include "platform/debug_line.h"

namespace qx {
namespace {

constexpr size_t kSecretBytes = 16;
constexpr char kSecretFile[] = "ipc-key";

using Secret = std::array<uint8_t, kSecretBytes>;

// Read once per process and kept to its last instruction: threads may still
// open objects while the process exits, so nothing here has a destructor.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the secret lock must outlive static destruction");
std::mutex secretLock;
bool secretLoaded = false;  // guarded by secretLock
Secret secret{};
bool secretUsable = true;  // false only when no random secret could be drawn at all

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

// Another user may have made /tmp/quarnix-<uid> first: then a folder of a
// random name is used, found again by its owner, which only the kernel sets.
std::string TmpFolder()
{
    const std::string prefix = "quarnix-" + std::to_string(geteuid());
    const std::string fixed = "/tmp/" + prefix;
    if (MakePrivateFolder(fixed)) return fixed;
    std::vector<std::string> own;
    if (DIR* tmp = opendir("/tmp")) {
        while (const dirent* entry = readdir(tmp)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size() + 1, prefix + ".") == 0 && PrivateFolder("/tmp/" + name))
                own.push_back("/tmp/" + name);
        }
        closedir(tmp);
    }
    if (!own.empty()) return *std::min_element(own.begin(), own.end());
    std::string made = fixed + ".XXXXXX";
    if (mkdtemp(&made[0]) == nullptr) return {};
    return made;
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

std::string SecretFolder()
{
    const std::string home = HomeFolder();
    if (!home.empty()) {
        const std::string sub = (home == "/" ? std::string() : home) + "/.quarnix";
        if (MakePrivateFolder(sub)) return sub;
    }
    return TmpFolder();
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

const Secret& UserSecret()
{
    std::lock_guard<std::mutex> hold(secretLock);
    if (secretLoaded) return secret;
    secretLoaded = true;
    const std::string folder = SecretFolder();
    if (!folder.empty() && LoadOrMakeSecret(folder + "/" + kSecretFile, secret)) return secret;
    // Keys nobody else can compute, not even the user's other programs: this
    // one then shares the reader with none of them.
    secretUsable = FreshSecret(secret);
    DebugLine(
        "no private folder for the key secret of uid %u (home and /tmp); this program shares the reader with "
        "no other program",
        static_cast<unsigned>(geteuid()));
    return secret;
}

std::array<uint8_t, 32> Hash(const std::vector<uint8_t>& input)
{
    std::array<uint8_t, 32> digest{};
    mbedtls_sha256_ret(input.data(), input.size(), digest.data(), 0);
    return digest;
}

}  // namespace

std::string UserObjectName(const std::string& name) { return name + "_u" + std::to_string(geteuid()); }

int32_t UserObjectKey(const std::string& name, unsigned index)
{
    if (name.empty()) return QX_NO_KEY;
    const Secret& key = UserSecret();
    // Never keys anyone could compute.
    if (!secretUsable) return QX_NO_KEY;
    const std::string object = UserObjectName(name);
    std::vector<uint8_t> input(key.begin(), key.end());
    input.insert(input.end(), object.begin(), object.end());
    input.push_back(static_cast<uint8_t>(index));
    const std::array<uint8_t, 32> digest = Hash(input);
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
    const Secret& key = UserSecret();
    std::vector<uint8_t> input(key.begin(), key.end());
    struct stat ns;
    const uint64_t namespaceId = stat("/proc/self/ns/ipc", &ns) == 0 ? ns.st_ino : 0;
    for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<uint8_t>(namespaceId >> shift));
    const std::array<uint8_t, 32> digest = Hash(input);
    return static_cast<uint32_t>(digest[0]) << 24 | digest[1] << 16 | digest[2] << 8 | digest[3];
}

}  // namespace qx
