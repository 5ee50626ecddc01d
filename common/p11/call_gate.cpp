// The call gate: a count of the calls under way and the closing at exit.
#include "common/p11/call_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qx {
namespace {

// Plain atomics: nothing of them is destroyed at exit, so a call that comes
// after the statics are gone still reads them safely.
std::atomic<bool> g_closed{false};
std::atomic<long> g_underWay{0};

}  // namespace

bool CallPass::Enter()
{
    if (entered_) return true;
    // Counted before the gate is looked at: the closing either sees this call
    // or the call sees the gate closed (both sequentially consistent).
    g_underWay.fetch_add(1);
    if (g_closed.load()) {
        g_underWay.fetch_sub(1);
        return false;
    }
    entered_ = true;
    return true;
}

CallPass::~CallPass()
{
    if (entered_) g_underWay.fetch_sub(1);
}

void CloseCallGate() { g_closed.store(true); }

bool AwaitCallsUnderWay(unsigned boundMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (g_underWay.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qx
