// A test process for the staging tests: it stages one build file, writes the
// copy's path, and lives until its input ends, so that a test can stop it the
// ways a test run is stopped.
//
//   staged_build_holder RELATIVE-PATH   (the build tree from QX_BUILD_DIR)
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "tests/support/staged_build.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: staged_build_holder RELATIVE-PATH\n");
        return 2;
    }
    // A process group of its own, its watcher's too: a test signals the
    // group as a terminal or a runner signals a test's. Stopped by each
    // signal as a test is, though a shell started it with some ignored.
    setpgid(0, 0);
    for (const int stop : {SIGHUP, SIGINT, SIGTERM}) std::signal(stop, SIG_DFL);
    try {
        std::printf("%s\n", harness::Staged(argv[1]).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {}
    return 0;
}
