// The harness's emulator daemon ends with the test process that started it,
// also when that process is killed alone (as a runner kills a test at its
// time-out) and when a thread of it that has since ended started the daemon;
// the daemon's folder goes with it, and the daemon never holds the test's
// output, which a runner reads to its end.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/build_tree.h"
#include "tests/support/child_process.h"

namespace {

// Waits, generously, for `done`: whether it came.
bool Eventually(const std::function<bool()>& done)
{
    for (int tries = 0; tries < 3000; ++tries) {
        if (done()) return true;
        usleep(20 * 1000);
    }
    return done();
}

std::string Link(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

TEST(EmuHarness, TheDaemonEndsWithItsKilledTest)
{
    for (const char* startedBy : {"main", "thread"}) {
        SCOPED_TRACE(startedBy);
        harness::LineClient holder({harness::BuildPath("tests/support/emu_harness_holder"), startedBy});
        const std::string folder = holder.ReadLine(60000);
        ASSERT_EQ(folder.rfind("/tmp/qx_emu_", 0), 0u) << folder;
        const std::string socket = folder + "/usb";
        const std::vector<pid_t> daemons = harness::ProcessesWithArgument(socket);
        ASSERT_EQ(daemons.size(), 1u);
        // The test's output (here the holder's standard output) is not the daemon's.
        const std::string own = "/proc/" + std::to_string(holder.Pid()) + "/fd/";
        const std::string daemon = "/proc/" + std::to_string(daemons[0]) + "/fd/";
        EXPECT_NE(Link(own + "1"), "");
        for (const char* stream : {"1", "2"}) {
            EXPECT_NE(Link(daemon + stream), Link(own + "1")) << stream;
            EXPECT_NE(Link(daemon + stream), Link(own + "2")) << stream;
        }

        ASSERT_EQ(kill(holder.Pid(), SIGKILL), 0);
        EXPECT_EQ(holder.Finish(), 128 + SIGKILL);
        EXPECT_TRUE(Eventually([&] { return harness::ProcessesWithArgument(socket).empty(); }))
            << "the daemon outlived its test";
        EXPECT_TRUE(Eventually([&] { return access(folder.c_str(), F_OK) != 0; })) << folder;
        if (access(folder.c_str(), F_OK) == 0) harness::RunToEnd({"/bin/rm", "-rf", folder});
    }
}

}  // namespace
