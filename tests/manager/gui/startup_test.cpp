// The start of a second manager while another process holds the lock: the
// untranslated "Already running" box without parent, and false.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include "manager/core/single_instance.h"
#include "manager/gui/app.h"
#include "tests/manager/support/gui_harness.h"

namespace {

// Checks that a second start fails while another process holds the lock file, and that the lock
// can be taken once that process has ended. A forked child takes the lock first and reports
// through a pipe; the parent waits for that byte before anything else, so the lock is always held
// before isSingleApp is first called. The failed call must show exactly one box and leave the
// holder's pid line untouched. After the child is killed and reaped, the same call must succeed
// without a box and write the test's own pid. Contents reads a whole file as raw bytes so these
// pid lines compare exactly.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(SingleInstance, SecondStartShowsAlreadyRunningAndTheLockPassesOnAfterTheFirstEnds)
{
    guitest::TempBase base;
    const std::string lock = base.Dir() + "/quarnix.so";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // Only async-signal-safe calls from here on: the parent runs threads.
        const char ok = check_single_on(lock.c_str()) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // Keeps the child, and so its lock, alive until the SIGKILL below.
        pause();
        _exit(0);
    }
    char got = 0;
    // With the parent's write end closed, a child that dies before writing makes this read return
    // 0 instead of blocking.
    close(ready[1]);
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    ASSERT_EQ(got, '1');
    const std::string before = Contents(lock);
    EXPECT_EQ(before, std::to_string(holder) + "\n");

    {
        guitest::DialogScript script;
        EXPECT_FALSE(isSingleApp(lock.c_str()));
        ASSERT_EQ(script.boxes.size(), 1u);
        EXPECT_EQ(script.boxes[0].text, "Already running");
        EXPECT_EQ(script.boxes[0].caption, "Message");
        EXPECT_EQ(script.boxes[0].parent, nullptr);
        EXPECT_EQ(script.boxes[0].style & (wxOK | wxCENTRE), wxOK | wxCENTRE);
    }
    // The refused start must not overwrite the holder's pid.
    EXPECT_EQ(Contents(lock), before);

    kill(holder, SIGKILL);
    int status = 0;
    // Reaping makes sure the holder has exited before the second attempt.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    guitest::DialogScript script;
    EXPECT_TRUE(isSingleApp(lock.c_str()));
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(Contents(lock), std::to_string(getpid()) + "\n");
}

}  // namespace
