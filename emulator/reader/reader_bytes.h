// Byte helpers of the virtual reader, daemon and control tool: little-endian fields, hex text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/card/card_model.h"

namespace zemu {

inline uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

std::string HexString(const uint8_t* p, size_t n);
inline std::string HexString(const Bytes& b) { return HexString(b.data(), b.size()); }

// Accepts hex digits with optional blanks or colons; false on any other
// character or an odd digit count.
bool ParseHexBytes(const std::string& text, Bytes& out);

}  // namespace zemu
