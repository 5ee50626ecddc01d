// The module's internal result codes, used between layers beside the CK_RV values.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

constexpr CK_RV QX_RV_EXISTS = 0x10001;            // the item exists already
constexpr CK_RV QX_RV_NOT_FOUND = 0x10003;         // the item (an attribute, a file) is absent
constexpr CK_RV QX_RV_BUFFER_TOO_SMALL = 0x10004;  // output buffer too small; the operation stays usable
constexpr CK_RV QX_RV_NOT_SUPPORTED = 0x10005;     // not supported or not registered

}  // namespace qx
