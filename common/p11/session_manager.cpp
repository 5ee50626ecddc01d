// Session table, session handles, session objects, log-in and log-off, and
// the open, close and information bodies.
#include "common/p11/session_manager.h"

#include <random>
#include <vector>

#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/p11_frame.h"
#include "token/iauth_manager.h"

namespace qx {
namespace {

// How long a log-in without a PIN waits for a finger on a fingerprint token.
constexpr uint32_t kFingerprintBudgetMs = 8000;

}  // namespace

// Seeds the handle generator with two random_device draws, the first shifted into the upper 32
// bits and XORed with the second, so session handles do not follow the order sessions are opened
// in.
CP11SessionManager::CP11SessionManager()
{
    std::random_device seed;
    handleSource_.seed((uint64_t(seed()) << 32) ^ seed());
}

bool CP11SessionManager::IsUSER(IAuthManager* auth)
{
    // Each failure, including a null manager, a user type with no reference or unreadable auth
    // info, answers false; only bit 0 of the flags counts, the same bit _C_OpenSession reads for
    // the security officer.
    uint32_t ref = 0;
    AuthInfo info{};
    return auth != nullptr && auth->GetRefByP11Type(CKU_USER, &ref) == CKR_OK &&
           auth->GetAuthInfo(ref, &info) == CKR_OK && (info.flags & 1) != 0;
}

bool CP11SessionManager::IsSO(IAuthManager* auth)
{
    uint32_t ref = 0;
    AuthInfo info{};
    return auth != nullptr && auth->GetRefByP11Type(CKU_SO, &ref) == CKR_OK &&
           auth->GetAuthInfo(ref, &info) == CKR_OK && (info.flags & 1) != 0;
}

CK_RV CP11SessionManager::LogIn(IAuthManager* auth, CK_USER_TYPE userType, const uint8_t* pin, CK_ULONG pinLength)
{
    // LogIn and LogOff both answer CKR_GENERAL_ERROR for a missing manager, but the IsUSER and
    // IsSO checks answer false instead.
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t ref = 0;
    CK_RV rv = auth->GetRefByP11Type(userType, &ref);
    if (rv != CKR_OK) return rv;
    return auth->Authenticate(ref, pin, pinLength, kFingerprintBudgetMs);
}

CK_RV CP11SessionManager::LogOff(IAuthManager* auth)
{
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    const bool user = IsUSER(auth);
    // Nobody logged in is not an error: the call returns CKR_OK without reaching Deauthenticate.
    if (!user && !IsSO(auth)) return CKR_OK;
    uint32_t ref = 0;
    // When both marks are set, only the user's reference is deauthenticated; the result of
    // Deauthenticate is not checked and the call still answers CKR_OK.
    CK_RV rv = auth->GetRefByP11Type(user ? CKU_USER : CKU_SO, &ref);
    if (rv != CKR_OK) return rv;
    auth->Deauthenticate(ref);
    return CKR_OK;
}

// The caller must hold lock_, as CreateSession does, so the uniqueness check and the insertion
// that follows happen as one step.
CK_SESSION_HANDLE CP11SessionManager::NewHandleLocked()
{
    // Handles stay within 32 bits, which every application can hold.
    CK_SESSION_HANDLE handle;
    do {
        // Only the low 32 bits of each 64-bit draw are kept, e.g. 0x1_00000005 becomes 5. A draw
        // of zero (CK_INVALID_HANDLE) or of a handle already in the table is thrown away and drawn
        // again.
        handle = CK_SESSION_HANDLE(handleSource_() & 0xFFFFFFFFu);
    } while (handle == CK_INVALID_HANDLE || sessions_.count(handle) != 0);
    return handle;
}

CK_RV CP11SessionManager::CreateSession(CK_SLOT_ID slotID, CK_FLAGS flags, const std::shared_ptr<Slot>& slot,
                                        CK_SESSION_HANDLE* phSession)
{
    // The slot pointer is stored weakly, so an open session never keeps a removed slot alive;
    // CurrentSlot compares it with the table's slot later.
    auto session = std::make_shared<CSessionBase>(slotID);
    session->SetRWMode((flags & CKF_RW_SESSION) != 0);
    session->boundSlot = slot;
    CK_SESSION_HANDLE handle;
    {
        std::lock_guard<std::mutex> hold(lock_);
        handle = NewHandleLocked();
        sessions_[handle] = session;
    }
    // A session opened while its token was being taken out of the table: the
    // sweep that change starts may have looked at the table before it came.
    if (!SlotTable().HoldsTokenOf(*session)) {
        // The session has created nothing yet, so this only removes it from the table; *phSession
        // is never written on this path.
        CloseGoneSession(handle, session);
        return CKR_DEVICE_REMOVED;
    }
    *phSession = handle;
    return CKR_OK;
}

CP11SessionManager::SlotTable::SlotTable() : slots_(p11::QXEnv::PeekSlotManager()) {}

bool CP11SessionManager::SlotTable::HoldsTokenOf(const CSessionBase& session)
{
    // Without a slot table nothing tells that a token went.
    if (!slots_) return true;
    const CK_SLOT_ID id = session.GetSlotId();
    auto it = seen_.find(id);
    // Each slot id is read from the slot manager once per SlotTable and then cached, null results
    // included. Three sessions on slot 2 share one GetSlot(2) call, so one sweep judges them all
    // against the same slot object.
    if (it == seen_.end()) it = seen_.emplace(id, slots_->GetSlot(id)).first;
    return session.CurrentSlot(it->second) != nullptr;
}

void CP11SessionManager::CloseGoneSession(CK_SESSION_HANDLE handle, const std::shared_ptr<CSessionBase>& session)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = sessions_.find(handle);
        // Another thread closed it first: its objects are that thread's to free.
        if (it == sessions_.end() || it->second != session) return;
        sessions_.erase(it);
    }
    // Its operations and search state go with the last call still using it.
    DestroyCreatedObjects(*session);
}

void CP11SessionManager::CloseSessionsOfGoneTokens()
{
    const uint64_t changes = SlotManager::TableChanges();
    // The exchange stores the current change count and returns the earlier one. When the two are
    // equal, no sweep is needed; of several threads that see one new count, only the first to
    // store it sweeps.
    if (sweptAt_.exchange(changes) == changes) return;
    std::vector<std::pair<CK_SESSION_HANDLE, std::shared_ptr<CSessionBase>>> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The table is copied under lock_ and then checked with no lock held, so HoldsTokenOf and
        // CloseGoneSession may take their own locks.
        all.assign(sessions_.begin(), sessions_.end());
    }
    SlotTable table;
    for (const auto& entry : all) {
        if (!table.HoldsTokenOf(*entry.second)) CloseGoneSession(entry.first, entry.second);
    }
}

std::shared_ptr<CSessionBase> CP11SessionManager::GetSession(CK_SESSION_HANDLE handle)
{
    // The sweep runs first, so a handle whose token has left yields null here, not a session bound
    // to a different token.
    CloseSessionsOfGoneTokens();
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sessions_.find(handle);
    return it != sessions_.end() ? it->second : nullptr;
}

bool CP11SessionManager::IsOpen(const std::shared_ptr<CSessionBase>& session)
{
    std::lock_guard<std::mutex> hold(lock_);
    // The search compares pointers because the caller holds the session, not its handle; the loop
    // is linear in the number of open sessions.
    for (const auto& entry : sessions_) {
        if (entry.second == session) return true;
    }
    return false;
}

CK_RV CP11SessionManager::AddSessionObject(const std::shared_ptr<CSessionBase>& creator, const IObjPtr& object)
{
    if (!creator || !object) return CKR_ARGUMENTS_BAD;
    // Holding the session-object lock across IsOpen and the insertion orders this call against the
    // DestroyCreatedObjects of a closing session. If the close comes first, IsOpen fails; if it
    // comes after, it finds this handle in the creator's list.
    std::lock_guard<std::mutex> hold(objectsLock_);
    // A creator that the removal of its token closed during the call: its
    // objects were freed already, and this one would stay for good.
    if (!IsOpen(creator)) return CKR_DEVICE_REMOVED;
    CK_RV rv = sessionObjects_.AddObject(object);
    if (rv != CKR_OK) return rv;
    // The key is the ID that AddObject assigned. The creator is kept weakly, so the owner record
    // never keeps a closed session alive.
    sessionObjectOwners_[object->GetID()] = SessionObjectOwner{creator->GetSlotId(), creator};
    creator->AddObjId(object->GetID());
    return CKR_OK;
}

CK_RV CP11SessionManager::DestroySessionObject(CK_OBJECT_HANDLE handle)
{
    std::lock_guard<std::mutex> hold(objectsLock_);
    // Handles above 32 bits cannot name a session object and answer CKR_OBJECT_HANDLE_INVALID.
    IObjPtr object = handle <= 0xFFFFFFFFul ? sessionObjects_.GetObject(uint32_t(handle)) : nullptr;
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = sessionObjects_.DestroyObject(object);
    // When DestroyObject fails, the owner record and the creator's list keep the handle.
    if (rv != CKR_OK) return rv;
    auto owner = sessionObjectOwners_.find(uint32_t(handle));
    if (owner != sessionObjectOwners_.end()) {
        // A creator that was already destroyed is skipped, but its owner record is erased anyway.
        if (std::shared_ptr<CSessionBase> creator = owner->second.creator.lock()) creator->RemoveObjId(handle);
        sessionObjectOwners_.erase(owner);
    }
    return CKR_OK;
}

IObjPtr CP11SessionManager::GetSessionObject(CK_OBJECT_HANDLE handle)
{
    if (handle > 0xFFFFFFFFul) return nullptr;
    std::lock_guard<std::mutex> hold(objectsLock_);
    // The lock is held only for the lookup; the caller uses the returned object with it released.
    return sessionObjects_.GetObject(uint32_t(handle));
}

void CP11SessionManager::GetSessionObjectsOfSlot(CK_SLOT_ID slotID, ObjList& list)
{
    CloseSessionsOfGoneTokens();
    SlotTable table;
    std::vector<IObjPtr> candidates;
    std::vector<std::shared_ptr<CSessionBase>> creators;
    {
        // Phase one collects the slot's objects under the session-object lock. Phase two checks
        // their creators against the slot table with no lock held, as the lock order requires.
        std::lock_guard<std::mutex> hold(objectsLock_);
        ObjList all;
        sessionObjects_.GetAllObj(all);
        for (const IObjPtr& object : all) {
            auto owner = sessionObjectOwners_.find(object->GetID());
            if (owner == sessionObjectOwners_.end() || owner->second.slotID != slotID) continue;
            candidates.push_back(object);
            // Locking the weak creator here keeps each session alive between the two phases; a
            // creator already destroyed yields null and its object is hidden.
            creators.push_back(owner->second.creator.lock());
        }
    }
    // An object of a session being closed with its token is not shown.
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (creators[i] && table.HoldsTokenOf(*creators[i])) list.push_back(candidates[i]);
    }
}

void CP11SessionManager::DestroyCreatedObjects(CSessionBase& session)
{
    // A failure here never keeps the session open.
    std::lock_guard<std::mutex> hold(objectsLock_);
    // GetObjIds returns a copy, so RemoveObjId can change the list inside the loop. A failed
    // DestroyObject still has its owner record and list entry removed.
    for (CK_OBJECT_HANDLE handle : session.GetObjIds()) {
        if (IObjPtr object = sessionObjects_.GetObject(uint32_t(handle))) sessionObjects_.DestroyObject(object);
        sessionObjectOwners_.erase(uint32_t(handle));
        session.RemoveObjId(handle);
    }
}

CK_RV CP11SessionManager::LogOffSlot(CK_SLOT_ID slotID)
{
    // Called with the slot locked, so only the slot manager there is.
    std::shared_ptr<SlotManager> slots = p11::QXEnv::PeekSlotManager();
    std::shared_ptr<Slot> slot = slots ? slots->GetSlot(slotID) : nullptr;
    if (!slot) return CKR_GENERAL_ERROR;
    // An empty slot has no log-in left: its token's went with the token.
    if (!slot->IsTokenPresent()) return CKR_OK;
    if (slot->GetAuthManager() == nullptr) return CKR_GENERAL_ERROR;
    return LogOff(slot->GetAuthManager());
}

CK_RV CP11SessionManager::DestroySession(CK_SESSION_HANDLE handle)
{
    // Going through GetSession sweeps first, so closing a session whose token has left answers
    // CKR_SESSION_HANDLE_INVALID.
    std::shared_ptr<CSessionBase> session = GetSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    DestroyCreatedObjects(*session);
    const CK_SLOT_ID slotID = session->GetSlotId();
    bool others = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // If another thread removed the session between the lookup and this erase, its objects are
        // already freed and the call answers invalid. Other sessions on the slot are counted under
        // the same lock as the erase, by slot id only.
        if (sessions_.erase(handle) == 0) return CKR_SESSION_HANDLE_INVALID;
        for (const auto& entry : sessions_) others = others || entry.second->GetSlotId() == slotID;
    }
    return others ? CKR_OK : LogOffSlot(slotID);
}

CK_RV CP11SessionManager::DestroySessionBySlotId(CK_SLOT_ID slotID)
{
    std::vector<std::shared_ptr<CSessionBase>> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->GetSlotId() == slotID) {
                closing.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Objects are freed after lock_ is released, keeping the session-object lock ahead of the
    // table's lock.
    for (const auto& session : closing) DestroyCreatedObjects(*session);
    // The log-off runs even when the slot had no session.
    return LogOffSlot(slotID);
}

std::vector<std::shared_ptr<CSessionBase>> CP11SessionManager::SessionsOnTokenInSlot(CK_SLOT_ID slotID)
{
    CloseSessionsOfGoneTokens();
    std::vector<std::shared_ptr<CSessionBase>> onSlot;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& entry : sessions_) {
            if (entry.second->GetSlotId() == slotID) onSlot.push_back(entry.second);
        }
    }
    SlotTable table;
    std::vector<std::shared_ptr<CSessionBase>> found;
    for (const auto& session : onSlot) {
        // The sweep has already run, but the filter still drops sessions whose token changed after
        // it.
        if (table.HoldsTokenOf(*session)) found.push_back(session);
    }
    return found;
}

size_t CP11SessionManager::GetSessionCount(CK_SLOT_ID slotID) { return SessionsOnTokenInSlot(slotID).size(); }

size_t CP11SessionManager::GetRWSessionCount(CK_SLOT_ID slotID)
{
    size_t n = 0;
    // Read-write sessions on the current token only, e.g. two read-write and one read-only session
    // give 2.
    for (const auto& session : SessionsOnTokenInSlot(slotID)) n += session->IsRWMode() ? 1 : 0;
    return n;
}

bool CP11SessionManager::TokenHasROSession(CK_SLOT_ID slotID)
{
    for (const auto& session : SessionsOnTokenInSlot(slotID)) {
        if (!session->IsRWMode()) return true;
    }
    return false;
}

CK_RV _C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    // Both flag and pointer errors answer CKR_ARGUMENTS_BAD, before any frame step runs.
    if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    // The frame steps run in order and the first error is returned as is; the token must be
    // present and the slot locked before any session is counted or created.
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.TokenPresent()) != CKR_OK || (rv = frame.Lock()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    IAuthManager* auth = frame.slot->GetAuthManager();
    uint32_t ref = 0;
    AuthInfo info{};
    // An SO reference or auth info that cannot be read stops every open, for any flags, with
    // CKR_GENERAL_ERROR.
    if (auth == nullptr || auth->GetRefByP11Type(CKU_SO, &ref) != CKR_OK || auth->GetAuthInfo(ref, &info) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // Refused only when the SO mark is set, the request is read-only and the token already has a
    // read-write session; with the mark set but no read-write session, a read-only open goes on.
    if ((info.flags & 1) != 0 && (flags & CKF_RW_SESSION) == 0 && sessions->GetRWSessionCount(slotID) != 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return ToCkr(sessions->CreateSession(slotID, flags, frame.slot, phSession));
}

CK_RV _C_CloseSession(CK_SESSION_HANDLE hSession)
{
    P11Frame frame;
    CK_RV rv = frame.Env();
    if (rv != CKR_OK) return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    // The session is looked up before its slot is locked, to learn which slot to lock;
    // DestroySession looks it up again under the lock.
    std::shared_ptr<CSessionBase> session = sessions->GetSession(hSession);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    if ((rv = frame.Slots()) != CKR_OK) return rv;
    if (frame.SlotById(session->GetSlotId()) != CKR_OK) return CKR_GENERAL_ERROR;
    if ((rv = frame.Lock()) != CKR_OK) return rv;
    return ToCkr(sessions->DestroySession(hSession));
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID slotID)
{
    P11Frame frame;
    CK_RV rv;
    // No token-present step here, so an empty slot's sessions can be closed; LogOffSlot then
    // answers CKR_OK.
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    return ToCkr(sessions->DestroySessionBySlotId(slotID));
}

CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    P11Frame frame;
    CK_RV rv = frame.Env();
    if (rv != CKR_OK) return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    std::shared_ptr<CSessionBase> session = sessions->GetSession(hSession);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<SlotManager> slots = p11::QXEnv::GetSlotManager();
    // No slot lock is taken here; the slot is looked up by the session's id at call time and may
    // be null, which GetSessionInfo takes as the table's slot.
    std::shared_ptr<Slot> slot = slots ? slots->GetSlot(session->GetSlotId()) : nullptr;
    P11Frame::ApplyPendingRequests(slot);
    return ToCkr(session->GetSessionInfo(slot, pInfo));
}

}  // namespace qx
