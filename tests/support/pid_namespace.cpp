// Finds how this system lets the caller make a pid namespace: tried once with
// a program that does nothing.
#include "tests/support/pid_namespace.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace harness {
namespace {

// Searches the PATH folders in order, then /usr/bin and /bin, which are always appended as
// fallbacks. An empty entry, as in "a::b", stands for the current folder. Returns an empty string
// when no executable candidate is found.
std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    folders += ":/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string();
}

bool Runs(std::vector<std::string> command)
{
    // Appends "true", a program that exits 0 at once, so success depends only on whether the
    // namespace could be made. The caller's vector is untouched because it was passed by value.
    command.push_back("true");
    std::vector<char*> argv;
    // These pointers point into the strings of command, which outlive the spawn.
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its complaint, where it cannot, is the reason given, not test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid = -1;
    // argv[0] must be a full path, because posix_spawn does not search PATH.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {}
    // Only a normal exit with status 0 counts; a signal or a nonzero exit means this launcher
    // cannot make the namespace.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::vector<std::string> PidNamespaceLauncher(std::string* why)
{
    const std::string unshare = FindInPath("unshare");
    if (unshare.empty()) {
        *why = "no unshare program to make a pid namespace with";
        return {};
    }
    // The plain form is tried before the user-namespace form, and the first candidate that runs
    // "true" is returned.
    const std::vector<std::string> candidates[] = {
        {unshare, "--pid", "--fork", "--kill-child"},
        {unshare, "--map-current-user", "--pid", "--fork", "--kill-child"},
    };
    for (const std::vector<std::string>& candidate : candidates) {
        if (Runs(candidate)) return candidate;
    }
    *why = "this run may make no pid namespace (it needs privilege, or user namespaces the system allows)";
    return {};
}

}  // namespace harness
