// What the reader monitor tells the layer above (the slot manager): readers
// that arrived, readers that left, and reader errors.
#pragma once

namespace qx {

class qx_dev_t;

class IReaderSink {
public:
    virtual ~IReaderSink() = default;
    // A reader came up. True: the sink keeps the device (and owns it) until
    // OnRemove reports it gone; the monitor keeps using it for status polls.
    // False: the device stays the monitor's, which deletes it and ends the
    // current monitor run. `slotId` (may be null) receives the slot taken or
    // the slot already holding a device of that name.
    virtual bool OnInsert(qx_dev_t* dev, unsigned long* slotId) = 0;
    // The reader vanished or stopped answering; the sink releases the device
    // it took in OnInsert (the monitor no longer touches it).
    virtual void OnRemove(qx_dev_t* dev) = 0;
    virtual void OnError() = 0;
};

}  // namespace qx
