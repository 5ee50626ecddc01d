// Slot events posted from the watcher threads.
#include "manager/gui/slot_event.h"

wxDEFINE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

namespace mgr::gui {

SlotEventPost PostSlotEventsTo(wxEvtHandler* receiver)
{
    if (receiver == nullptr) return {};
    return [receiver](CK_SLOT_ID slot, SlotEventKind) {
        auto* event = new wxCommandEvent(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
        event->SetClientObject(new wxSlotEventClientData(slot));
        // Safe from a worker thread: the event is queued for the GUI thread.
        wxQueueEvent(receiver, event);
    };
}

CK_SLOT_ID TakeSlotEventSlot(wxCommandEvent& event)
{
    wxClientData* object = event.GetClientObject();
    // Cleared first: a second reader of this event finds nothing to delete.
    event.SetClientObject(nullptr);
    const auto* data = dynamic_cast<wxSlotEventClientData*>(object);
    const CK_SLOT_ID slot = data != nullptr ? data->m_slotID : 0;
    delete object;
    return slot;
}

}  // namespace mgr::gui
