// The two event queue kinds.
#include "common/p11/slot_events.h"

namespace qx {

void SlotEventQueue::push(uint32_t slot, uint32_t event, uint32_t value)
{
    // Any other event is dropped. A slot already queued keeps its place and takes the new values:
    // an insertion then a removal of slot 2 leaves a single entry for it, the removal.
    if (event != kEventInserted && event != kEventRemoved) return;
    for (SlotEvent& entry : entries_) {
        if (entry.slot == slot) {
            entry.event = event;
            entry.value = value;
            return;
        }
    }
    entries_.push_back({slot, event, value});
}

bool SlotEventQueue::pop(SlotEvent* out)
{
    if (entries_.empty()) return false;
    *out = entries_.front();
    entries_.pop_front();
    return true;
}

void SlotEventQueueEx::push(uint32_t slot, uint32_t event, uint32_t value)
{
    // The queue is bounded: the 41st push drops the oldest entry, so the 40 latest remain.
    entries_.push_back({slot, event, value});
    while (entries_.size() > kCapacity) entries_.pop_front();
}

bool SlotEventQueueEx::pop(SlotEvent* out)
{
    if (entries_.empty()) return false;
    *out = entries_.front();
    entries_.pop_front();
    return true;
}

}  // namespace qx
