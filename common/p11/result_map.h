// The boundary between the module's internal results and the Cryptoki codes an
// application sees: every body that hands on a lower layer's result folds it here.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// A Cryptoki code passes unchanged; an internal result becomes the Cryptoki
// code that names it, or CKR_GENERAL_ERROR when none does.
CK_RV ToCkr(CK_RV rv);

}  // namespace qx
