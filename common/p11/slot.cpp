// The slot: lock with idle time-out, deferred requests and token forwarders.
#include "common/p11/slot.h"

#include <ctime>

#include "common/fs/ifile_system.h"
#include "common/obj_store/istore.h"
#include "common/objmgr/cont_mgr.h"
#include "common/objmgr/cont_mgr_fs.h"
#include "common/objmgr/obj_mgr.h"
#include "token/islot_token.h"

namespace qx {
namespace {

// Shared by every Slot. It is atomic so a test can swap the clock while other threads call Now;
// null means std::time.
std::atomic<Slot::Clock> g_clock{nullptr};

}  // namespace

// startTime_ only gets a value here. armed_ stays false until ResetStartTime arms it, so no
// time-out is reported before a logged-in lock.
Slot::Slot(ISlotToken* token) : token_(token) { startTime_.store(Now()); }

Slot::~Slot()
{
    // The managers go first, the last built first: containersWithObj_ and objectsWithCont_ keep
    // pointers to objectsWithStore_ and containersOnFs_, and containersOnFs_ keeps one to the
    // token.
    containersWithObj_.reset();
    objectsWithCont_.reset();
    containersOnFs_.reset();
    objectsWithStore_.reset();
    token_.reset();
}

void Slot::SetClockForTest(Clock clock) { g_clock.store(clock); }

uint64_t Slot::Now()
{
    Clock clock = g_clock.load();
    // Whole seconds: a test clock returning 100 makes every Slot see 100.
    return clock != nullptr ? clock() : uint64_t(std::time(nullptr));
}

bool Slot::IsSame(qx_dev_t* device) const { return token_ && token_->IsSame(device); }

bool Slot::IsTokenGone() const { return token_ && token_->IsDeviceGone(); }

std::string Slot::GetSymbolLink() const { return token_ ? token_->GetSymbolLink() : std::string(); }

IAuthManager* Slot::GetAuthManager() const { return token_ ? token_->GetAuthManager() : nullptr; }

AlgFactory* Slot::GetAlgFactory() const { return token_ ? token_->GetAlgFactory() : nullptr; }

CK_RV Slot::Lock()
{
    // The slot mutex is kept even for an empty slot, so the caller still pairs it with Unlock.
    mutex_.Lock();
    if (!token_) return CKR_OK;
    CK_RV rv = token_->Lock();
    if (rv != CKR_OK) {
        // When the token lock fails, nothing stays held. A later Unlock does nothing, since
        // IsOwner is then false.
        mutex_.Unlock();
        return rv;
    }
    // Runs with both locks held and before loggedIn_ is read, so a log-off done here is already
    // reflected below.
    ApplyPendingRequests();

    uint32_t ms = 0;
    // The time-out is re-read from the token at each lock. If the read fails, the last cached
    // value stays.
    if (token_->GetTimeOut(&ms) == CKR_OK) timeoutMs_.store(ms);
    loggedIn_.store(token_->IsLogIn());
    if (IsTokenTimeout() == kTimerExpired) {
        // On success the lock is kept and CKR_OK returned without restarting the timer; Unlock's
        // ResetStartTime then sees the new log-in state. On failure both locks are released, token
        // first.
        rv = DeauthenticateBoth();
        if (rv != CKR_OK) {
            token_->Unlock();
            mutex_.Unlock();
        }
        return rv;
    }
    ResetStartTime();
    return CKR_OK;
}

void Slot::Unlock()
{
    // A thread that does not own the mutex does nothing here, which covers the failure paths of
    // Lock.
    if (!mutex_.IsOwner()) return;
    if (token_) {
        // The timer restarts while the token is still ours.
        ResetStartTime();
        // The token is released before the slot mutex, the reverse of Lock's order.
        token_->Unlock();
    }
    mutex_.Unlock();
}

void Slot::ResetStartTime()
{
    if (!token_) return;
    const bool loggedIn = token_->IsLogIn();
    loggedIn_.store(loggedIn);
    if (!loggedIn) {
        // Logged out: the timer is disarmed, so IsTokenTimeout answers kNoTimer until the next
        // logged-in reset.
        armed_.store(false);
        return;
    }
    // The time-out read at the lock: while the lock is held only this
    // process can change it, and SetTimeOut keeps the copy current.
    const uint32_t ms = timeoutMs_.load();
    // With 0, IsTokenTimeout answers kNoTimer anyway, so armed_ is left as it is.
    if (ms == 0) return;
    startTime_.store(Now());
    armed_.store(true);
}

int Slot::IsTokenTimeout() const
{
    const uint32_t ms = timeoutMs_.load();
    if (!token_ || ms == 0 || !armed_.load()) return kNoTimer;
    const uint64_t now = Now();
    const uint64_t start = startTime_.load();
    // A clock set backwards gives an elapsed time of 0 rather than a wrapped unsigned value.
    const uint64_t elapsed = now > start ? now - start : 0;
    // The milliseconds are floored to seconds: 30000 ms with start 1000 expires at now 1031 (31 >
    // 30) but not at 1030. Under 1000 ms, any elapsed second expires.
    return elapsed > ms / 1000 && loggedIn_.load() ? kTimerExpired : kTimerRunning;
}

CK_RV Slot::DeauthenticateBoth()
{
    IAuthManager* auth = GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t ref = 0;
    // A failed lookup of the user reference returns before the security officer is touched.
    // Deauthenticate's own result is ignored.
    CK_RV rv = auth->GetRefByP11Type(CKU_USER, &ref);
    if (rv != CKR_OK) return rv;
    auth->Deauthenticate(ref);
    rv = auth->GetRefByP11Type(CKU_SO, &ref);
    if (rv != CKR_OK) return rv;
    auth->Deauthenticate(ref);
    return CKR_OK;
}

CK_RV Slot::LogOff()
{
    IAuthManager* auth = GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    for (CK_USER_TYPE type : {CK_USER_TYPE(CKU_USER), CK_USER_TYPE(CKU_SO)}) {
        uint32_t ref = 0;
        CK_RV rv = auth->GetRefByP11Type(type, &ref);
        if (rv != CKR_OK) return rv;
        AuthInfo info{};
        // Only the first type whose info reads with bit 0 of its flags set is deauthenticated;
        // then the loop stops. A failed GetAuthInfo moves on to the next type, and if neither
        // matches, CKR_OK is returned with nothing done.
        if (auth->GetAuthInfo(ref, &info) == CKR_OK && (info.flags & 1) != 0) {
            auth->Deauthenticate(ref);
            return CKR_OK;
        }
    }
    return CKR_OK;
}

void Slot::LogOffAndReload()
{
    // Its result is ignored, so the reload runs even when the log-out failed.
    DeauthenticateBoth();
    RefreshData();
}

void Slot::ApplyPendingRequests()
{
    // The exchange clears each flag atomically, so a request that arrives during the work stays
    // for the next lock. A reload also drops a pending log-off, since it logs both users out
    // already.
    if (reloadPending_.exchange(false)) {
        logOffPending_.store(false);
        LogOffAndReload();
    }
    if (logOffPending_.exchange(false)) LogOff();
}

CK_RV Slot::Init()
{
    // Each manager is built only when missing, so repeated calls cost only the checks. The order
    // matters because the later managers take pointers to the earlier ones.
    if (!token_) return CKR_TOKEN_NOT_PRESENT;
    IFileSystem* fs = token_->GetFileSystem();
    IStore* store = token_->GetStore();
    if (fs == nullptr || store == nullptr) {
        // Both are built from the serial number: a card that cannot tell it
        // does not answer (a reader the module does not serve, a card gone
        // mute), which is no unknown token.
        uint8_t serial[kSerialSize];
        // The serial number is read only to tell a card that does not answer from one that answers
        // but is not recognised.
        return token_->GetSerialNumber(serial) != CKR_OK ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_RECOGNIZED;
    }
    const std::string link = GetSymbolLink();
    // Handles of token objects start at 2.
    if (!objectsWithStore_) objectsWithStore_.reset(new ObjMgrWithStore(1, link, store));
    if (!containersOnFs_) containersOnFs_.reset(new ContMgrFsStore(fs, token_.get()));
    if (!objectsWithCont_)
        objectsWithCont_.reset(new ObjMgrWithCont(objectsWithStore_.get(), containersOnFs_.get(), link));
    if (!containersWithObj_)
        containersWithObj_.reset(new ContMgrWithObj(containersOnFs_.get(), objectsWithStore_.get(), link));
    return CKR_OK;
}

CK_RV Slot::CheckUpdate()
{
    CK_RV rv = Init();
    if (rv != CKR_OK) return rv;
    return objectsWithCont_->CheckUpdate(nullptr, nullptr, nullptr);
}

CK_RV Slot::RefreshData()
{
    IStore* store = token_ ? token_->GetStore() : nullptr;
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Needs the store only, not the managers, so it works before Init has ever succeeded.
    return store->CheckUpdate(true);
}

// Init runs on every call, so the first getter is what builds the managers.
IObjectManager* Slot::GetObjectManager() { return Init() == CKR_OK ? objectsWithCont_.get() : nullptr; }

IContainerManager* Slot::GetContainerManager() { return Init() == CKR_OK ? containersWithObj_.get() : nullptr; }

CK_RV Slot::GetTokenInfo(CK_TOKEN_INFO* info) { return token_ ? token_->GetTokenInfo(info) : CKR_TOKEN_NOT_PRESENT; }

CK_RV Slot::GetFreePublicMemory(CK_ULONG* bytes)
{
    if (!token_) return CKR_TOKEN_NOT_PRESENT;
    // One card command where the whole information would take three.
    uint32_t size = 0;
    CK_RV rv = token_->GetFreePublicSize(&size);
    if (rv == CKR_OK) {
        *bytes = size;
        return CKR_OK;
    }
    // Only QXR_NOT_SUPPORTED falls back to the full token info; any other error is returned as it
    // is, and *bytes is left untouched on failure.
    if (rv != QXR_NOT_SUPPORTED) return rv;
    CK_TOKEN_INFO info{};
    rv = token_->GetTokenInfo(&info);
    if (rv == CKR_OK) *bytes = info.ulFreePublicMemory;
    return rv;
}

CK_RV Slot::GenerateRandom(uint8_t* buffer, CK_ULONG length)
{
    return token_ ? token_->GenerateRandom(buffer, length) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::SetTokenLabel(const char* label)
{
    return token_ ? token_->SetTokenInfoLabel(label) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::GetTimeOut(uint32_t* milliseconds)
{
    return token_ ? token_->GetTimeOut(milliseconds) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::SetTimeOut(uint32_t milliseconds)
{
    if (!token_) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = token_->SetTimeOut(milliseconds);
    // The cache is updated only when the card accepts the value. ResetStartTime reads this copy
    // rather than asking the token.
    if (rv == CKR_OK) timeoutMs_.store(milliseconds);
    return rv;
}

CK_RV Slot::GetFingerCount(uint8_t* list, CK_ULONG* length)
{
    return token_ ? token_->doGetFingerCount(list, length) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::VerifyFinger(CK_ULONG* result) { return token_ ? token_->doVerifyFinger(result) : CKR_TOKEN_NOT_PRESENT; }

CK_RV Slot::EnrollFinger(uint32_t finger, uint32_t step, uint8_t* done)
{
    return token_ ? token_->doEnrollFinger(finger, step, done) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::DeleteFinger(uint32_t finger) { return token_ ? token_->doDeleteFinger(finger) : CKR_TOKEN_NOT_PRESENT; }

CK_RV Slot::ClearFinger() { return token_ ? token_->doClearFinger() : CKR_TOKEN_NOT_PRESENT; }

bool Slot::isBioActive() { return token_ && token_->isBioActive(); }

CK_RV Slot::LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record)
{
    // Unlike the other forwarders, an empty slot answers CKR_TOKEN_NOT_RECOGNIZED here.
    return token_ ? token_->LowLevelPKIInit(record) : CKR_TOKEN_NOT_RECOGNIZED;
}

}  // namespace qx
