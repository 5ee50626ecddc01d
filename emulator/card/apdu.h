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
    uint32_t le = 0;    // with hasLe: 0 (Le 00 or 0000) asks for everything
    size_t length = 0;  // bytes of the input that belong to the command
    bool extendedLc = false;
};

enum class ParseStatus { Ok, TooShort, WrongLength };

// Parses by the command's own length fields; bytes after them (reader padding,
// an Le form the card does not read) are ignored.
ParseStatus ParseCommand(const Bytes& raw, CommandApdu* out);

// At most `le` bytes when the command carries a non-zero Le; otherwise everything.
size_t LeBound(const CommandApdu& cmd, size_t natural);

}  // namespace zemu
