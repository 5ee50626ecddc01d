// The session table of the process: open, find and close sessions, the
// session objects shared by every slot, and log-in and log-off through each
// token's authentication manager.
//
// Lock order: a slot's lock (slot.h), then the session-object lock, then the
// session table's lock; the token's lock (token/token_zarq.h) comes after the
// session-object lock, as an algorithm made or run under it may reach the card. Sessions on different slots hold
// different slot locks while they use the session objects, so these have a lock of their own. The slot manager's
// table is read with neither of the two held.
//
// A session lives as long as the token it was opened on stays in its slot:
// once the slot manager's table no longer holds that token, the session is
// closed at the next look at the table (a lookup, a count, a search), however
// the removal was seen, also when another token already took the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "common/objmgr/obj_mgr.h"
#include "common/p11/session.h"
#include "platform/cryptoki.h"

namespace qx {

class Slot;
class SlotManager;
class IAuthManager;

// Holds the session-object lock for a scope and gives the manager behind it.
class SessionObjMgrHolder {
public:
    SessionObjMgrHolder(std::mutex& lock, ObjMgrImpl& objects) : hold_(lock), objects_(&objects) {}
    ObjMgrImpl* operator->() const { return objects_; }
    ObjMgrImpl& operator*() const { return *objects_; }

private:
    std::unique_lock<std::mutex> hold_;
    ObjMgrImpl* objects_;
};

class CP11SessionManager {
public:
    CP11SessionManager();
    CK_RV Initialize() { return CKR_OK; }

    // CKR_DEVICE_REMOVED when the slot's token left while the session was
    // being opened (nothing stays open then).
    CK_RV CreateSession(CK_SLOT_ID slotID, CK_FLAGS flags, const std::shared_ptr<Slot>& slot,
                        CK_SESSION_HANDLE* phSession);
    // The session, or none for an unknown handle and for a session whose
    // token has left its slot (closed here if still open).
    std::shared_ptr<CSessionBase> GetSession(CK_SESSION_HANDLE handle);
    // Destroys the session's created objects, removes it, and logs the token
    // off when it was the slot's last session.
    CK_RV DestroySession(CK_SESSION_HANDLE handle);
    // Every session of the slot, then the log-off (also with no session).
    CK_RV DestroySessionBySlotId(CK_SLOT_ID slotID);
    // Counts of the sessions on the token now in the slot.
    size_t GetSessionCount(CK_SLOT_ID slotID);
    size_t GetRWSessionCount(CK_SLOT_ID slotID);
    bool TokenHasROSession(CK_SLOT_ID slotID);

    // Session objects (handles from 0x80000001 up). Each remembers the slot
    // it was created on and the session that created it.
    SessionObjMgrHolder GetSessionObjMgr() { return SessionObjMgrHolder(objectsLock_, sessionObjects_); }
    // Gives the object a handle, stores it and lists it with its creator;
    // CKR_DEVICE_REMOVED when the creator was closed with its token.
    CK_RV AddSessionObject(const std::shared_ptr<CSessionBase>& creator, const IObjPtr& object);
    // Destroys it and takes it off its creator's list; CKR_OBJECT_HANDLE_INVALID when missing.
    CK_RV DestroySessionObject(CK_OBJECT_HANDLE handle);
    // None when missing.
    IObjPtr GetSessionObject(CK_OBJECT_HANDLE handle);
    // Appends, in handle order, the session objects created on that slot by
    // sessions of the token now in it.
    void GetSessionObjectsOfSlot(CK_SLOT_ID slotID, ObjList& list);

    static bool IsUSER(IAuthManager* auth);
    static bool IsSO(IAuthManager* auth);
    // The reference of the user type (its lookup code on failure), then
    // Authenticate with an 8-second budget for a fingerprint; result unchanged.
    static CK_RV LogIn(IAuthManager* auth, CK_USER_TYPE userType, const uint8_t* pin, CK_ULONG pinLength);
    // The user when logged in, else the security officer, else nothing.
    static CK_RV LogOff(IAuthManager* auth);

private:
    struct SessionObjectOwner {
        CK_SLOT_ID slotID;
        std::weak_ptr<CSessionBase> creator;
    };

    // The slot's token logged off.
    static CK_RV LogOffSlot(CK_SLOT_ID slotID);
    // The slot manager's table as one look sees it, each slot read once;
    // taken with neither of this manager's locks held.
    class SlotTable {
    public:
        SlotTable();
        // Whether the session's token is still the one in its slot.
        bool HoldsTokenOf(const CSessionBase& session);

    private:
        std::shared_ptr<SlotManager> slots_;
        std::map<CK_SLOT_ID, std::shared_ptr<Slot>> seen_;
    };
    // Closes every session whose token left its slot, once per change of the
    // slot table. Takes the session-table and session-object locks in turn:
    // never call with either held.
    void CloseSessionsOfGoneTokens();
    // Takes the session out of the table when it is still there and frees
    // what it created. No log-off: the token is gone, and whatever token is
    // in the slot now keeps its own state.
    void CloseGoneSession(CK_SESSION_HANDLE handle, const std::shared_ptr<CSessionBase>& session);
    // The open sessions of the slot whose token is the one in it now.
    std::vector<std::shared_ptr<CSessionBase>> SessionsOnTokenInSlot(CK_SLOT_ID slotID);
    void DestroyCreatedObjects(CSessionBase& session);
    // Whether the session is still in the table; takes the table's lock.
    bool IsOpen(const std::shared_ptr<CSessionBase>& session);
    CK_SESSION_HANDLE NewHandleLocked();

    mutable std::mutex lock_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<CSessionBase>> sessions_;
    std::mt19937_64 handleSource_;
    // SlotManager::TableChanges at the last sweep that began.
    std::atomic<uint64_t> sweptAt_{0};

    std::mutex objectsLock_;
    ObjMgrImpl sessionObjects_{ObjMgrImpl::kSessionStart};
    std::map<uint32_t, SessionObjectOwner> sessionObjectOwners_;
};

}  // namespace qx
