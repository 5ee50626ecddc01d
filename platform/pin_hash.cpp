// The PIN hash: SHA-1 of the PIN, then its length big-endian.
#include "platform/pin_hash.h"

#include <mbedtls/sha1.h>

namespace qx {

uint32_t H2BE(uint32_t value) { return __builtin_bswap32(value); }

std::vector<uint8_t> GetPinHash(const uint8_t* pin, size_t length)
{
    if (pin == nullptr) return {};
    std::vector<uint8_t> hash(kPinHashLength, 0);
    if (mbedtls_sha1_ret(pin, length, hash.data()) != 0) return {};
    uint32_t big = H2BE(static_cast<uint32_t>(length));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&big);
    hash[20] = bytes[0];
    hash[21] = bytes[1];
    hash[22] = bytes[2];
    hash[23] = bytes[3];
    return hash;
}

}  // namespace qx
