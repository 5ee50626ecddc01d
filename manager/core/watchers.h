// The two worker loops that keep the model in step with the module: the slot
// monitor and the idle log-in time-out check.
#pragma once

#include "manager/core/slot_events.h"

class CMgr_SlotMgr;

namespace mgr {

// Waits for the module's slot events, updates the registry, then posts. Ends
// when a stop was asked for, at the next event.
void RunSlotMonitor(CMgr_SlotMgr& mgr, SlotEventPost post);
// Once a second asks the module, for each logged-in token, whether its idle
// log-in has run out; re-reads that token (which ends the log-in) and posts.
void RunLoginTimeOut(CMgr_SlotMgr& mgr, SlotEventPost post);

}  // namespace mgr
