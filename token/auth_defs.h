// The PIN reference helpers shared by the PIN, fingerprint and authentication code of the token.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"
#include "platform/qx_result.h"

namespace qx {

// The card's PIN key identifier of a reference (its low byte).
inline uint8_t PinKeyId(uint32_t reference) { return uint8_t(reference & 0xFF); }

// The token-information file.
constexpr const char* kTokenInfoDir = "tkinfdir";
constexpr const char* kTokenInfoFile = "tokeninfo";
constexpr uint32_t kTokenInfoSize = 48;
constexpr uint16_t kFidPinTries = 0x9F00;

}  // namespace qx
