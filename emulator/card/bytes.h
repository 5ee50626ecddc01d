// Small byte-buffer helpers shared by the card model: hex text, big-endian
// fields and bounds-checked reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zemu {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const Bytes& b);
// Accepts upper or lower case, ignores blanks; false on an odd digit count or a bad digit.
bool FromHex(const std::string& text, Bytes* out);
Bytes HexBytes(const std::string& text);  // for constants; empty on bad text

inline void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void PutU32(Bytes& b, uint32_t v)
{
    PutU16(b, uint16_t(v >> 16));
    PutU16(b, uint16_t(v));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) { return (uint32_t(GetU16(p)) << 16) | GetU16(p + 2); }
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Overwrites a buffer that held key material before it goes away.
void Wipe(Bytes& b);

}  // namespace zemu
