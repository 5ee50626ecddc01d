// One slot: its token (owned), the slot lock that also takes the token's
// cross-process mutex, the idle log-in timer, and the log-off and reload that
// other processes ask for, applied at this process's next lock of the slot.
//
// Lock order: the slot's mutex, then the token's mutex, then the device's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cryptoki.h"
#include "platform/thread.h"

namespace qx {

class ISlotToken;
class IAuthManager;
class AlgFactory;
class qx_dev_t;
class IObjectManager;
class IContainerManager;
class ObjMgrWithStore;
class ObjMgrWithCont;
class ContMgrFsStore;
class ContMgrWithObj;
struct _AUX_INIT_TOKEN_LOWLEVL_PKI;

// Idle timer results (IsTokenTimeout, E_GetTokenState).
constexpr int kTimerRunning = 0;
constexpr int kTimerExpired = 1;
constexpr int kNoTimer = 2;

class Slot {
public:
    // Takes ownership of the token; none for an empty slot.
    explicit Slot(ISlotToken* token);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // A token whose reader a call found gone is no longer present, though
    // the reader monitor takes it out of the slot only at its next look.
    bool IsTokenPresent() const { return token_ != nullptr && !IsTokenGone(); }
    bool IsSame(qx_dev_t* device) const;
    // A call found the token's reader gone from the bus.
    bool IsTokenGone() const;
    std::string GetSymbolLink() const;
    ISlotToken* GetToken() const { return token_.get(); }
    IAuthManager* GetAuthManager() const;
    AlgFactory* GetAlgFactory() const;

    // The slot lock: slot mutex and token mutex, with the idle time-out and
    // the deferred requests applied. 0 or the token lock's code.
    CK_RV Lock();
    void Unlock();
    bool IsLockedByCaller() const { return mutex_.IsOwner(); }

    // Builds the token's four object and container managers once.
    CK_RV Init();
    // Init, then the objects brought up to date with other processes' writes.
    CK_RV CheckUpdate();
    // The token's store re-reads every object file.
    CK_RV RefreshData();
    // Null when Init fails.
    IObjectManager* GetObjectManager();
    IContainerManager* GetContainerManager();

    CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
    // ulFreePublicMemory of GetTokenInfo, read alone where the token can.
    CK_RV GetFreePublicMemory(CK_ULONG* bytes);
    // Random bytes from the card; an empty slot answers CKR_TOKEN_NOT_PRESENT.
    CK_RV GenerateRandom(uint8_t* buffer, CK_ULONG length);
    CK_RV SetTokenLabel(const char* label);
    CK_RV GetTimeOut(uint32_t* milliseconds);
    CK_RV SetTimeOut(uint32_t milliseconds);

    // Fingerprint sensor; an empty slot answers CKR_TOKEN_NOT_PRESENT (false).
    CK_RV GetFingerCount(uint8_t* list, CK_ULONG* length);
    CK_RV VerifyFinger(CK_ULONG* result);
    CK_RV EnrollFinger(uint32_t finger, uint32_t step, uint8_t* done);
    CK_RV DeleteFinger(uint32_t finger);
    CK_RV ClearFinger();
    bool isBioActive();

    // Rebuilds the token's application from the record; an empty slot
    // answers CKR_TOKEN_NOT_RECOGNIZED.
    CK_RV LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record);

    // kTimerRunning, kTimerExpired or kNoTimer from the values of the last
    // lock or unlock; safe without the slot lock.
    int IsTokenTimeout() const;
    // Logs the user out when logged in, else the security officer.
    CK_RV LogOff();

    // Called by the notification receiver, which must never wait for the
    // slot: the work happens at the next Slot::Lock in this process.
    void RequestLogOff() { logOffPending_.store(true); }
    void RequestReload() { reloadPending_.store(true); }
    bool HasPendingRequests() const { return logOffPending_.load() || reloadPending_.load(); }
    // What a reload request does: both users logged out, every object re-read.
    void LogOffAndReload();

    // Whole seconds since the epoch; tests replace the clock (null: the system's).
    using Clock = uint64_t (*)();
    static void SetClockForTest(Clock clock);

private:
    void ResetStartTime();
    void ApplyPendingRequests();
    // Both references, user first; the lookup's code or CKR_GENERAL_ERROR.
    CK_RV DeauthenticateBoth();
    static uint64_t Now();

    std::unique_ptr<ISlotToken> token_;
    // Destroyed in reverse order of creation, before the token.
    std::unique_ptr<ObjMgrWithStore> objectsWithStore_;
    std::unique_ptr<ContMgrFsStore> containersOnFs_;
    std::unique_ptr<ObjMgrWithCont> objectsWithCont_;
    std::unique_ptr<ContMgrWithObj> containersWithObj_;
    ThreadMutex mutex_;
    // Timer fields: written with the slot locked, read by E_GetTokenState without.
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> startTime_{0};
    std::atomic<uint32_t> timeoutMs_{0};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> logOffPending_{false};
    std::atomic<bool> reloadPending_{false};
};

// Releases a slot lock taken just before; takes nothing itself.
class LockSlotHolder {
public:
    explicit LockSlotHolder(Slot* slot) : slot_(slot) {}
    ~LockSlotHolder()
    {
        if (slot_ != nullptr) slot_->Unlock();
    }
    LockSlotHolder(const LockSlotHolder&) = delete;
    LockSlotHolder& operator=(const LockSlotHolder&) = delete;

private:
    Slot* slot_;
};

}  // namespace qx
