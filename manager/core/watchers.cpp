// The slot monitor and the log-in time-out loops.
#include "manager/core/watchers.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "manager/core/aux_list.h"
#include "manager/core/slot_mgr.h"

namespace mgr {

namespace {

// A failing wait is retried after this pause rather than in a tight loop.
constexpr std::chrono::milliseconds kWaitRetryPause(300);
constexpr std::chrono::milliseconds kTimeOutPace(1000);

void Post(const SlotEventPost& post, CK_SLOT_ID slot, SlotEventKind kind)
{
    if (post) post(slot, kind);
}

void MonitorLoop(CMgr_SlotMgr& mgr, const SlotEventPost& post)
{
    CK_FUNCTION_LIST* f = mgr.Module().Functions();
    if (f == nullptr) return;
    while (!mgr.StopRequested()) {
        CK_SLOT_ID slot = 0;
        if (f->C_WaitForSlotEvent(0, &slot, nullptr) != CKR_OK) {
            mgr.WaitForStop(kWaitRetryPause);
            continue;
        }
        CK_SLOT_INFO info{};
        if (f->C_GetSlotInfo(slot, &info) != CKR_OK) continue;
        // The model is current before the window hears of the change.
        if (info.flags & CKF_TOKEN_PRESENT)
            mgr._TokenInserted(slot);
        else
            mgr._TokenRemoved(slot);
        Post(post, slot, SlotEventKind::SlotEvent);
    }
}

bool LoginTimedOut(E_GetTokenState_t getState, CK_SLOT_ID slot)
{
    unsigned char state[8] = {};
    CK_ULONG len = sizeof state;
    if (getState(slot, kTokenStateLoginTimer, state, &len) != CKR_OK) return false;
    uint64_t value = 0;
    std::memcpy(&value, state, sizeof value);
    return value == kLoginTimerExpired;
}

void TimeOutLoop(CMgr_SlotMgr& mgr, const SlotEventPost& post)
{
    const auto getState = AuxEntryOf<E_GetTokenState_t>(mgr.Module().AuxList(), kAuxGetTokenState);
    if (getState == nullptr) return;
    do {
        for (CK_SLOT_ID id : mgr.SlotIds()) {
            CMgr_Slot* slot = mgr.GetSlot(id);
            if (slot == nullptr || !slot->TokenPresent() || !slot->IsLoginAsUser()) continue;
            if (!LoginTimedOut(getState, id)) continue;
            // The re-read takes the module's slot lock, which is where the
            // module ends the expired log-in; only then is the window told.
            slot->RefreshTokenInfo();
            Post(post, id, SlotEventKind::TimeOut);
        }
    } while (!mgr.WaitForStop(kTimeOutPace));
}

}  // namespace

// A worker thread must never end the program: whatever escapes is dropped.
void RunSlotMonitor(CMgr_SlotMgr& mgr, SlotEventPost post)
{
    try {
        MonitorLoop(mgr, post);
    } catch (...) {
    }
    mgr.MarkMonitorStopped();
}

void RunLoginTimeOut(CMgr_SlotMgr& mgr, SlotEventPost post)
{
    try {
        TimeOutLoop(mgr, post);
    } catch (...) {
    }
}

}  // namespace mgr
