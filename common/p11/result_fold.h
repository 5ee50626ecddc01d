// How the session calls hand on the algorithm layer's results: which codes an
// application sees from the data and Init calls of an operation.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// Data calls (Do, Update, Final) of encrypt, decrypt, digest, sign and
// sign-recover: the codes an application can act on pass; a short buffer is
// CKR_BUFFER_TOO_SMALL, a call the mechanism does not offer
// CKR_FUNCTION_NOT_SUPPORTED, the rest CKR_GENERAL_ERROR.
CK_RV FoldDataResult(CK_RV rv);
// Verify and verify-recover data calls: the algorithm's verdict passes; a
// short buffer is CKR_BUFFER_TOO_SMALL.
CK_RV FoldVerifyResult(CK_RV rv);
// Init calls: the codes that make a caller choose another mechanism or key
// pass; a mechanism without a class is CKR_MECHANISM_INVALID; the rest
// CKR_GENERAL_ERROR.
CK_RV FoldInitResult(CK_RV rv);

}  // namespace qx
