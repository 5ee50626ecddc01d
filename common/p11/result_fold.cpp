// The folding of the algorithm layer's results for the session calls.
#include "common/p11/result_fold.h"

#include "common/objects/qx_rv.h"

namespace qx {

// The listed Cryptoki codes pass unchanged, and the two layer codes are renamed. For example,
// QX_RV_BUFFER_TOO_SMALL becomes CKR_BUFFER_TOO_SMALL, while CKR_PIN_INCORRECT falls to the
// default and becomes CKR_GENERAL_ERROR.
CK_RV FoldDataResult(CK_RV rv)
{
    switch (rv) {
    case CKR_OK:
    case CKR_DATA_INVALID:
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_ARGUMENTS_BAD:
    case CKR_DEVICE_ERROR:
    case CKR_BUFFER_TOO_SMALL:
    case CKR_FUNCTION_NOT_SUPPORTED:
        return rv;
    case QX_RV_BUFFER_TOO_SMALL:
        return CKR_BUFFER_TOO_SMALL;
    case QX_RV_NOT_SUPPORTED:
        return CKR_FUNCTION_NOT_SUPPORTED;
    default:
        return CKR_GENERAL_ERROR;
    }
}

CK_RV FoldVerifyResult(CK_RV rv)
{
    // Every code except the layer's short-buffer code passes unchanged, including a failed
    // signature check.
    return rv == QX_RV_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : rv;
}

CK_RV FoldInitResult(CK_RV rv)
{
    switch (rv) {
    case CKR_OK:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_SIZE_RANGE:
    case CKR_ARGUMENTS_BAD:
        return rv;
    // Here an unsupported class means the mechanism is invalid, unlike FoldDataResult, which makes
    // it CKR_FUNCTION_NOT_SUPPORTED.
    case QX_RV_NOT_SUPPORTED:
        return CKR_MECHANISM_INVALID;
    default:
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace qx
