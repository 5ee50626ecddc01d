// Session table, session handles and the open, close and information bodies.
#include "common/p11/session_manager.h"

#include <cstdlib>
#include <ctime>

#include "common/p11/p11_bodies.h"
#include "common/p11/p11_frame.h"
#include "token/iauth_manager.h"

namespace qx {
namespace {

constexpr CK_SESSION_HANDLE kHandleMask = 0x6B06DC97;

bool IsLoggedIn(IAuthManager* auth, CK_USER_TYPE type)
{
    uint32_t ref = 0;
    AuthInfo info{};
    return auth != nullptr && auth->GetRefByP11Type(type, &ref) == CKR_OK && auth->GetAuthInfo(ref, &info) == CKR_OK &&
           (info.flags & 1) != 0;
}

}  // namespace

std::shared_ptr<Slot> CSessionBase::CurrentSlot(const std::shared_ptr<Slot>& inTable) const
{
    std::shared_ptr<Slot> bound = boundSlot.lock();
    return bound && bound == inTable ? bound : nullptr;
}

CK_RV CSessionBase::GetSessionInfo(const std::shared_ptr<Slot>& inTable, CK_SESSION_INFO* info) const
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot = CurrentSlot(inTable);
    IAuthManager* auth = slot ? slot->GetAuthManager() : nullptr;
    const bool user = CP11SessionManager::IsUSER(auth);
    if (rw)
        info->state = CP11SessionManager::IsSO(auth) ? CKS_RW_SO_FUNCTIONS
                      : user                         ? CKS_RW_USER_FUNCTIONS
                                                     : CKS_RW_PUBLIC_SESSION;
    else
        info->state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    info->slotID = slotID;
    info->flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    return CKR_OK;
}

bool CP11SessionManager::IsUSER(IAuthManager* auth)
{
    return IsLoggedIn(auth, CKU_USER);
}

bool CP11SessionManager::IsSO(IAuthManager* auth)
{
    return IsLoggedIn(auth, CKU_SO);
}

CK_RV CP11SessionManager::CreateSession(CK_SLOT_ID slotID, CK_FLAGS flags, const std::shared_ptr<Slot>& slot,
                                        CK_SESSION_HANDLE* phSession)
{
    auto session = std::make_shared<CSessionBase>();
    session->slotID = slotID;
    session->rw = (flags & CKF_RW_SESSION) != 0;
    session->boundSlot = slot;
    std::lock_guard<std::mutex> hold(lock_);
    std::srand(unsigned(std::time(nullptr)));
    CK_SESSION_HANDLE handle =
        (reinterpret_cast<uintptr_t>(session.get()) ^ CK_SESSION_HANDLE(std::rand()) ^ kHandleMask) & 0xFFFFFFFFul;
    // A handle is never 0 and never shared.
    while (handle == CK_INVALID_HANDLE || sessions_.count(handle) != 0)
        handle = (handle + 1) & 0xFFFFFFFFul;
    sessions_[handle] = session;
    *phSession = handle;
    return CKR_OK;
}

std::shared_ptr<CSessionBase> CP11SessionManager::GetSession(CK_SESSION_HANDLE handle) const
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sessions_.find(handle);
    return it != sessions_.end() ? it->second : nullptr;
}

CK_RV CP11SessionManager::LogOffSlot(CK_SLOT_ID slotID)
{
    std::shared_ptr<SlotManager> slots = p11::QXEnv::GetSlotManager();
    if (!slots)
        return CKR_HOST_MEMORY;
    std::shared_ptr<Slot> slot = slots->GetSlot(slotID);
    if (!slot || slot->GetAuthManager() == nullptr)
        return CKR_GENERAL_ERROR;
    return slot->LogOff();
}

CK_RV CP11SessionManager::DestroySession(CK_SESSION_HANDLE handle)
{
    CK_SLOT_ID slotID = 0;
    bool others = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = sessions_.find(handle);
        if (it == sessions_.end())
            return CKR_SESSION_HANDLE_INVALID;
        slotID = it->second->slotID;
        sessions_.erase(it);
        for (const auto& entry : sessions_)
            others = others || entry.second->slotID == slotID;
    }
    return others ? CKR_OK : LogOffSlot(slotID);
}

CK_RV CP11SessionManager::DestroySessionBySlotId(CK_SLOT_ID slotID)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->slotID == slotID)
                it = sessions_.erase(it);
            else
                ++it;
        }
    }
    return LogOffSlot(slotID);
}

size_t CP11SessionManager::GetSessionCount(CK_SLOT_ID slotID) const
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& entry : sessions_)
        n += entry.second->slotID == slotID ? 1 : 0;
    return n;
}

size_t CP11SessionManager::GetRWSessionCount(CK_SLOT_ID slotID) const
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& entry : sessions_)
        n += entry.second->slotID == slotID && entry.second->rw ? 1 : 0;
    return n;
}

CK_RV _C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.TokenPresent()) != CKR_OK || (rv = frame.Lock()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions)
        return CKR_HOST_MEMORY;
    IAuthManager* auth = frame.slot->GetAuthManager();
    uint32_t ref = 0;
    AuthInfo info{};
    if (auth == nullptr || auth->GetRefByP11Type(CKU_SO, &ref) != CKR_OK || auth->GetAuthInfo(ref, &info) != CKR_OK)
        return CKR_GENERAL_ERROR;
    if ((info.flags & 1) != 0 && (flags & CKF_RW_SESSION) == 0 && sessions->GetRWSessionCount(slotID) != 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return sessions->CreateSession(slotID, flags, frame.slot, phSession);
}

CK_RV _C_CloseSession(CK_SESSION_HANDLE hSession)
{
    P11Frame frame;
    CK_RV rv = frame.Env();
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions)
        return CKR_HOST_MEMORY;
    std::shared_ptr<CSessionBase> session = sessions->GetSession(hSession);
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    if ((rv = frame.Slots()) != CKR_OK)
        return rv;
    if (frame.SlotById(session->slotID) != CKR_OK)
        return CKR_GENERAL_ERROR;
    if ((rv = frame.Lock()) != CKR_OK)
        return rv;
    return sessions->DestroySession(hSession);
}

CK_RV _C_CloseAllSessions(CK_SLOT_ID slotID)
{
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions)
        return CKR_HOST_MEMORY;
    return sessions->DestroySessionBySlotId(slotID);
}

CK_RV _C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    P11Frame frame;
    CK_RV rv = frame.Env();
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions)
        return CKR_HOST_MEMORY;
    std::shared_ptr<CSessionBase> session = sessions->GetSession(hSession);
    if (!session)
        return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<SlotManager> slots = p11::QXEnv::GetSlotManager();
    return session->GetSessionInfo(slots ? slots->GetSlot(session->slotID) : nullptr, pInfo);
}

}  // namespace qx
