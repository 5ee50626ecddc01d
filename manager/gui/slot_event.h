// The events by which the watcher threads reach the windows: the slot id
// travels as the event's client object, which the receiving handler deletes.
#pragma once

#include <wx/clntdata.h>
#include <wx/event.h>

#include <p11-kit/pkcs11.h>

#include "manager/core/slot_events.h"

wxDECLARE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

class wxSlotEventClientData : public wxClientData {
public:
    explicit wxSlotEventClientData(CK_SLOT_ID slotID) : m_slotID(slotID) {}

    CK_SLOT_ID m_slotID;
};

namespace mgr::gui {

// A posting function for one receiver, captured now; the threads call it.
// A null receiver gives the empty function, which posts nothing.
SlotEventPost PostSlotEventsTo(wxEvtHandler* receiver);

// The slot id of a slot event; deletes its client object (the receiver owns
// it), so the id is read once per event.
CK_SLOT_ID TakeSlotEventSlot(wxCommandEvent& event);

}  // namespace mgr::gui
