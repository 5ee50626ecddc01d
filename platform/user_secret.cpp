// Where the user's key secret is kept: the first of the user's programs to
// look writes it, every later one reads it.
#include "platform/user_secret.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/debug_line.h"

namespace qx {
namespace {

constexpr char kSecretFile[] = "ipc-key";

// Looks at /tmp before a program gives up on agreeing with the others.
constexpr int kTmpRounds = 400;
// Looks a program gives another's folder, made first, to be chosen.
constexpr int kTmpPatience = 20;
// A holder of the folder's lock that is stopped must not stall the user's
// other programs for good.
constexpr int kFolderLockWaitMs = 2000;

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

// Links followed on the way to a home before it counts as none.
constexpr int kMaxLinks = 40;

// The steps of a path, in order.
std::deque<std::string> Steps(const std::string& path)
{
    std::deque<std::string> steps;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) steps.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return steps;
}

// True when `path` leads to a folder that no user but this one and root can
// have made or can change: each folder on the way, links followed, is root's
// or the user's, and each step in a folder that others may write to is root's
// or the user's and kept there by the sticky bit; the last folder only the
// user or root may write to. Else another user could have put a step there
// (say a link to another folder of the user's) or could replace it, and the
// user's programs would not all keep one secret.
bool OnlyTheUserCanChange(const std::string& path)
{
    const uid_t self = geteuid();
    auto trusted = [self](const struct stat& st) { return st.st_uid == self || st.st_uid == 0; };
    std::string at;  // the folder reached, without links; empty for the root
    struct stat folder;
    if (lstat("/", &folder) != 0 || !trusted(folder)) return false;
    std::deque<std::string> steps = Steps(path);
    int links = 0;
    while (!steps.empty()) {
        const std::string step = steps.front();
        steps.pop_front();
        if (step == ".") continue;
        if (step == "..") {
            at.resize(at.empty() ? 0 : at.rfind('/'));
            if (lstat(at.empty() ? "/" : at.c_str(), &folder) != 0) return false;
            continue;
        }
        const std::string next = at + "/" + step;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) return false;
        if ((folder.st_mode & 022) != 0 && ((folder.st_mode & S_ISVTX) == 0 || !trusted(st))) return false;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = readlink(next.c_str(), target, sizeof(target));
            if (++links > kMaxLinks || length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return false;
            const std::string to(target, static_cast<size_t>(length));
            std::deque<std::string> more = Steps(to);
            steps.insert(steps.begin(), more.begin(), more.end());
            if (to[0] == '/') {
                at.clear();
                if (lstat("/", &folder) != 0) return false;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !trusted(st)) return false;
        at = next;
        folder = st;
    }
    return (folder.st_mode & 022) == 0;
}

// The home the password database gives the user, when no other user can
// have made it or change what lies in it.
std::string HomeFolder()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/' || !OnlyTheUserCanChange(found->pw_dir))
        return {};
    return found->pw_dir;
}

// What is found where the secret belongs. Anything but a regular file there
// (a FIFO would block the opening for good, a device answers what it likes)
// was put there by the user or root: it is not replaced, and the place is not
// used.
enum class Found { kSecret, kNone, kDamaged, kNotAFile };

Found ReadSecret(const std::string& path, StoredSecret& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Found::kNone;
        return errno == ELOOP ? Found::kNotAFile : Found::kDamaged;
    }
    struct stat st;
    uint8_t bytes[kSecretBytes + 2 * kMaxBootIdBytes + 1];
    ssize_t got = -1;
    Found found = Found::kDamaged;
    const bool known = fstat(fd, &st) == 0;
    if (known && !S_ISREG(st.st_mode)) {
        found = Found::kNotAFile;
    } else if (known && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
               (got = pread(fd, bytes, sizeof(bytes), 0)) >= static_cast<ssize_t>(kSecretBytes)) {
        std::copy(bytes, bytes + kSecretBytes, out.secret.begin());
        const std::string ids(reinterpret_cast<const char*>(bytes) + kSecretBytes, got - kSecretBytes);
        const size_t zero = ids.find('\0');
        out.bootId = ids.substr(0, zero);
        out.anchorKept = zero != std::string::npos;
        out.keptFrom = out.anchorKept ? ids.substr(zero + 1) : std::string();
        found = Found::kSecret;
    }
    close(fd);
    return found;
}

// Writes `value` to a new file beside `path`; the caller links or renames it.
std::string WriteTemp(const std::string& path, const StoredSecret& value)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes(value.secret.begin(), value.secret.end());
    bytes += value.bootId.substr(0, kMaxBootIdBytes);
    if (value.anchorKept) bytes += '\0' + value.keptFrom.substr(0, kMaxBootIdBytes);
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!ok) {
        unlink(temp.c_str());
        return {};
    }
    return temp;
}

// The first of the user's programs writes the secret; linking it into place
// makes the others read either none or all of it.
bool LoadOrMakeSecret(const std::string& path)
{
    StoredSecret out;
    Found found = Found::kNone;
    for (int attempt = 0; attempt < 3; ++attempt) {
        found = ReadSecret(path, out);
        if (found == Found::kSecret) return true;
        if (found == Found::kNotAFile) break;
        StoredSecret made;
        if (!FreshSecret(made.secret)) return false;
        const std::string temp = WriteTemp(path, made);
        if (temp.empty()) return false;
        int rc = link(temp.c_str(), path.c_str());
        // A file there that is not a whole secret of ours is replaced.
        if (rc != 0 && errno == EEXIST && (found = ReadSecret(path, out)) == Found::kDamaged)
            rc = rename(temp.c_str(), path.c_str());
        unlink(temp.c_str());
        if (rc == 0) return true;
    }
    if (found == Found::kNotAFile) DebugLine("%s is not a regular file; not used for the key secret", path.c_str());
    return false;
}

// The secret file in the home's .quarnix folder; empty when the home is no
// place for it or nothing can be kept there (read-only).
std::string HomeSecretFile()
{
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    const std::string folder = (home == "/" ? std::string() : home) + "/.quarnix";
    const std::string file = folder + "/" + kSecretFile;
    return MakePrivateFolder(folder) && LoadOrMakeSecret(file) ? file : std::string();
}

// The secret file in a folder under /tmp that was chosen; empty when nothing can be kept there.
std::string SecretFileIn(const std::string& folder)
{
    const std::string file = folder + "/" + kSecretFile;
    return LoadOrMakeSecret(file) ? file : std::string();
}

// The secret under /tmp: in /tmp/quarnix-<uid>, or, when another user has
// taken that name, in a folder of a random name found again by its owner,
// which only the kernel sets. Programs starting together each make a folder
// and look again; a folder is chosen by writing into it, and only once every
// other empty folder seen after making it has been removed. Of two programs
// the later to look sees the other's folder, and either removes it before it
// is chosen or fails to (it was chosen) and takes it: no two folders are ever
// chosen, and every later program takes the one that was.
std::string TmpSecretFile()
{
    const std::string fixed = "/tmp/quarnix-" + std::to_string(geteuid());
    // The usual case, without reading /tmp.
    if (PrivateFolder(fixed) && FolderContents(fixed) == Contents::kClaimed) return SecretFileIn(fixed);
    std::string made;
    int waited = 0;
    for (int round = 0; round < kTmpRounds; ++round) {
        const TmpFolders found = ScanTmp(fixed);
        if (!found.claimed.empty()) {
            if (!made.empty() && made != found.claimed.front()) rmdir(made.c_str());
            return SecretFileIn(found.claimed.front());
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
                if (mkdtemp(&made[0]) == nullptr) return {};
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
        const std::string file = SecretFileIn(made);
        if (!file.empty()) return file;
        // Unless a program that won removed ours meanwhile, nothing can be kept here.
        if (FolderContents(made) != Contents::kGone) {
            rmdir(made.c_str());
            return {};
        }
        made.clear();
    }
    return {};
}

}  // namespace

bool FreshSecret(Secret& out)
{
    ssize_t got;
    while ((got = getrandom(out.data(), out.size(), 0)) == -1 && errno == EINTR) {}
    return got == static_cast<ssize_t>(out.size());
}

std::string UserSecretFile()
{
    const std::string file = HomeSecretFile();
    return file.empty() ? TmpSecretFile() : file;
}

bool ReadStoredSecret(const std::string& file, StoredSecret& out) { return ReadSecret(file, out) == Found::kSecret; }

bool ReplaceStoredSecret(const std::string& file, const StoredSecret& value)
{
    const std::string temp = WriteTemp(file, value);
    if (temp.empty()) return false;
    if (rename(temp.c_str(), file.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

SecretFolderLock::SecretFolderLock(const std::string& file)
    : fd_(open(file.substr(0, file.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
{
    for (int waited = 0; fd_ != -1 && waited < kFolderLockWaitMs; ++waited) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK) break;
        usleep(1000);
    }
    // Not had: the keys are settled without it.
    if (fd_ != -1) close(fd_);
    fd_ = -1;
}

SecretFolderLock::~SecretFolderLock()
{
    if (fd_ != -1) close(fd_);
}

}  // namespace qx
