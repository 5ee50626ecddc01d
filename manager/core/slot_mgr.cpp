// The registry of slots.
#include "manager/core/slot_mgr.h"

#include <system_error>

#include "manager/core/watchers.h"

// The registry borrows the module by reference, so the module must outlive it.
CMgr_SlotMgr::CMgr_SlotMgr(mgr::ModuleAccess& module) : m_module(module) {}

CMgr_SlotMgr::~CMgr_SlotMgr() { StopWatchers(); }

bool CMgr_SlotMgr::Initialize()
{
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return false;
    CK_ULONG count = 0;
    // A null buffer asks only for the count; CK_FALSE lists every slot, with a token or without
    // one.
    if (f->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return false;
    if (count == 0) return true;
    std::vector<CK_SLOT_ID> ids(count, 0);
    CK_ULONG count2 = count;
    // A count that changed between the two calls, for example because a slot appeared meanwhile,
    // is taken as failure rather than trusted.
    if (f->C_GetSlotList(CK_FALSE, ids.data(), &count2) != CKR_OK || count2 != count) return false;
    // Ids whose slot information cannot be read, or whose slot fails _Initialize, are left out
    // without failing start-up.
    for (CK_SLOT_ID id : ids) _AddSlot(id);
    return true;
}

CMgr_Slot* CMgr_SlotMgr::GetSlot(CK_SLOT_ID id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_slots.find(id);
    return it == m_slots.end() ? nullptr : it->second.get();
}

std::vector<CK_SLOT_ID> CMgr_SlotMgr::SlotIds() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<CK_SLOT_ID> ids;
    for (const auto& entry : m_slots) ids.push_back(entry.first);
    return ids;
}

void CMgr_SlotMgr::_AddSlot(CK_SLOT_ID id)
{
    // GetSlot holds the registry's mutex only for the lookup, so the module calls below run
    // without it.
    if (GetSlot(id) != nullptr) return;
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return;
    CK_SLOT_INFO scratch{};
    if (f->C_GetSlotInfo(id, &scratch) != CKR_OK) return;
    // The slot is built and initialized outside the lock, so two threads may both build one for
    // the same id.
    auto slot = std::make_unique<CMgr_Slot>(id, m_lock, m_module);
    if (!slot->_Initialize()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_slots.try_emplace(id, std::move(slot));  // a slot added meanwhile wins
}

void CMgr_SlotMgr::_TokenInserted(CK_SLOT_ID id)
{
    if (CMgr_Slot* slot = GetSlot(id)) {
        slot->_OnTokenInserted();
        return;
    }
    // A new slot reads its slot and token information while it is added.
    _AddSlot(id);
}

void CMgr_SlotMgr::_TokenRemoved(CK_SLOT_ID id)
{
    if (CMgr_Slot* slot = GetSlot(id)) slot->_OnTokenRemoved();
}

bool CMgr_SlotMgr::StartMonitor(SlotEventPost post)
{
    if (m_monitor.joinable()) return false;
    // Cleared before the thread exists so that MonitorStopped does not report a stopped monitor
    // while it starts; RunSlotMonitor sets it again when the thread ends.
    m_bMonitorStopped = false;
    try {
        m_monitor = std::thread(mgr::RunSlotMonitor, std::ref(*this), std::move(post));
    } catch (const std::system_error&) {
        m_bMonitorStopped = true;
        return false;
    }
    return true;
}

bool CMgr_SlotMgr::StartTimeOut(SlotEventPost post)
{
    if (m_timeOut.joinable()) return false;
    try {
        m_timeOut = std::thread(mgr::RunLoginTimeOut, std::ref(*this), std::move(post));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CMgr_SlotMgr::WaitForStop(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(m_wakeLock);
    // The predicate skips spurious wake-ups and gives m_bStop's value when the wait ends, whether
    // by notice or by time.
    return m_wake.wait_for(lock, d, [this] { return m_bStop.load(); });
}

void CMgr_SlotMgr::StopWatchers()
{
    {
        // Setting the flag under the wait mutex keeps a waiter from missing the notice between
        // checking the predicate and sleeping.
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_timeOut.joinable()) m_timeOut.join();
    if (m_monitor.joinable()) m_monitor.join();
}

CMgr_SlotMgr& GetMgr_SlotMgr()
{
    // Function-local statics are built once, even when several threads call at the same time.
    static mgr::LoadedModule* module = new mgr::LoadedModule;
    static CMgr_SlotMgr* instance = new CMgr_SlotMgr(*module);
    return *instance;
}
