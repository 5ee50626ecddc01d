// The single-instance lock between real processes: a second manager is
// refused, a killed holder's file is taken over, and whatever is not a plain
// file of one link at the lock path is refused at once with a meaningful
// system error, never followed, blocked on or truncated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "manager/core/single_instance.h"
#include "tests/manager/core/test_files.h"
#include "tests/support/other_users.h"

namespace {

constexpr int kReturnedBase = 40;  // exit status 40 + the returned value

struct Outcome {
    int status = -1;  // exit status of the child
    std::string err;  // what it wrote to stderr
};

// Runs check_single_on in a child; with a `release` descriptor the child
// keeps what it got until that pipe is closed.
pid_t StartChild(const std::string& path, int errOut, int release, int ready, uid_t uid = 0, int closeFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (closeFd >= 0) close(closeFd);
        dup2(errOut, 2);
        if (uid != 0 && setuid(uid) != 0) _exit(99);
        const int rv = check_single_on(path.c_str());
        if (ready >= 0) {
            const char c = 'r';
            (void)!write(ready, &c, 1);
        }
        if (release >= 0) {
            char c;
            (void)!read(release, &c, 1);
        }
        _exit(kReturnedBase + rv);
    }
    return pid;
}

std::string Drain(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

Outcome RunOnce(const std::string& path, uid_t uid = 0)
{
    int err[2];
    if (pipe(err) != 0) return {};
    const pid_t pid = StartChild(path, err[1], -1, -1, uid);
    close(err[1]);
    Outcome o;
    o.err = Drain(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// A child that holds the lock until it is released or killed.
class Holder {
public:
    explicit Holder(const std::string& path)
    {
        int ready[2];
        if (pipe(release_) != 0 || pipe(ready) != 0) return;
        pid_ = StartChild(path, 2, release_[0], ready[1], 0, release_[1]);
        close(release_[0]);
        close(ready[1]);
        char c;
        got_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Holder()
    {
        close(release_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool Ready() const { return got_; }
    pid_t Pid() const { return pid_; }
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool got_ = false;
};

std::string Error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err) + "\n"; }

TEST(SingleInstance, SecondProcessIsRefusedAndAKilledHoldersFileIsTakenOver)
{
    TempDir dir;
    const std::string path = dir.Path() + "/quarnix.so";
    {
        Holder first(path);
        ASSERT_TRUE(first.Ready());
        EXPECT_EQ(dir.Read("quarnix.so"), std::to_string(first.Pid()) + "\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);

        const Outcome second = RunOnce(path);
        EXPECT_EQ(second.status, kReturnedBase + 1);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(dir.Read("quarnix.so"), std::to_string(first.Pid()) + "\n");

        first.Kill();
        // A longer pid than the next one must not leave digits behind.
        std::ofstream(path, std::ios::app) << "999999999\n";
        Holder next(path);
        ASSERT_TRUE(next.Ready());
        EXPECT_EQ(dir.Read("quarnix.so"), std::to_string(next.Pid()) + "\n");
    }
    EXPECT_TRUE(std::ifstream(path).good());  // the file is never removed
}

TEST(SingleInstance, WhatIsNotAPlainFileIsRefusedAtOnce)
{
    TempDir dir;
    const std::string path = dir.Path() + "/quarnix.so";
    const std::string target = dir.Write("target", "keep me");

    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    Outcome o = RunOnce(path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Error("open in check_single_on()", ELOOP));
    unlink(path.c_str());

    ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
    o = RunOnce(path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Error("open in check_single_on()", EMLINK));
    unlink(path.c_str());

    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    o = RunOnce(path);  // no reader: the open fails instead of blocking
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Error("open in check_single_on()", ENXIO));
    {
        // With a reader the open succeeds, and the type check refuses it.
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        o = RunOnce(path);
        close(reader);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, Error("open in check_single_on()", EINVAL));
    }
    unlink(path.c_str());

    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    o = RunOnce(path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Error("open in check_single_on()", EISDIR));

    EXPECT_EQ(dir.Read("target"), "keep me");
}

TEST(SingleInstance, AnotherUsersReadOnlyFileCannotBeOpened)
{
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    chmod(dir.Path().c_str(), 01777);
    const std::string path = dir.Write("quarnix.so", "1\n");
    chmod(path.c_str(), 0644);
    const Outcome o = RunOnce(path, 65534);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, Error("open in check_single_on()", EACCES));
    EXPECT_EQ(dir.Read("quarnix.so"), "1\n");
}

TEST(SingleInstance, AnotherUsersWritableFileIsOpenedWithoutCreating)
{
    // With protected_regular, creating-opens of another user's file in a
    // sticky directory are refused even though the file is writable.
    std::ifstream knob("/proc/sys/fs/protected_regular");
    int level = 0;
    knob >> level;
    if (level < 1) GTEST_SKIP() << "protected_regular is off here";
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    chmod(dir.Path().c_str(), 01777);
    const std::string path = dir.Write("quarnix.so", "1\n");
    chmod(path.c_str(), 0666);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const Outcome o = RunOnce(path);
    EXPECT_EQ(o.status, kReturnedBase + 0);
    EXPECT_EQ(o.err, "");
}

}  // namespace
