// The environment, the singletons and their teardown at unload.
#include "common/p11/p11_env.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/p11/call_gate.h"
#include "common/p11/session_manager.h"
#include "common/objmgr/slot_services.h"
#include "common/p11/slot_manager.h"
#include "platform/process_id.h"

namespace qx {
namespace {

struct TerminalSession {
    const pid_t owner = CurrentProcessId();
    // The state a forked child abandoned: kept reachable, never freed.
    TerminalSession* abandoned = nullptr;
    std::mutex lock;              // makes each singleton once, whoever asks first
    ThreadMutex initializeMutex;  // serialises C_Initialize
    bool initialized = false;     // the once-per-process part of C_Initialize ran
    std::shared_ptr<CP11Env> env;
    std::shared_ptr<CP11SessionManager> sessions;
    std::shared_ptr<SlotManager> slots;
};

// Made at load; freed by ReleaseAtUnload when the module is unloaded, left
// to the system when the process ends.
std::atomic<TerminalSession*> g_terminal_session{new TerminalSession};

// Destroyed with the statics: after the exit handlers at process exit, but
// only after ReleaseAtUnload at unload. So ReleaseAtUnload finds it alive
// exactly when every static it may reach is alive too.
std::atomic<bool> g_staticsGone{false};
struct StaticsGoneMark {
    ~StaticsGoneMark() { g_staticsGone = true; }
} g_staticsGoneMark;

// Set by ReleaseAtUnload: the state is gone, no thread is left to stop.
std::atomic<bool> g_released{false};

// The state of the calling process. A child made by fork starts afresh and
// abandons what it inherited without destroying it: the parent's threads do
// not exist in the child, its locks may be held by threads that did not come
// along, and its notifier entry, sessions and log-in belong to the parent.
// Asked at every entry, so the process id is the fork handler's copy rather
// than a system call each time.
TerminalSession* Terminal()
{
    TerminalSession* current = g_terminal_session.load(std::memory_order_acquire);
    if (current != nullptr && current->owner == CurrentProcessId()) return current;
    TerminalSession* fresh = new TerminalSession;
    fresh->abandoned = current;
    if (g_terminal_session.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread of this child replaced it first
    return current;
}

// The bound of the whole stop at exit: the module's threads, the readers'
// handles (a reader whose lock another holds is left as it is) and the calls
// under way (a card exchange, a key generation) all share it.
constexpr auto kStopAtExit = std::chrono::milliseconds(10000);

// At exit or unload the module's threads must end before the code and the
// statics they use go away, and no USB handle or interface claim may outlive
// the module (the next program to load it must be able to claim the reader):
// stopping the monitor closes the handles of the readers it reported. At exit
// the slots stay: destroying tokens and devices then could reach statics
// already destroyed, and the process is ending anyway. For the same reason the
// module takes no call from then on (a thread the application left running,
// the application's own clean-up after this handler): each answers at once,
// and the calls under way are waited for. A thread that did not stop within
// its bound is still waited for: unmapping the code under it would crash the
// host.
void StopSlotManagerThreadsAtUnload()
{
    // Nothing is left once the unload's release ran. In a child that never
    // initialised the module this is the fresh, empty state: the parent's
    // threads are not waited for.
    if (g_released) return;
    const auto deadline = std::chrono::steady_clock::now() + kStopAtExit;
    CloseCallGate();
    TerminalSession* terminal = Terminal();
    std::shared_ptr<SlotManager> slots;
    {
        std::lock_guard<std::mutex> hold(terminal->lock);
        slots = terminal->slots;
    }
    // Also ends the slot-event waits under way.
    if (slots) slots->StopThreads();
    Thread::AwaitGivenUp();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    AwaitCallsUnderWay(left.count() > 0 ? unsigned(left.count()) : 0);
}

// At unload (dlclose) this runs before any static of the module is destroyed
// and before the exit handler above, so the whole state can go in order:
// threads stopped first, then sessions, slots with their tokens, devices and
// shared segments, and the environment. A process that loads the module again
// starts from nothing, and repeated load cycles do not grow it. At process
// exit it runs after the statics are gone and leaves everything as it is.
// A forked child's inherited state is never destroyed (see Terminal).
__attribute__((destructor)) void ReleaseAtUnload()
{
    if (g_staticsGone) return;
    TerminalSession* terminal = g_terminal_session.load(std::memory_order_acquire);
    if (terminal == nullptr || terminal->owner != CurrentProcessId()) return;
    std::shared_ptr<CP11SessionManager> sessions;
    std::shared_ptr<SlotManager> slots;
    std::shared_ptr<CP11Env> env;
    {
        std::lock_guard<std::mutex> hold(terminal->lock);
        sessions.swap(terminal->sessions);
        slots.swap(terminal->slots);
        env.swap(terminal->env);
    }
    if (slots) slots->StopThreads();
    Thread::AwaitGivenUp();
    sessions.reset();
    slots.reset();
    env.reset();
    Thread::ReleaseGivenUp();
    g_released = true;
    // The parent's abandoned state stays reachable in a child.
    g_terminal_session.store(terminal->abandoned, std::memory_order_release);
    delete terminal;
}

// The object layer reaches the slot manager through its own narrow view. It
// asks with a slot locked, inside a call that already has the slot manager,
// so the view neither makes one nor starts the monitor.
const bool slotServicesInstalled = [] {
    QXEnv::SetSlotManagerGetter([]() -> std::shared_ptr<ISlotServices> { return p11::QXEnv::PeekSlotManager(); });
    return true;
}();

}  // namespace

CK_RV CP11Env::Initialize()
{
    mutex_.reset(new ThreadMutex);
    return CKR_OK;
}

CK_RV CP11Env::InitArgs(const CK_C_INITIALIZE_ARGS* args)
{
    if (args == nullptr) return CKR_OK;
    if (args->CreateMutex == nullptr && args->DestroyMutex == nullptr && args->LockMutex == nullptr &&
        args->UnlockMutex == nullptr && args->flags == 0 && args->pReserved == nullptr)
        return CKR_OK;
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    if (args->flags != 0 && (args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0)
        return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                      (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV CP11Env::AddRef() { return ++count_ == 1 ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED; }

CK_RV CP11Env::ReleaseRef()
{
    --count_;
    return CKR_OK;
}

std::shared_ptr<CP11Env> p11::QXEnv::GetCP11Env()
{
    TerminalSession* terminal = Terminal();
    std::lock_guard<std::mutex> hold(terminal->lock);
    auto& env = terminal->env;
    if (!env) {
        env = std::make_shared<CP11Env>();
        env->Initialize();
    }
    return env;
}

std::shared_ptr<SlotManager> p11::QXEnv::GetSlotManager()
{
    TerminalSession* terminal = Terminal();
    std::shared_ptr<SlotManager> slots;
    {
        std::lock_guard<std::mutex> hold(terminal->lock);
        slots = terminal->slots;
        if (!slots) {
            slots = std::make_shared<SlotManager>();
            slots->Initialize();
            terminal->slots = slots;
        }
    }
    // Outside the lock: the monitor's first poll calls back into the slot manager.
    slots->Start();
    // Registered once the monitor and the receiver (and the statics they use)
    // exist, so it runs before those statics are destroyed.
    static std::once_flag teardown;
    std::call_once(teardown, [] { std::atexit(&StopSlotManagerThreadsAtUnload); });
    return slots;
}

std::shared_ptr<SlotManager> p11::QXEnv::PeekSlotManager()
{
    TerminalSession* terminal = Terminal();
    std::lock_guard<std::mutex> hold(terminal->lock);
    return terminal->slots;
}

std::shared_ptr<CP11SessionManager> p11::QXEnv::GetCP11SessionManager()
{
    TerminalSession* terminal = Terminal();
    std::lock_guard<std::mutex> hold(terminal->lock);
    auto& sessions = terminal->sessions;
    if (!sessions) {
        sessions = std::make_shared<CP11SessionManager>();
        sessions->Initialize();
    }
    return sessions;
}

const ThreadMutex* p11::QXEnv::InitializeMutex() { return &Terminal()->initializeMutex; }

void p11::QXEnv::MarkInitialized()
{
    TerminalSession* terminal = Terminal();
    std::lock_guard<std::mutex> hold(terminal->lock);
    terminal->initialized = true;
}

bool IsP11Initialized()
{
    TerminalSession* terminal = Terminal();
    std::lock_guard<std::mutex> hold(terminal->lock);
    return terminal->initialized;
}

bool P11_StrToArray(unsigned char* field, const char* text, unsigned long width)
{
    const size_t length = std::strlen(text);
    if (length > width) return false;
    std::memset(field, ' ', width);
    std::memcpy(field, text, length);
    return true;
}

}  // namespace qx
