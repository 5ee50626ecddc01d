// The token as the object store sees it: the card's files (the store removes
// key files itself) and whether anybody is logged in.
#pragma once

#include "token/iauth_manager.h"
#include "token/icard_files.h"

namespace qx {

class IStoreCard : public virtual ICardFiles {
public:
    // Created on first use and owned by the token; null when it cannot be
    // made yet.
    virtual IAuthManager* GetAuthManager() = 0;
};

}  // namespace qx
