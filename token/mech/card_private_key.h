// The key every card private-key class starts from.
#pragma once

#include "common/objects/iobj.h"

namespace qx {

// A private token key of that key type; anything else is CKR_GENERAL_ERROR, a
// missing attribute the object's own code.
CK_RV CheckCardPrivateKey(const IObjPtr& key, unsigned int keyType);

}  // namespace qx
