// Card-side fault knobs: injected status words, GET RESPONSE modes, the long
// reply trailer and response encodings the host must cope with. Volatile:
// they are test settings, not card state.
#pragma once

#include <cstdint>
#include <vector>

namespace zemu {

// Answers `sw` instead of executing, for `times` matching commands after
// skipping `skip` of them (so "on command N" is skip = N - 1); each rule counts
// the commands it matches on its own. GET RESPONSE is never matched. A secure-messaging command is unwrapped first (its
// MAC checked and its counter advanced), as the card would.
struct StatusInjection {
    int ins = -1;  // -1: any instruction
    uint32_t skip = 0;
    uint32_t times = 1;
    uint16_t sw = 0x6988;
};

enum class GetResponseMode : uint8_t {
    Off = 0,       // the whole reply at once
    Full61 = 1,    // 61 xx without data; GET RESPONSE returns all of it
    Chunked61 = 2  // 256-byte pieces, each with 61 xx while more remain
};

// Length form of the 87 object in secure-messaging replies.
enum class SmLengthForm : uint8_t { Shortest = 0, Force81 = 1, Force82 = 2 };

enum class ShareKeyMode : uint8_t { Normal = 0, Refuse = 1, WrongConfirmation = 2 };

struct CardFaults {
    std::vector<StatusInjection> injections;
    GetResponseMode getResponse = GetResponseMode::Off;
    bool longReplyTrailer = false;  // 61 00 after 90 00 for replies over 253 data bytes
    SmLengthForm smLengthForm = SmLengthForm::Shortest;
    bool smStatusAndMac = false;  // add 99 02 SW 8E 08 R-MAC after the 87 object
    ShareKeyMode shareKey = ShareKeyMode::Normal;
    bool fixedCardChallenge = false;  // INITIALIZE UPDATE uses `cardChallenge` (known answers)
    uint8_t cardChallenge[8] = {0};
    uint8_t challengeShortBy = 0;  // GET CHALLENGE answers 90 00 with this many bytes fewer than asked
};

}  // namespace zemu
