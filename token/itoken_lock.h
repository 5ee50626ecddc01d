// The token lock, the one part of the token every layer that reaches the card
// takes first (the lock order is in token/token_zarq.h).
#pragma once

#include "platform/cryptoki.h"

namespace qx {

class ITokenLock {
public:
    virtual ~ITokenLock() = default;
    // Token mutex then device lock; recursive for the owning thread.
    virtual CK_RV Lock() = 0;
    virtual CK_RV Unlock() = 0;
};

}  // namespace qx
