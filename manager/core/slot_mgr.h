// The registry of slots: every slot id the module has reported, with the
// manager's picture of it. Slots are added, never removed.
//
// Lock order: a slot's session lock, then the registry's mutex. Module calls
// are never made while the registry's mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "manager/core/module_access.h"
#include "manager/core/slot.h"
#include "manager/core/slot_events.h"

class CMgr_SlotMgr {
public:
    explicit CMgr_SlotMgr(mgr::ModuleAccess& module);
    // Stops and joins the watcher threads; the monitor ends only after its
    // pending wait returns.
    ~CMgr_SlotMgr();
    CMgr_SlotMgr(const CMgr_SlotMgr&) = delete;
    CMgr_SlotMgr& operator=(const CMgr_SlotMgr&) = delete;

    // Fills the registry from the module's slot list; false ends start-up.
    bool Initialize();
    // The slot of a known id, else null. Slots live as long as the registry.
    CMgr_Slot* GetSlot(CK_SLOT_ID id) const;
    // Known ids in ascending order.
    std::vector<CK_SLOT_ID> SlotIds() const;

    bool StartMonitor(SlotEventPost post);
    bool StartTimeOut(SlotEventPost post);
    // Asks both threads to end and waits for them.
    void StopWatchers();
    bool MonitorStopped() const { return m_bMonitorStopped; }

    // The monitor's updates.
    void _AddSlot(CK_SLOT_ID id);
    void _TokenInserted(CK_SLOT_ID id);
    void _TokenRemoved(CK_SLOT_ID id);
    void _StopMonitor() { m_bStop = true; }

    // For the watcher loops.
    mgr::ModuleAccess& Module() const { return m_module; }
    bool StopRequested() const { return m_bStop; }
    // Sleeps up to `d`; true when a stop was asked for meanwhile.
    bool WaitForStop(std::chrono::milliseconds d);
    void MarkMonitorStopped() { m_bMonitorStopped = true; }

private:
    mgr::ModuleAccess& m_module;
    mutable std::mutex m_lock;  // the registry and every slot's fields
    std::map<CK_SLOT_ID, std::unique_ptr<CMgr_Slot>> m_slots;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bMonitorStopped{true};
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::thread m_monitor;
    std::thread m_timeOut;
};

// The manager's registry, on the loaded module. Never destroyed: the manager
// ends its process while the watcher threads still run.
CMgr_SlotMgr& GetMgr_SlotMgr();
