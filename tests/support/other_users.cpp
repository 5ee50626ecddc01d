// Asks the kernel rather than the uid: a child tries to become each user, and
// a file is given to each.
#include "tests/support/other_users.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace harness {

namespace {

// The step a child failed at and its errno, written to the pipe; nothing when
// it became the user.
struct Failure {
    int step;
    int error;
};
const char* const kSteps[] = {"setgroups", "setresgid", "setresuid", "the ids after setresuid"};

// Why a child of this process cannot become `uid`, or "".
std::string WhyNotBecome(uid_t uid)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        return std::string("fork: ") + std::strerror(error);
    }
    if (child == 0) {
        // Only async-signal-safe calls here: the test may have threads.
        close(ends[0]);
        Failure failure{-1, 0};
        if (setgroups(0, nullptr) != 0)
            failure = {0, errno};
        else if (setresgid(uid, uid, uid) != 0)
            failure = {1, errno};
        else if (setresuid(uid, uid, uid) != 0)
            failure = {2, errno};
        else if (getuid() != uid || geteuid() != uid)
            failure = {3, 0};
        if (failure.step >= 0) (void)!write(ends[1], &failure, sizeof failure);
        _exit(0);
    }
    close(ends[1]);
    Failure failure{-1, 0};
    ssize_t got;
    do got = read(ends[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (got != static_cast<ssize_t>(sizeof failure)) return "";
    std::string why = kSteps[failure.step];
    if (failure.error != 0) why += std::string(": ") + std::strerror(failure.error);
    return why;
}

// Why a file cannot be given to `uid`, or "".
std::string WhyNotGive(uid_t uid)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/qx_give_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return "mkstemp: " + std::string(std::strerror(errno));
    const int given = fchown(fd, uid, uid), error = errno;
    close(fd);
    unlink(path.c_str());
    return given == 0 ? "" : std::string("fchown: ") + std::strerror(error);
}

}  // namespace

std::string WhyCannotActAs(std::initializer_list<uid_t> uids)
{
    // Another user's ids first: a failure to take one's own again tells less.
    std::vector<uid_t> order;
    for (const uid_t uid : uids)
        if (uid != geteuid()) order.push_back(uid);
    for (const uid_t uid : uids)
        if (uid == geteuid()) order.push_back(uid);
    for (const uid_t uid : order) {
        std::string why = WhyNotBecome(uid);
        if (why.empty()) why = WhyNotGive(uid);
        if (!why.empty())
            return "this run (uid " + std::to_string(geteuid()) + ") cannot act as user " + std::to_string(uid) + " (" +
                   why + "); that takes root of the host";
    }
    return "";
}

}  // namespace harness
