// The call gate: a count of the calls under way and the closing at exit.
#include "common/p11/call_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qx {
namespace {

// Plain atomics: nothing of them is destroyed at exit, so a call that comes
// after the statics are gone still reads them safely.
std::atomic<bool> g_closed{false};
std::atomic<long> g_underWay{0};
// The calling thread's own share of g_underWay: an exit on this thread (from
// a signal handler that interrupted one of its calls) never waits for it,
// since that call cannot go on before the exit ends. In the static TLS block:
// a dynamically allocated one of a loaded module is what the leak checker's
// scan of exiting threads trips over.
__attribute__((tls_model("initial-exec"))) thread_local long t_ownUnderWay = 0;

// A child made by fork holds only the thread that forked: the calls its
// parent's other threads had under way never end in it.
const bool forkChildCountsItsOwn = [] {
    pthread_atfork(nullptr, nullptr, [] { g_underWay.store(t_ownUnderWay); });
    return true;
}();

}  // namespace

bool CallPass::Enter()
{
    if (entered_) return true;
    // Once closed, a call is refused without touching the count: threads that
    // keep calling would otherwise keep it above zero, and the exit would wait
    // out its whole bound for calls that never run.
    if (g_closed.load()) return false;
    // The thread's share first and the total after (and back in reverse), so
    // an exit that interrupts this thread never counts its call as another's.
    ++t_ownUnderWay;
    // Counted before the gate is looked at: the closing either sees this call
    // or the call sees the gate closed (both sequentially consistent).
    g_underWay.fetch_add(1);
    if (g_closed.load()) {
        g_underWay.fetch_sub(1);
        --t_ownUnderWay;
        return false;
    }
    entered_ = true;
    return true;
}

CallPass::~CallPass()
{
    if (!entered_) return;
    g_underWay.fetch_sub(1);
    --t_ownUnderWay;
}

void CloseCallGate() { g_closed.store(true); }

bool AwaitCallsUnderWay(unsigned boundMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (g_underWay.load() > t_ownUnderWay) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qx
