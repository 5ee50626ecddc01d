// The environment, the singletons and their teardown at unload.
#include "common/p11/p11_env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/p11/session_manager.h"
#include "common/objmgr/slot_services.h"
#include "common/p11/slot_manager.h"

namespace qx {
namespace {

struct TerminalSession {
    std::mutex lock;  // makes each singleton once, whoever asks first
    std::shared_ptr<CP11Env> env;
    std::shared_ptr<CP11SessionManager> sessions;
    std::shared_ptr<SlotManager> slots;
};

// Made on first use and never freed: only the slot manager needs an orderly
// end (its threads must stop before the module's code goes away).
TerminalSession* g_terminal_session = new TerminalSession;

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
    std::shared_ptr<SlotManager> slots;
    {
        std::lock_guard<std::mutex> hold(g_terminal_session->lock);
        slots = g_terminal_session->slots;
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
    std::lock_guard<std::mutex> hold(g_terminal_session->lock);
    auto& env = g_terminal_session->env;
    if (!env) {
        env = std::make_shared<CP11Env>();
        env->Initialize();
    }
    return env;
}

std::shared_ptr<SlotManager> p11::QXEnv::GetSlotManager()
{
    std::shared_ptr<SlotManager> slots;
    {
        std::lock_guard<std::mutex> hold(g_terminal_session->lock);
        slots = g_terminal_session->slots;
        if (!slots) {
            slots = std::make_shared<SlotManager>();
            slots->Initialize();
            g_terminal_session->slots = slots;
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
    std::lock_guard<std::mutex> hold(g_terminal_session->lock);
    return g_terminal_session->slots;
}

std::shared_ptr<CP11SessionManager> p11::QXEnv::GetCP11SessionManager()
{
    std::lock_guard<std::mutex> hold(g_terminal_session->lock);
    auto& sessions = g_terminal_session->sessions;
    if (!sessions) {
        sessions = std::make_shared<CP11SessionManager>();
        sessions->Initialize();
    }
    return sessions;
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
