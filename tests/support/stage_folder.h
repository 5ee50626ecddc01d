// The folder /var/tmp/qx_stage_XXXXXX of a test process's staged copies, and
// its life: it goes when its test ends, however the test is stopped.
//
// The folder is locked (flock) for as long as its test, or the watcher the
// test starts with it, lives; a marker file inside says the lock was taken.
// The watcher, a process of its own that ignores the signals a terminal or a
// runner sends the whole group, removes the folder once the test is gone: at
// its normal end, on SIGTERM or Ctrl-C, and when the test alone is killed. A
// folder whose test and watcher were both killed (ctest's time-out kills the
// test's whole process tree with SIGKILL) is swept when any test of the same
// user next makes a stage: a folder of the user's own whose lock nobody holds,
// marked, or unmarked and a day old (a stage of a build that marked none).
// Nothing else under /var/tmp is touched: not another user's folder, a link, a
// live run's folder or one another run is still making.
#pragma once

#include <sys/types.h>

#include <string>

namespace harness {

class StageFolder {
public:
    // Sweeps the stale stages, then makes a new one (mode 0755) with its
    // lock, marker and watcher. Throws std::runtime_error when it cannot.
    StageFolder();
    // In the process that made it (not a forked child): the folder is
    // removed, by the watcher, and the removal waited for.
    ~StageFolder();
    StageFolder(const StageFolder&) = delete;
    StageFolder& operator=(const StageFolder&) = delete;

    const std::string& Path() const { return path_; }

private:
    const pid_t owner_;
    std::string name_;  // qx_stage_XXXXXX
    std::string path_;
    int lock_ = -1;       // the folder, open and locked
    int toWatcher_ = -1;  // its end tells the watcher that the test ended
    pid_t watcher_ = -1;
};

}  // namespace harness
