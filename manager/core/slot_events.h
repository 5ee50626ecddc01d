// What the watcher threads tell the window: the sink interface between the
// core and the GUI.
#pragma once

#include <functional>

#include <p11-kit/pkcs11.h>

enum class SlotEventKind {
    SlotEvent,  // a token came or went; the slot tree redraws the slot
    TimeOut,    // an idle log-in ran out; the token panel shows "logged out"
};

// Called on a worker thread after the model is updated. An empty function
// posts nothing (no window to receive it).
using SlotEventPost = std::function<void(CK_SLOT_ID, SlotEventKind)>;
