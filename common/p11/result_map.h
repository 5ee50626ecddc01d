// The boundary between the module's internal results and the Cryptoki codes an
// application sees: every body that hands on a lower layer's result folds it here.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// A Cryptoki code passes unchanged; an internal result becomes the Cryptoki
// code that names it, or CKR_GENERAL_ERROR when none does.
CK_RV ToCkr(CK_RV rv);

// Data calls (Do, Update, Final) of encrypt, decrypt, digest, sign and
// sign-recover: the codes an application can act on pass; a short buffer is
// CKR_BUFFER_TOO_SMALL, a call the mechanism does not offer
// CKR_FUNCTION_NOT_SUPPORTED, the rest CKR_GENERAL_ERROR.
CK_RV FoldDataResult(CK_RV rv);
// Verify and verify-recover data calls: the algorithm's verdict passes (any
// Cryptoki code); a short buffer is CKR_BUFFER_TOO_SMALL, other internal
// results as ToCkr names them.
CK_RV FoldVerifyResult(CK_RV rv);
// Init calls: the codes that make a caller choose another mechanism or key
// pass; a mechanism without a class is CKR_MECHANISM_INVALID; the rest
// CKR_GENERAL_ERROR.
CK_RV FoldInitResult(CK_RV rv);

}  // namespace qx
