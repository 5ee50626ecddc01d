// Which attribute types the Cryptoki standard (version 2.40, the one this
// module implements) defines, whatever object class they belong to.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// True for a type the standard names; false for a vendor-defined type (this
// module's own among them) and for a number the standard leaves unassigned.
bool IsStandardAttributeType(CK_ATTRIBUTE_TYPE type);

}  // namespace qx
