// Folding of internal results into Cryptoki codes.
#include "common/p11/result_map.h"

#include "platform/qx_result.h"

namespace qx {

CK_RV ToCkr(CK_RV rv)
{
    switch (rv) {
    case QXR_BUFFER_TOO_SMALL:
        return CKR_BUFFER_TOO_SMALL;
    case QXR_NOT_SUPPORTED:
        return CKR_FUNCTION_NOT_SUPPORTED;
    case QXR_EXISTS:
    case QXR_NO_SUCH_INDEX:
    case QXR_NOT_FOUND:
    case QXR_DIR_NOT_FOUND:
    case QXR_FILE_NOT_FOUND:
    case QXR_DIR_EXISTS:
    case QXR_FILE_EXISTS:
    case QXR_NO_SUCH_CONTAINER:
    case QXR_DIR_NOT_EMPTY:
        return CKR_GENERAL_ERROR;
    case QXR_CARD_RESET:
        return CKR_DEVICE_ERROR;
    // The fingerprint results are the vendor codes the auxiliary list documents;
    // QXR_TEMPLATE_MISMATCH and QXR_REF_DATA_UNUSABLE lie in the Cryptoki range.
    default:
        return rv;
    }
}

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
    case QXR_BUFFER_TOO_SMALL:
        return CKR_BUFFER_TOO_SMALL;
    case QXR_NOT_SUPPORTED:
        return CKR_FUNCTION_NOT_SUPPORTED;
    default:
        return CKR_GENERAL_ERROR;
    }
}

CK_RV FoldVerifyResult(CK_RV rv)
{
    return ToCkr(rv);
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
    case QXR_NOT_SUPPORTED:
        return CKR_MECHANISM_INVALID;
    default:
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace qx
