// Whether a run may act as other users comes from what the kernel lets it do,
// not from its uid: root of a user namespace that maps only the caller (as
// unshare -r makes) is uid 0 and cannot, an ordinary user cannot, and the
// host's root can. Each case runs in a child that becomes what it names.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/other_users.h"

namespace {

constexpr int kNotHere = 77;  // the child cannot become what the case names

bool WriteFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Root of a new user namespace in which only the caller's ids are mapped.
bool BecomeRootOfOwnNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    return unshare(CLONE_NEWUSER) == 0 && WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteFile("/proc/self/setgroups", "deny") &&
           WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") && geteuid() == 0;
}

// The host's root: every uid mapped as it is, and the capabilities to change
// ids and owners in effect.
bool IsRootOfHost()
{
    std::ifstream map("/proc/self/uid_map");
    uid_t inside = 1, outside = 1;
    unsigned long count = 0;
    if (!(map >> inside >> outside >> count) || inside != 0 || outside != 0 || count != 4294967295UL) return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long needed = 1ULL << 0 | 1ULL << 6 | 1ULL << 7;  // CAP_CHOWN, CAP_SETGID, CAP_SETUID
        return geteuid() == 0 && (caps & needed) == needed;
    }
    return false;
}

// In a child that `become` turned into the case's user: the answer for
// `uids`, "" when it may act as them, kNotHere's text when it could not become it.
std::string AnswerAs(const std::function<bool()>& become, std::initializer_list<uid_t> uids, bool* here)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        if (!become()) _exit(kNotHere);
        const std::string why = harness::WhyCannotActAs(uids);
        (void)!write(ends[1], why.data(), why.size());
        _exit(0);
    }
    close(ends[1]);
    std::string why;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    *here = !(WIFEXITED(status) && WEXITSTATUS(status) == kNotHere);
    return why;
}

TEST(OtherUsers, TheKernelNotTheUidTellsWhetherTheRunMayActAsOthers)
{
    struct Case {
        const char* who;
        std::function<bool()> become;
        bool may;
    };
    const Case cases[] = {
        {"root of a user namespace that maps only the caller", BecomeRootOfOwnNamespace, false},
        {"an ordinary user (nobody)",
         [] {
             return IsRootOfHost() && setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                    setresuid(65534, 65534, 65534) == 0;
         },
         false},
        {"the host's root", IsRootOfHost, true},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        bool here = false;
        const std::string why = AnswerAs(c.become, {1, 65534}, &here);
        if (!here) continue;
        ++ran;
        if (c.may) {
            EXPECT_EQ(why, "");
        } else {
            // Says which user it cannot act as, and why.
            EXPECT_NE(why.find("cannot act as user 1 ("), std::string::npos) << why;
        }
    }
    if (ran == 0) GTEST_SKIP() << "no user namespace may be made here, and the run is not the host's root";
}

}  // namespace
