// The module's internal result codes: the one set of names used by every layer
// beside the CK_RV values. They reach an application only through ToCkr
// (common/p11/result_map.h), which folds each into a Cryptoki code.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// Module conditions.
constexpr CK_RV QXR_EXISTS = 0x10001;            // the item exists already
constexpr CK_RV QXR_NO_SUCH_INDEX = 0x10002;     // no entry under that index
constexpr CK_RV QXR_NOT_FOUND = 0x10003;         // the item (an attribute, a file) is absent
constexpr CK_RV QXR_BUFFER_TOO_SMALL = 0x10004;  // output buffer too small; the operation stays usable
constexpr CK_RV QXR_NOT_SUPPORTED = 0x10005;     // not supported or not registered

// The object lacks what a holder's wrap or unwrap template asks for.
constexpr CK_RV QXR_TEMPLATE_MISMATCH = 0x82;
// The card refused the reference data (69 84): a PIN reference not usable, or
// a key file that holds no key yet.
constexpr CK_RV QXR_REF_DATA_UNUSABLE = 0xA5;

// File system and container conditions, in the smart-card style.
constexpr CK_RV QXR_DIR_NOT_FOUND = 0x80100023;
constexpr CK_RV QXR_FILE_NOT_FOUND = 0x80100024;
constexpr CK_RV QXR_DIR_EXISTS = 0x80100025;
constexpr CK_RV QXR_FILE_EXISTS = 0x80100026;
constexpr CK_RV QXR_NO_SUCH_CONTAINER = 0x80100030;
constexpr CK_RV QXR_CARD_RESET = 0x80100068;
constexpr CK_RV QXR_DIR_NOT_EMPTY = 0x80800001;

// Fingerprint conditions.
constexpr CK_RV QXR_FINGER_TOUCH_AGAIN = 0x80464750;  // enrolment step saw no finger
constexpr CK_RV QXR_FINGER_LAST_ONE = 0x80464751;     // the card keeps its last finger
constexpr CK_RV QXR_FINGER_NO_MATCH = 0x80464753;     // no enrolled finger matched

}  // namespace qx
