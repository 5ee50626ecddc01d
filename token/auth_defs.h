// Vendor results of the fingerprint commands and the PIN reference helpers
// shared by the PIN, fingerprint and authentication code of the token.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

constexpr CK_RV QXR_FINGER_TOUCH_AGAIN = 0x80464750;  // enrolment step saw no finger
constexpr CK_RV QXR_FINGER_LAST_ONE = 0x80464751;     // the card keeps its last finger
constexpr CK_RV QXR_FINGER_NO_MATCH = 0x80464753;     // no enrolled finger matched

// The card's PIN key identifier of a reference (its low byte).
inline uint8_t PinKeyId(uint32_t reference) { return uint8_t(reference & 0xFF); }

// The token-information file.
constexpr const char* kTokenInfoDir = "tkinfdir";
constexpr const char* kTokenInfoFile = "tokeninfo";
constexpr uint32_t kTokenInfoSize = 48;
constexpr uint16_t kFidPinTries = 0x9F00;

}  // namespace qx
