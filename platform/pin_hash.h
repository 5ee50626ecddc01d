// The PIN hash that stands for a PIN on the host: SHA-1 of the PIN followed by
// its length as 4 bytes big-endian (24 bytes, used as a 3-key 3DES key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

constexpr size_t kPinHashLength = 24;

// Empty for a null PIN (callers must refuse an empty hash before using it as
// a key); 24 bytes otherwise, also for length 0.
std::vector<uint8_t> GetPinHash(const uint8_t* pin, size_t length);
// The value in big-endian byte order.
uint32_t H2BE(uint32_t value);

}  // namespace qx
