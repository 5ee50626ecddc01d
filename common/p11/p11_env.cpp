// The environment, the singletons and their teardown at unload.
#include "common/p11/p11_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
    std::mutex lock;  // makes each singleton once, whoever asks first
    ThreadMutex initializeMutex;  // serialises C_Initialize
    bool initialized = false;  // the once-per-process part of C_Initialize ran
    std::shared_ptr<CP11Env> env;
    std::shared_ptr<CP11SessionManager> sessions;
    std::shared_ptr<SlotManager> slots;
};

// Made on first use and never freed: only the slot manager needs an orderly
// end (its threads must stop before the module's code goes away).
std::atomic<TerminalSession*> g_terminal_session{new TerminalSession};

// The state of the calling process. A child made by fork starts afresh and
// abandons what it inherited without destroying it: the parent's threads do
// not exist in the child, its locks may be held by threads that did not come
// along, and its notifier entry, sessions and log-in belong to the parent.
// Asked at every entry, so the process id is the fork handler's copy rather
// than a system call each time.
TerminalSession* Terminal()
{
    TerminalSession* current = g_terminal_session.load(std::memory_order_acquire);
    if (current->owner == CurrentProcessId())
        return current;
    TerminalSession* fresh = new TerminalSession;
    fresh->abandoned = current;
    if (g_terminal_session.compare_exchange_strong(current, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;  // another thread of this child replaced it first
    return current;
}

// At exit or unload the module's threads must end before the code and the
// statics they use go away, and no USB handle or interface claim may outlive
// the module (the next program to load it must be able to claim the reader):
// stopping the monitor closes the handles of the readers it reported. The
// slots stay: destroying tokens and devices then could reach statics already
// destroyed; the process is ending or the module going anyway. A thread that
// did not stop within its bound is still waited for: unmapping the code under
// it would crash the host.
void StopSlotManagerThreadsAtUnload()
{
    // In a child that never initialised the module this is the fresh, empty
    // state: the parent's threads are not waited for.
    TerminalSession* terminal = Terminal();
    std::shared_ptr<SlotManager> slots;
    {
        std::lock_guard<std::mutex> hold(terminal->lock);
        slots = terminal->slots;
    }
    if (slots)
        slots->StopThreads();
    Thread::AwaitGivenUp();
}


// The object layer reaches the slot manager through its own narrow view.
const bool slotServicesInstalled = [] {
    QXEnv::SetSlotManagerGetter([]() -> std::shared_ptr<ISlotServices> { return p11::QXEnv::GetSlotManager(); });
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
    if (args == nullptr)
        return CKR_OK;
    if (args->CreateMutex == nullptr && args->DestroyMutex == nullptr && args->LockMutex == nullptr &&
        args->UnlockMutex == nullptr && args->flags == 0 && args->pReserved == nullptr)
        return CKR_OK;
    if (args->pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    if (args->flags != 0 && (args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0)
        return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV CP11Env::AddRef()
{
    return ++count_ == 1 ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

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

const ThreadMutex* p11::QXEnv::InitializeMutex()
{
    return &Terminal()->initializeMutex;
}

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
    if (length > width)
        return false;
    std::memset(field, ' ', width);
    std::memcpy(field, text, length);
    return true;
}

}  // namespace qx
