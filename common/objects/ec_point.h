// CKA_EC_POINT forms: objects store the bare coordinates X||Y, while callers
// and token files written elsewhere may hold the DER OCTET STRING around the
// uncompressed point or the uncompressed point itself. Every reader goes
// through ParseEcPoint, so all three forms mean the same key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/objects/iobj.h"

namespace qx {

// Accepts, for a coordinate of k bytes (k a multiple of 4, as for P-192 and
// P-256):
//   04 (2k+1) 04 X Y   the DER OCTET STRING, 2k+3 bytes, short-form length
//   04 X Y             the uncompressed point, 2k+1 bytes
//   X Y                the bare coordinates, 2k bytes
// and writes X||Y to *xy. Compressed points, long-form lengths, a length
// byte that disagrees with the value and empty values are refused (false,
// *xy untouched).
bool ParseEcPoint(const uint8_t* value, size_t length, ByteVector* xy);

// The DER OCTET STRING form of bare coordinates: 04 (n+1) 04 X Y. Empty when
// the coordinates do not fit a short-form length.
ByteVector EcPointToDer(const ByteVector& xy);

}  // namespace qx
