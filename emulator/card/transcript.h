// The card's record of each APDU it executed, handed to a hook so the reader
// and daemon can keep a transcript per reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emulator/card/bytes.h"

namespace zemu {

struct ApduRecord {
    std::string client;   // who sent it (pid/handle, as the reader names it)
    Bytes command;        // as received, up to its parsed length (padding dropped)
    Bytes plain;          // the command after secure-messaging unwrapping (empty when plain)
    Bytes plainResponse;  // response data before wrapping
    Bytes response;       // as sent: data followed by SW1 SW2 (and any trailer)
    uint16_t sw = 0;      // the status word sent
    bool secure = false;  // arrived under secure messaging
    std::string note;     // command name; "injected", "bad MAC", "no channel", ...
};

using TranscriptHook = std::function<void(const ApduRecord&)>;

}  // namespace zemu
