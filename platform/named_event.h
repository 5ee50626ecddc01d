// Named cross-process events: one counting System V semaphore each; every set
// releases one wait. Sets and waits carry no SEM_UNDO, so an event outlives
// the process that set it and a consumed one is never given back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ipc_result.h"

namespace qx {

// Event handles are semaphore ids; -1 is no event.
int QX_Event_Create(const std::string& name);  // exclusive; -1 on any failure
// An event that also tells whether the process that marked it still runs: a
// second semaphore, raised with SEM_UNDO, which the kernel lowers again when
// that process ends, however it ends, and whatever process has its pid then.
int QX_Event_CreateMarked(const std::string& name);  // as QX_Event_Create
// Marks the event as this process's, taking the mark from any earlier process.
bool QX_Event_Mark(int id);
// 1 while the process that marked the event runs, 0 once it ended (or none
// marked it), -1 for an event without a mark.
int QX_Event_MarkerAlive(int id);
// The pid of the process that last changed the mark, as this process's pid
// namespace sees it (0 for one it cannot see); -1 for an event without a mark.
int QX_Event_MarkerPid(int id);
int QX_Event_Open(const std::string& name);  // -1 when missing or no key
uint32_t QX_Event_Close(int id);             // does nothing; 0
uint32_t QX_Event_Destroy(int id);           // -1 gives 0; else 0 or 5
// Removes the event of that name without opening it: 0, 2 missing, 3 no key, 5.
uint32_t QX_Event_ReMove(const std::string& name);
uint32_t QX_SetEvent(int id);  // 0 or 5
// Sets the event only when no set is pending: 0 set, 1 one was pending, 5.
uint32_t QX_SetEventIfClear(int id);
// 0, or 5 on failure (an interrupted wait is a failure; the caller decides).
uint32_t QX_WaitForSingleObject(int id);
// 0, 7 (QX_IPC_TIMEOUT) when nothing arrived in time, 5 on failure.
uint32_t QX_WaitForSingleObjectTimeout(int id, uint32_t timeoutMs);
// Consumes one set of a pending event without waiting: 0, 7 when none pending.
uint32_t QX_TryWaitForSingleObject(int id);
// Waits on each event in array order: returns when all were set.
uint32_t QX_WaitForMultipleObjects(const int* ids, uint32_t count);
// Current value (pending sets), or -1 on failure.
int QX_Event_GetValue(int id);

}  // namespace qx
