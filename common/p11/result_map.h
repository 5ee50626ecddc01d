// The boundary between the module's internal results and the Cryptoki codes an
// application sees: every body that hands on a lower layer's result folds it here.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

// What kind of call hands the result on; each kind lets through the codes its
// callers can act on.
enum class Fold {
    // Any call: a Cryptoki code passes; an internal result becomes the Cryptoki
    // code that names it, or CKR_GENERAL_ERROR when none does. A refusal of
    // the token's file system is a device error.
    Plain,
    // Calls that write the token (objects, keys, PINs): a card that refuses
    // the write is a device error, whatever its status word said about the
    // data (length or content).
    TokenWrite,
    // Log-in: a refused PIN or finger and a token that stopped answering
    // pass; the rest is CKR_GENERAL_ERROR.
    Login,
    // Data calls (Do, Update, Final) of encrypt, decrypt, digest, sign and
    // sign-recover: the codes an application can act on pass; a short buffer
    // is CKR_BUFFER_TOO_SMALL, a call the mechanism does not offer
    // CKR_FUNCTION_NOT_SUPPORTED, the rest CKR_GENERAL_ERROR.
    Data,
    // Verify and verify-recover data calls: the algorithm's verdict passes;
    // internal results as for Plain.
    Verify,
    // Init calls: the codes that make a caller choose another mechanism or
    // key pass; a mechanism without a class is CKR_MECHANISM_INVALID; the
    // rest CKR_GENERAL_ERROR.
    Init,
};

CK_RV ToCkr(CK_RV rv, Fold kind = Fold::Plain);

}  // namespace qx
