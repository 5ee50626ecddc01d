// CKA_CONTAINER_NAME, computed and never stored: the name of the object's key
// container, or for a certificate outside any container a GUID text made
// from its pairing value.
#pragma once

#include <string>

#include "common/objects/iobj.h"

namespace qx {

class IContainerManager;

// CKR_OK with the name; QXR_NOT_FOUND for an object that has none;
// CKR_GENERAL_ERROR without a container manager or when the container's name
// cannot be read.
CK_RV GetContainerNameOf(IContainerManager* containers, const IObjPtr& object, std::string* name);

// The GUID text of the first 16 bytes (zero-padded when shorter):
// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in upper-case hexadecimal.
std::string GuidText(const ByteVector& bytes);

}  // namespace qx
