// Command APDU parsing as the card sees it: short and extended Lc, the host's
// one- or three-byte Le (also after a short Lc), and trailing reader padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/card/bytes.h"

namespace zemu {

struct CommandApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint32_t le = 0;     // 1-byte 00 reads as 256, two-byte 0000 as 65536
    size_t length = 0;   // bytes of the input that belong to the command
    bool extendedLc = false;
};

enum class ParseStatus { Ok, TooShort, WrongLength };

// Parses by the command's own length fields; bytes after them (reader padding,
// an Le form the card does not read) are ignored.
ParseStatus ParseCommand(const Bytes& raw, CommandApdu* out);

// At most `le` bytes when the command carries Le; otherwise everything.
size_t LeBound(const CommandApdu& cmd, size_t natural);

} // namespace zemu
