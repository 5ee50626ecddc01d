// The process-wide state of the module: the environment with its
// initialisation count, the holder of the three singletons and their accessors.
//
// Lock order, outermost first: the C_Initialize mutex; the environment's
// mutex; a slot's mutex (slot.h); the token's cross-process mutex and the
// device's mutex; the slot manager's notifier lock (around a broadcast, then
// the notifier's own, process_notify.h); the slot manager's mutex (only
// around table access); an event manager's mutex; an event pool's mutex
// (slot_events.h). The slot manager's readers lock (a start of the monitor)
// may follow the C_Initialize mutex but none of the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/cryptoki.h"
#include "platform/thread.h"

namespace qx {

class SlotManager;
class CP11SessionManager;

class CP11Env {
public:
    CK_RV Initialize();
    // The argument check of C_Initialize.
    static CK_RV InitArgs(const CK_C_INITIALIZE_ARGS* args);
    // count + 1: CKR_OK when it became 1, else CKR_CRYPTOKI_ALREADY_INITIALIZED
    // (the count stays raised).
    CK_RV AddRef();
    CK_RV ReleaseRef();
    bool IsValid() const { return count_.load() > 0; }
    int64_t Count() const { return count_.load(); }
    const ThreadMutex* P11Mutex() const { return mutex_.get(); }

private:
    std::atomic<int64_t> count_{0};
    std::unique_ptr<ThreadMutex> mutex_;
};

// Holds the environment's mutex for a scope.
class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(const CP11Env& env) : hold_(env.P11Mutex()) {}

private:
    ThreadMutexHolder hold_;
};

// The singletons; each is made at most once per process and lives until the
// module is unloaded. A child made by fork gets its own, made afresh on its
// first call; the parent's are abandoned in it, never destroyed. (qx::QXEnv of common/objmgr/slot_services.h is the
// object layer's narrow view of the same slot manager.)
namespace p11 {
struct QXEnv {
    static std::shared_ptr<CP11Env> GetCP11Env();
    // Also (re)starts the reader monitor (SlotManager::Start) and may wait for
    // its first poll: never with a slot locked.
    static std::shared_ptr<SlotManager> GetSlotManager();
    static std::shared_ptr<CP11SessionManager> GetCP11SessionManager();
    // The slot manager only when it already exists (no creation, no start):
    // for callers that hold a slot's lock or only need the slots there are.
    static std::shared_ptr<SlotManager> PeekSlotManager();
    // Serialises C_Initialize in this process.
    static const ThreadMutex* InitializeMutex();
    // Records that the once-per-process part of C_Initialize ran.
    static void MarkInitialized();
};
}  // namespace p11

// Fixed-width, blank-padded Cryptoki text without a terminating zero; false
// (field unchanged) when the text is longer than the field.
bool P11_StrToArray(unsigned char* field, const char* text, unsigned long width);

// Whether the once-per-process part of C_Initialize has run.
bool IsP11Initialized();

}  // namespace qx
