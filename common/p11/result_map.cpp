// Folding of internal results into Cryptoki codes.
#include "common/p11/result_map.h"

#include "platform/qx_result.h"

namespace qx {
namespace {

CK_RV Name(CK_RV rv)
{
    switch (rv) {
        case QXR_BUFFER_TOO_SMALL:
            return CKR_BUFFER_TOO_SMALL;
        case QXR_NOT_SUPPORTED:
            return CKR_FUNCTION_NOT_SUPPORTED;
        case QXR_EXISTS:
        case QXR_NO_SUCH_INDEX:
        case QXR_NOT_FOUND:
        case QXR_NO_SUCH_CONTAINER:
            return CKR_GENERAL_ERROR;
        // The card's own answers about its files and keys: the token, not the
        // module, failed the request.
        case QXR_DIR_NOT_FOUND:
        case QXR_FILE_NOT_FOUND:
        case QXR_DIR_EXISTS:
        case QXR_FILE_EXISTS:
        case QXR_DIR_NOT_EMPTY:
        case QXR_REF_DATA_UNUSABLE:
        case QXR_CARD_RESET:
            return CKR_DEVICE_ERROR;
        // The fingerprint results are the vendor codes the auxiliary list
        // documents (and C_Login's unmatched finger).
        case QXR_FINGER_TOUCH_AGAIN:
        case QXR_FINGER_LAST_ONE:
        case QXR_FINGER_NO_MATCH:
            return rv;
        default:
            // No other vendor code means anything to an application.
            return rv >= CKR_VENDOR_DEFINED ? CKR_GENERAL_ERROR : rv;
    }
}

CK_RV FoldTokenWrite(CK_RV rv)
{
    switch (rv) {
        case CKR_DATA_INVALID:
        case CKR_DATA_LEN_RANGE:
            return CKR_DEVICE_ERROR;
        default:
            return rv;
    }
}

CK_RV FoldLogin(CK_RV rv)
{
    switch (rv) {
        case CKR_OK:
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LOCKED:
        case QXR_FINGER_NO_MATCH:
        case CKR_DEVICE_ERROR:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
            return rv;
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV FoldData(CK_RV rv)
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
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV FoldInit(CK_RV rv)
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

}  // namespace

CK_RV ToCkr(CK_RV rv, Fold kind)
{
    switch (kind) {
        case Fold::TokenWrite:
            return FoldTokenWrite(Name(rv));
        case Fold::Login:
            return FoldLogin(Name(rv));
        case Fold::Data:
            return FoldData(Name(rv));
        // Not named first: a mechanism without a class is an invalid mechanism
        // here, not an unsupported function.
        case Fold::Init:
            return FoldInit(rv);
        case Fold::Plain:
        case Fold::Verify:
            break;
    }
    return Name(rv);
}

}  // namespace qx
