// EC private key values: the curves the token makes keys for and the test that
// a CKA_VALUE is a private key of its curve, shared by token and session keys.
#pragma once

#include "common/objects/iobj.h"

namespace qx {

// The value as a scalar at its curve's size (leading zeros dropped or added),
// or empty when it is no private key of the curve: zero, not below the
// curve's order, longer than the curve's size, or a curve the token does not
// know. params is the key's CKA_EC_PARAMS; none means P-256, the token's own
// size.
ByteVector EcPrivateScalar(const ByteVector& params, const ByteVector& value);

}  // namespace qx
