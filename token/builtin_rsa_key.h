// The module's built-in RSA key pairs, kept in one place: the key of the
// card digest service's file A000. It only makes the card accept the hash
// environment; nothing is signed with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct BuiltInRsaKey {
    const uint8_t* modulus;
    const uint8_t* privateExponent;
    size_t length;  // of each, in bytes
};

extern const BuiltInRsaKey kBuiltInRsa1024;
extern const BuiltInRsaKey kBuiltInRsa2048;
// Public exponent of both pairs.
constexpr uint8_t kBuiltInRsaPublicExponent[4] = {0x00, 0x01, 0x00, 0x01};

}  // namespace qx
