// Block padding of the padded cipher modes: n bytes of value n, 1 <= n <= block.
#pragma once

#include <cstdint>

#include "common/algs/blocker.h"
#include "platform/cryptoki.h"

namespace qx {

// Appends bs - (size mod bs) bytes of that value (a whole block to an aligned
// queue); 0, or 2 when memory runs out. Block sizes 1 to 255.
CK_RV AddPKCSPadding(Blocker& queue, uint32_t bs);

// Checks and removes the padding of len decrypted bytes: 7 for no data or
// fewer than bs bytes; CKR_ENCRYPTED_DATA_INVALID for every malformed padding,
// decided in constant time; else *outLen = len - n. The data are not moved.
CK_RV StripPKCSPadding(const uint8_t* data, uint32_t len, uint32_t bs, uint32_t* outLen);

}  // namespace qx
