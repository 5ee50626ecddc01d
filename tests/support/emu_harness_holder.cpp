// A test process for the harness's own test: it starts an emulator daemon
// through the harness, from its main thread or from a thread that then ends,
// writes the daemon's folder once the daemon still serves, and lives until
// its input ends, so that a test can kill it the way a runner does.
//
//   emu_harness_holder main|thread
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/support/emu_harness.h"

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "main") != 0 && std::strcmp(argv[1], "thread") != 0)) {
        std::fprintf(stderr, "usage: emu_harness_holder main|thread\n");
        return 2;
    }
    std::unique_ptr<harness::Emulator> emulator;
    auto start = [&] { emulator = std::make_unique<harness::Emulator>(std::vector<std::string>{}); };
    if (std::strcmp(argv[1], "thread") == 0)
        std::thread(start).join();
    else
        start();
    if (!emulator->Ok() || emulator->ControlOutput("list").exit != 0) {
        std::fprintf(stderr, "emu_harness_holder: the daemon does not serve\n");
        return 1;
    }
    std::printf("%s\n", emulator->Dir().c_str());
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {}
    return 0;
}
