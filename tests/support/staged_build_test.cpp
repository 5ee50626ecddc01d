// Staged build files: another user runs them from a build tree only root may
// enter, also under a /tmp of its own mounted before they were asked for, and
// a link (a library's SONAME) is staged as the file it leads to. The stage
// goes however its test is stopped, and the next staging sweeps one left by a
// test killed with its watcher, and nothing else.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/other_users.h"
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
    if (const std::string why = harness::WhyCannotActAs({65534}); !why.empty()) GTEST_SKIP() << why;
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

bool Exists(const std::string& path)
{
    struct stat entry;
    return lstat(path.c_str(), &entry) == 0;
}

// Waits, generously, for `done`: whether it came.
bool Eventually(const std::function<bool()>& done)
{
    for (int tries = 0; tries < 6000; ++tries) {
        if (done()) return true;
        usleep(20 * 1000);
    }
    return done();
}

// Whether no process holds the folder's lock: its test and watcher are gone.
bool LockFree(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
}

// A build tree of one file, "data".
class OneFileTree {
public:
    OneFileTree() { EXPECT_EQ(harness::RunToEnd({"sh", "-c", "echo data > \"$0\"", tree_ / "data"}).exit, 0); }
    const std::string& Path() const { return tree_.Path(); }

private:
    harness::TempDir tree_{"qx_tree"};
};

// Found as the binary loads: a test points QX_BUILD_DIR at a tree of its own.
const std::string kHolder = harness::BuildPath("tests/support/staged_build_holder");

// A test process (its own process group) that staged the tree's file and
// lives until its input ends.
struct Holder {
    explicit Holder(const OneFileTree& tree) : process({kHolder, "data"}, {{"QX_BUILD_DIR", tree.Path()}})
    {
        const std::string copy = process.ReadLine();
        stage = copy.substr(0, copy.rfind('/'));
        EXPECT_EQ(stage.rfind("/var/tmp/qx_stage_", 0), 0u) << copy;
        EXPECT_TRUE(Exists(copy)) << copy;
    }
    harness::LineClient process;
    std::string stage;
};

// Paths under /var/tmp a test made, removed at its end whatever happened.
struct Leftovers {
    ~Leftovers()
    {
        for (const std::string& path : paths)
            if (path.rfind("/var/tmp/", 0) == 0) harness::RunToEnd({"rm", "-rf", "--", path});
    }
    std::vector<std::string> paths;
};

// The stage goes with its test however the test is stopped: at a normal end
// before the test can be reaped, and once the watcher saw the test go after
// SIGTERM, Ctrl-C (SIGINT to the whole group, the watcher's too) or SIGKILL
// to the test alone.
TEST(StagedBuild, TheStageGoesHoweverItsTestIsStopped)
{
    const OneFileTree tree;
    struct Case {
        const char* how;
        int signal;  // 0: the test ends by itself
        bool toGroup;
    };
    const Case cases[] = {
        {"normal end", 0, false},    {"SIGTERM", SIGTERM, false}, {"SIGTERM to the group", SIGTERM, true},
        {"Ctrl-C", SIGINT, true},    {"SIGINT", SIGINT, false},   {"SIGHUP to the group", SIGHUP, true},
        {"SIGKILL", SIGKILL, false},
    };
    Leftovers leftovers;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        Holder holder(tree);
        leftovers.paths.push_back(holder.stage);
        if (k.signal == 0) {
            EXPECT_EQ(holder.process.Finish(), 0);
            EXPECT_FALSE(Exists(holder.stage)) << holder.stage;
            continue;
        }
        ASSERT_EQ(kill(k.toGroup ? -holder.process.Pid() : holder.process.Pid(), k.signal), 0);
        EXPECT_EQ(holder.process.Finish(), 128 + k.signal);
        EXPECT_TRUE(Eventually([&] { return !Exists(holder.stage); })) << holder.stage;
    }
}

// A stage whose test was killed together with its watcher (SIGKILL to the
// group, as ctest's time-out kills a test's process tree) is swept by the
// next staging, without following a link out of it.
// Left alone: a live test's stage, one still being made (not yet marked as
// locked), a link planted under a stage's name (to a stale stage), and a
// stale stage of another user.
TEST(StagedBuild, TheNextStagingSweepsOnlyStagesWhoseTestIsGone)
{
    const OneFileTree tree;
    Leftovers leftovers;
    // The killed tests' stages wait here, under no stage's name, while they
    // are set up: the other tests of a parallel run sweep too.
    std::string aside = "/var/tmp/qx_test_XXXXXX";
    ASSERT_NE(mkdtemp(aside.data()), nullptr);
    leftovers.paths.push_back(aside);
    auto hidden = [&](const Holder& h) { return aside + h.stage.substr(h.stage.rfind('/')); };

    Holder live(tree);
    Holder stale(tree), linked(tree), foreign(tree);
    for (Holder* killed : {&stale, &linked, &foreign}) {
        leftovers.paths.push_back(killed->stage);
        ASSERT_EQ(rename(killed->stage.c_str(), hidden(*killed).c_str()), 0);
        ASSERT_EQ(kill(-killed->process.Pid(), SIGKILL), 0);
        EXPECT_EQ(killed->process.Finish(), 128 + SIGKILL);
        ASSERT_TRUE(Eventually([&] { return LockFree(hidden(*killed)); })) << killed->stage;
        ASSERT_TRUE(Exists(hidden(*killed) + "/data"));
    }

    harness::TempDir victim("qx_victim");
    ASSERT_EQ(harness::RunToEnd({"touch", victim / "kept"}).exit, 0);
    ASSERT_EQ(symlink(victim.Path().c_str(), (hidden(stale) + "/outside").c_str()), 0);
    // Only a run that may give files away can make a stage another user owns.
    const bool givenAway = harness::WhyCannotActAs({65534}).empty();
    if (givenAway) {
        ASSERT_EQ(chown(hidden(foreign).c_str(), 65534, 65534), 0);
    }
    for (const Holder* back : {&stale, &foreign}) ASSERT_EQ(rename(hidden(*back).c_str(), back->stage.c_str()), 0);
    ASSERT_EQ(symlink(hidden(linked).c_str(), linked.stage.c_str()), 0);
    std::string beingMade = "/var/tmp/qx_stage_XXXXXX", oldBuilds = beingMade;
    ASSERT_NE(mkdtemp(beingMade.data()), nullptr);
    leftovers.paths.push_back(beingMade);
    // A stage of a build that marked none, left two days ago.
    ASSERT_NE(mkdtemp(oldBuilds.data()), nullptr);
    leftovers.paths.push_back(oldBuilds);
    ASSERT_EQ(harness::RunToEnd({"touch", oldBuilds + "/data"}).exit, 0);
    const timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 24 * 60 * 60, 0}, {time(nullptr) - 2 * 24 * 60 * 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, oldBuilds.c_str(), twoDaysAgo, AT_SYMLINK_NOFOLLOW), 0);

    Holder next(tree);
    leftovers.paths.push_back(next.stage);
    EXPECT_FALSE(Exists(stale.stage)) << "the stale stage was not swept";
    EXPECT_TRUE(Exists(victim / "kept")) << "the sweep followed a link";
    EXPECT_TRUE(Exists(live.stage + "/data"));
    EXPECT_TRUE(Exists(beingMade));
    EXPECT_FALSE(Exists(oldBuilds)) << "the stage of an earlier build was not swept";
    struct stat link;
    EXPECT_TRUE(lstat(linked.stage.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    EXPECT_TRUE(Exists(hidden(linked) + "/data"));
    // Another user's stage is left alone; one of this user's own goes.
    EXPECT_EQ(Exists(foreign.stage), givenAway);
}

}  // namespace
