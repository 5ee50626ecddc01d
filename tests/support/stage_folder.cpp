// A test's stage folder under /var/tmp: made locked and marked, removed by a
// watcher process when the test ends, swept by a later test when both died.
#include "tests/support/stage_folder.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace harness {

namespace {

const char kParent[] = "/var/tmp";
const char kPrefix[] = "qx_stage_";
constexpr size_t kRandomLength = 6;  // mkdtemp's XXXXXX: letters and digits
// Made once the folder's lock is held: a folder without it is still being made.
const char kMarker[] = ".locked_by_its_test";

bool IsStageName(const char* name)
{
    const size_t prefix = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefix) != 0 || std::strlen(name) != prefix + kRandomLength) return false;
    for (const char* c = name + prefix; *c != '\0'; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
    return true;
}

// Calls `each` with the name of every entry of the folder open as `folder`
// but "." and "..".
template <typename Each>
void ForEachEntry(int folder, Each each)
{
    const int listed = dup(folder);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        if (listed >= 0) close(listed);
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) each(entry->d_name);
    }
    closedir(listing);
}

// Removes what the folder open as `folder` holds, but `keep`; a link is
// removed, never followed.
void EmptyFolder(int folder, const char* keep = nullptr)
{
    ForEachEntry(folder, [&](const char* name) {
        if (keep != nullptr && std::strcmp(name, keep) == 0) return;
        if (unlinkat(folder, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
        const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
            EmptyFolder(inner);
            close(inner);
        }
        unlinkat(folder, name, AT_REMOVEDIR);
    });
}

// The marker goes last, so a removal cut short leaves a folder still marked
// for the next sweep.
void RemoveStage(int parent, const char* name, int stage)
{
    EmptyFolder(stage, kMarker);
    unlinkat(stage, kMarker, 0);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A stage without the marker whose last change is older than this was left
// by a test of a build that marked none: no test takes as long to mark its own.
constexpr time_t kUnmarkedStageAgeS = 24 * 60 * 60;

// A stage whose test is gone: marked, or unmarked and a day old, and its lock
// held by no process.
bool StageLeftOver(int stage, const struct stat& opened)
{
    struct stat marker;
    const bool marked = fstatat(stage, kMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0;
    if (marked ? !S_ISREG(marker.st_mode) : opened.st_mtime > time(nullptr) - kUnmarkedStageAgeS) return false;
    return flock(stage, LOCK_EX | LOCK_NB) == 0;
}

// The stages of this user under `parent` whose test and watcher are gone.
void SweepStaleStages(int parent)
{
    ForEachEntry(parent, [parent](const char* name) {
        struct stat seen;
        if (!IsStageName(name) || fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
            seen.st_uid != geteuid())
            return;
        const int stage = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (stage < 0) return;
        struct stat opened;
        if (fstat(stage, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
            opened.st_uid == geteuid() && StageLeftOver(stage, opened))
            RemoveStage(parent, name, stage);
        close(stage);
    });
}

// The watcher: a shell that waits for the end of its input (the test's end,
// or the test gone), then removes the folder, holding the lock (descriptor 3)
// until it is gone. The child of the fork only rearranges descriptors and
// signals and calls exec: the test may run threads.
pid_t StartWatcher(const std::string& path, int lock, int* toWatcher)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    const char* script = "read -r _; exec rm -rf -- \"$1\"";
    const char* argv[] = {"/bin/sh", "-c", script, "qx_stage_watcher", path.c_str(), nullptr};
    // The signals that stop the test from a terminal or a runner reach its
    // whole process group; the watcher ignores them to outlive the test.
    // They are held back over the fork, so none comes before it does.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int stop : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(stop, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Copies above the standard streams first, whatever numbers they had.
        const int input = fcntl(ends[1], F_DUPFD, 10), held = fcntl(lock, F_DUPFD, 10);
        const int null = open("/dev/null", O_RDWR);
        if (input < 0 || held < 0 || null < 0 || dup2(input, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            dup2(held, 3) < 0)
            _exit(127);
        close_range(4, ~0U, 0);
        execve(argv[0], const_cast<char**>(argv), environ);
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return -1;
    }
    *toWatcher = ends[0];
    return pid;
}

}  // namespace

StageFolder::StageFolder() : owner_(getpid())
{
    const int parent = open(kParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) throw std::runtime_error(std::string("cannot open ") + kParent);
    SweepStaleStages(parent);
    std::string pattern = std::string(kParent) + "/" + kPrefix + std::string(kRandomLength, 'X');
    if (mkdtemp(pattern.data()) == nullptr) {
        close(parent);
        throw std::runtime_error("cannot make a staging folder under /var/tmp");
    }
    path_ = pattern;
    name_ = path_.substr(path_.rfind('/') + 1);
    // Locked before it is marked: a sweep takes a marked folder with a free
    // lock for one whose test is gone, and leaves an unmarked one alone.
    lock_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool made = lock_ >= 0 && flock(lock_, LOCK_EX | LOCK_NB) == 0;
    if (made) {
        const int marker = openat(lock_, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        made = marker >= 0 && close(marker) == 0;
    }
    if (made) watcher_ = StartWatcher(path_, lock_, &toWatcher_);
    made = made && watcher_ > 0 && fchmod(lock_, 0755) == 0;
    if (!made) {
        if (lock_ >= 0) {
            RemoveStage(parent, name_.c_str(), lock_);
            close(lock_);
        } else {
            rmdir(path_.c_str());
        }
        if (toWatcher_ >= 0) close(toWatcher_);
        if (watcher_ > 0) waitpid(watcher_, nullptr, 0);
        close(parent);
        throw std::runtime_error("cannot make the staging folder " + path_ + " with its lock and watcher");
    }
    close(parent);
}

StageFolder::~StageFolder()
{
    // A forked child's exit leaves the folder to the test process.
    if (getpid() != owner_) return;
    // The end of the watcher's input, though forked children still hold it.
    shutdown(toWatcher_, SHUT_WR);
    close(toWatcher_);
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {}
    // Removed here if the watcher could not: the folder still has its name.
    struct stat folder;
    if (fstat(lock_, &folder) == 0 && folder.st_nlink > 0) {
        const int parent = open(kParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0) {
            RemoveStage(parent, name_.c_str(), lock_);
            close(parent);
        }
    }
    close(lock_);
}

}  // namespace harness
