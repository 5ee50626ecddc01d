// Staged build files: another user runs them from a build tree only root may
// enter, also under a /tmp of its own mounted before they were asked for, and
// a link (a library's SONAME) is staged as the file it leads to.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/staged_build.h"

namespace {

// Runs `command` as nobody, through a shell, so that nobody looks up every
// path it names: its exit code.
int AsNobody(const std::string& command)
{
    return harness::RunToEnd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command},
                             {}, true)
        .exit;
}

TEST(StagedBuild, AnotherUserRunsStagedFilesWhereverTheTreeLies)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another user";
    // A build tree under /tmp, in a folder only root may enter (mkdtemp's 0700).
    harness::TempDir tree("qx_tree");
    for (const char* folder : {"bin", "lib", "share"}) ASSERT_EQ(mkdir((tree / folder).c_str(), 0700), 0);
    for (const char* program : {"bin/first", "bin/second", "lib/program.so.1.2"}) {
        ASSERT_EQ(harness::RunToEnd({"cp", "/bin/true", tree / program}).exit, 0);
        ASSERT_EQ(chmod((tree / program).c_str(), 0700), 0);
    }
    ASSERT_EQ(symlink("program.so.1.2", (tree / "lib/program.so.1").c_str()), 0);
    ASSERT_EQ(harness::RunToEnd({"sh", "-c", "echo data > \"$0\" && chmod 0600 \"$0\"", tree / "share/data"}).exit, 0);
    ASSERT_EQ(setenv("QX_BUILD_DIR", tree.Path().c_str(), 1), 0);

    // The fault itself: the tree's own files are out of nobody's reach.
    EXPECT_NE(AsNobody(tree / "bin/first"), 0);
    EXPECT_NE(AsNobody("cat " + tree / "share/data"), 0);

    const std::string first = harness::Staged("bin/first");
    EXPECT_EQ(first.rfind(tree.Path(), 0), std::string::npos) << first;
    EXPECT_EQ(AsNobody(first), 0);
    EXPECT_EQ(harness::Staged("bin/first"), first);
    const std::string data = harness::Staged("share/data");
    EXPECT_EQ(AsNobody("test \"$(cat " + data + ")\" = data"), 0);
    EXPECT_NE(AsNobody("test -x " + data), 0);
    const std::string linked = harness::Staged("lib/program.so.1");
    struct stat copy;
    ASSERT_EQ(lstat(linked.c_str(), &copy), 0);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(AsNobody(linked), 0);

    // A /tmp of the child's own covers the tree; a file first asked for then
    // is still staged, and runs, as does one staged before.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(77);
        if (access(tree.Path().c_str(), F_OK) == 0) _exit(2);
        std::string second;
        try {
            second = harness::Staged("bin/second");
        } catch (const std::exception& error) {
            std::printf("%s\n", error.what());
            _exit(3);
        }
        std::fflush(stdout);
        _exit(AsNobody(second) == 0 && AsNobody(first) == 0 ? 0 : 4);
    }
    const int code = harness::Wait(child);
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0);
}

}  // namespace
