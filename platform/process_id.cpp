// getpid() is a real system call, and the module asks at every entry whether
// it still runs in the process that set it up; a fork handler keeps a copy.
#include "platform/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qx {
namespace {

std::atomic<pid_t> g_pid{0};

void RefreshInChild() { g_pid.store(getpid(), std::memory_order_release); }

// Registered at load, before any caller can fork with the module's state set up.
const bool g_registered = [] {
    g_pid.store(getpid(), std::memory_order_release);
    return pthread_atfork(nullptr, nullptr, &RefreshInChild) == 0;
}();

}  // namespace

pid_t CurrentProcessId()
{
    const pid_t pid = g_pid.load(std::memory_order_acquire);
    // Asked before this file's initialiser ran, or the handler could not be registered.
    if (pid == 0 || !g_registered) return getpid();
    return pid;
}

}  // namespace qx
