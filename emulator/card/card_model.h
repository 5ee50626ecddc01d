// The boundary between the virtual reader (CCID, T=1, APDU chaining) and the
// virtual card: the reader hands the card whole APDUs and powers it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zemu {

using Bytes = std::vector<uint8_t>;

class CardModel {
public:
    virtual ~CardModel() = default;

    // Cold reset: clears the channel, the selection, the log-in state and any
    // pending GET RESPONSE data; returns the answer to reset.
    virtual Bytes PowerOn() = 0;
    virtual void PowerOff() = 0;

    // Executes one command APDU and returns its response data followed by SW1 SW2.
    // The command may carry trailing padding bytes (extended-level readers); the
    // card parses it by its own length fields. `client` names the sender in the
    // transcript.
    virtual Bytes ProcessApdu(const Bytes& apdu, const std::string& client) = 0;

    // Persistent card state (files, keys, PINs, profile), for the daemon's state file.
    virtual Bytes SaveState() const = 0;
    virtual bool LoadState(const Bytes& state) = 0;
};

}  // namespace zemu
