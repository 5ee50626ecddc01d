// The session manager singleton. The session table, handles and log-in calls
// come with the session layer; the slot frame already reaches it through
// QXEnv.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

class CP11SessionManager {
public:
    CK_RV Initialize() { return CKR_OK; }
};

}  // namespace qx
