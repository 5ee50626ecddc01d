// The exported Cryptoki entry points: thin wrappers that turn any escaping
// exception into CKR_GENERAL_ERROR, the fixed-result functions, and the
// static function list in the standard's order.
#include "common/p11/p11_bodies.h"
#include "common/p11/p11_export.h"

// Each exported Cryptoki name passes its arguments, unchanged and in the same order, to the qx
// function with the same name plus a leading underscore, and returns that function's result. The
// try block keeps a C++ exception from crossing into a C caller. Any throw therefore comes back as
// CKR_GENERAL_ERROR, including std::bad_alloc, which is reported that way rather than as
// CKR_HOST_MEMORY. The fixed-result functions check nothing, so they return the same code whether
// or not C_Initialize has run and whether or not a handle is valid. C_GetFunctionList fills one
// library-wide table with these same wrappers, so calls made through the table and calls made by
// name take the same path.
QX_ENTRY CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // pInitArgs goes through as the raw pointer, so the body alone decides what a null pointer or
    // a pointer to locking callbacks means.
    try {
        return qx::_C_Initialize(pInitArgs);
    } catch (...) {
        // The wrapper neither logs nor undoes anything, so whatever the body changed before
        // throwing stays changed.
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    // The reserved pointer is forwarded without being checked, so the body decides whether a
    // non-null value is refused.
    try {
        return qx::_C_Finalize(pReserved);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    try {
        return qx::_C_GetInfo(pInfo);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// pulCount and a possibly null pSlotList go through untouched, so any size query is answered by
// the body alone.
QX_ENTRY CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    try {
        return qx::_C_GetSlotList(tokenPresent, pSlotList, pulCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    try {
        return qx::_C_GetSlotInfo(slotID, pInfo);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Slot IDs are not range-checked here, so an unknown slotID is rejected, if at all, by the body.
QX_ENTRY CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    try {
        return qx::_C_GetTokenInfo(slotID, pInfo);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    try {
        return qx::_C_GetMechanismList(slotID, pMechanismList, pulCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    try {
        return qx::_C_GetMechanismInfo(slotID, type, pInfo);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// pLabel comes with no length argument because the standard fixes the label at 32 blank-padded
// bytes, and the pointer is forwarded as given.
QX_ENTRY CK_RV C_InitToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen, CK_BYTE_PTR pLabel)
{
    try {
        return qx::_C_InitToken(slotID, pPin, ulPinLen, pLabel);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    try {
        return qx::_C_InitPIN(hSession, pPin, ulPinLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The old and new PINs each keep their own length and reach the body in the same order as here.
QX_ENTRY CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen, CK_BYTE_PTR pNewPin,
                        CK_ULONG ulNewLen)
{
    try {
        return qx::_C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The wrapper never calls Notify or dereferences pApplication; it only hands both to the body.
QX_ENTRY CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                             CK_SESSION_HANDLE_PTR phSession)
{
    try {
        return qx::_C_OpenSession(slotID, flags, pApplication, Notify, phSession);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    try {
        return qx::_C_CloseSession(hSession);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    try {
        return qx::_C_CloseAllSessions(slotID);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    try {
        return qx::_C_GetSessionInfo(hSession, pInfo);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The call returns before it looks at the session handle, so even an invalid handle or an
// uninitialised library gets CKR_FUNCTION_NOT_SUPPORTED here.
QX_ENTRY CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                   CK_ULONG_PTR pulOperationStateLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The state buffer and both key handles are ignored, because there is no exported state that this
// call could restore.
QX_ENTRY CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                   CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                   CK_OBJECT_HANDLE hAuthenticationKey)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// userType is passed as the raw CK_USER_TYPE, so telling security officer, user and
// context-specific log-ins apart happens in the body.
QX_ENTRY CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    try {
        return qx::_C_Login(hSession, userType, pPin, ulPinLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    try {
        return qx::_C_Logout(hSession);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phObject)
{
    try {
        return qx::_C_CreateObject(hSession, pTemplate, ulCount, phObject);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// phNewObject is never written, so a caller must not read it after this call.
QX_ENTRY CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    try {
        return qx::_C_DestroyObject(hSession, hObject);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// pulSize is left unwritten, just as phNewObject is in C_CopyObject.
QX_ENTRY CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount)
{
    // The template array is forwarded by pointer. Values the body wrote into the caller's buffers
    // before a throw stay there, even though the caller gets CKR_GENERAL_ERROR.
    try {
        return qx::_C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount)
{
    try {
        return qx::_C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    try {
        return qx::_C_FindObjectsInit(hSession, pTemplate, ulCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// ulMaxObjectCount and pulObjectCount go to the body untouched, so the wrapper never clips or
// checks the batch size.
QX_ENTRY CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                             CK_ULONG_PTR pulObjectCount)
{
    try {
        return qx::_C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    try {
        return qx::_C_FindObjectsFinal(hSession);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // A null pMechanism is left for the body to refuse. _C_DigestInit and _C_DeriveKey refuse it
    // with CKR_ARGUMENTS_BAD before they open a frame.
    try {
        return qx::_C_EncryptInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                         CK_ULONG_PTR pulEncryptedDataLen)
{
    try {
        return qx::_C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    try {
        return qx::_C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                              CK_ULONG_PTR pulLastEncryptedPartLen)
{
    try {
        return qx::_C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    try {
        return qx::_C_DecryptInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                         CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    try {
        return qx::_C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                               CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    try {
        return qx::_C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    try {
        return qx::_C_DecryptFinal(hSession, pLastPart, pulLastPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// _C_DigestInit asks for a user log-in only for CKM_SHA_1 and CKM_SHA256. For example, a
// CKM_SHA256 init with no user logged in returns CKR_USER_NOT_LOGGED_IN, and that code passes
// through here unchanged.
QX_ENTRY CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    try {
        return qx::_C_DigestInit(hSession, pMechanism);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                        CK_ULONG_PTR pulDigestLen)
{
    try {
        // _C_Digest hands both buffers to RunDataCall under a single-part Do rule, so length
        // queries and the end of the operation are handled there.
        return qx::_C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    try {
        // _C_DigestUpdate gives RunDataCall null output pointers because the update entry takes
        // input only.
        return qx::_C_DigestUpdate(hSession, pPart, ulPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The key handle is never looked up, so a key's value cannot be folded into a digest. Only data
// passed through C_Digest or C_DigestUpdate is digested.
QX_ENTRY CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) { return CKR_FUNCTION_NOT_SUPPORTED; }

QX_ENTRY CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    try {
        // _C_DigestFinal passes no input (null pointer, length 0) and only the caller's output
        // buffer and length.
        return qx::_C_DigestFinal(hSession, pDigest, pulDigestLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    try {
        return qx::_C_SignInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen)
{
    try {
        return qx::_C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    try {
        return qx::_C_SignUpdate(hSession, pPart, ulPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    try {
        return qx::_C_SignFinal(hSession, pSignature, pulSignatureLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    try {
        return qx::_C_SignRecoverInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen)
{
    try {
        return qx::_C_SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    try {
        return qx::_C_VerifyInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// The signature length arrives by value, unlike the output length of C_Sign, and goes to the body
// as its last argument.
QX_ENTRY CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG ulSignatureLen)
{
    try {
        return qx::_C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    try {
        return qx::_C_VerifyUpdate(hSession, pPart, ulPartLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    try {
        // As in C_Verify, the signature and its length are passed in by value and nothing is
        // written back to the caller.
        return qx::_C_VerifyFinal(hSession, pSignature, ulSignatureLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    try {
        return qx::_C_VerifyRecoverInit(hSession, pMechanism, hKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                               CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    try {
        return qx::_C_VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Each of the four dual-function updates returns this code. A caller has to run the two operations
// one after the other, for example C_DigestUpdate and then C_EncryptUpdate on the same part.
QX_ENTRY CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                   CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    try {
        return qx::_C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Both templates, both counts and both output handles go to the body in a single call. If the body
// throws part way through, the wrapper removes nothing that was already created.
QX_ENTRY CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                 CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                 CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    try {
        return qx::_C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                      pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                         CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    try {
        return qx::_C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

QX_ENTRY CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    try {
        return qx::_C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                                ulAttributeCount, phKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Worked example: a null pMechanism makes _C_DeriveKey return CKR_ARGUMENTS_BAD before any session
// lookup. A template whose class is not CKO_SECRET_KEY returns CKR_TEMPLATE_INCONSISTENT later.
// Both codes reach the caller unchanged.
QX_ENTRY CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    try {
        return qx::_C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Seeding is declined with the standard's specific code rather than CKR_FUNCTION_NOT_SUPPORTED,
// and the seed bytes are never read.
QX_ENTRY CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

QX_ENTRY CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    try {
        // pRandomData and ulRandomLen are forwarded as given, so a zero length or a null buffer is
        // the body's case to handle.
        return qx::_C_GenerateRandom(hSession, pRandomData, ulRandomLen);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Like the other fixed-result functions, this returns before it looks at the handle.
QX_ENTRY CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) { return CKR_FUNCTION_NOT_SUPPORTED; }

QX_ENTRY CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) { return CKR_FUNCTION_NOT_SUPPORTED; }

QX_ENTRY CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    try {
        // flags and pReserved are forwarded as given, so whether CKF_DONT_BLOCK is honoured, and
        // whether the call blocks, is decided in the body.
        return qx::_C_WaitForSlotEvent(flags, pSlot, pReserved);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

namespace {

// A single table with internal linkage. Static storage starts every pointer as null, and only
// C_GetFunctionList fills it, so the table is complete only after the first successful call.
CK_FUNCTION_LIST ck_function_list;

}  // namespace

QX_ENTRY CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // A null destination is refused before the table is touched, so the table stays exactly as it
    // was.
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    CK_FUNCTION_LIST* list = &ck_function_list;
    // The table reports Cryptoki version 2.40 as the interface version of this list.
    list->version.major = 2;
    list->version.minor = 40;
    // Each field takes the exported wrapper, not the qx body, so calls made through the table also
    // turn exceptions into CKR_GENERAL_ERROR.
    list->C_Initialize = C_Initialize;
    list->C_Finalize = C_Finalize;
    list->C_GetInfo = C_GetInfo;
    // The list includes itself, so a caller that already holds the table can fetch it again
    // through the table.
    list->C_GetFunctionList = C_GetFunctionList;
    list->C_GetSlotList = C_GetSlotList;
    list->C_GetSlotInfo = C_GetSlotInfo;
    list->C_GetTokenInfo = C_GetTokenInfo;
    list->C_GetMechanismList = C_GetMechanismList;
    list->C_GetMechanismInfo = C_GetMechanismInfo;
    list->C_InitToken = C_InitToken;
    list->C_InitPIN = C_InitPIN;
    list->C_SetPIN = C_SetPIN;
    list->C_OpenSession = C_OpenSession;
    list->C_CloseSession = C_CloseSession;
    list->C_CloseAllSessions = C_CloseAllSessions;
    list->C_GetSessionInfo = C_GetSessionInfo;
    // The two operation-state functions are listed like the others. A caller learns they are
    // unsupported only from their return code.
    list->C_GetOperationState = C_GetOperationState;
    list->C_SetOperationState = C_SetOperationState;
    list->C_Login = C_Login;
    list->C_Logout = C_Logout;
    list->C_CreateObject = C_CreateObject;
    // C_CopyObject and C_GetObjectSize take their places in the table even though they return a
    // fixed code.
    list->C_CopyObject = C_CopyObject;
    list->C_DestroyObject = C_DestroyObject;
    list->C_GetObjectSize = C_GetObjectSize;
    list->C_GetAttributeValue = C_GetAttributeValue;
    list->C_SetAttributeValue = C_SetAttributeValue;
    list->C_FindObjectsInit = C_FindObjectsInit;
    list->C_FindObjects = C_FindObjects;
    list->C_FindObjectsFinal = C_FindObjectsFinal;
    list->C_EncryptInit = C_EncryptInit;
    list->C_Encrypt = C_Encrypt;
    list->C_EncryptUpdate = C_EncryptUpdate;
    list->C_EncryptFinal = C_EncryptFinal;
    list->C_DecryptInit = C_DecryptInit;
    list->C_Decrypt = C_Decrypt;
    list->C_DecryptUpdate = C_DecryptUpdate;
    list->C_DecryptFinal = C_DecryptFinal;
    list->C_DigestInit = C_DigestInit;
    list->C_Digest = C_Digest;
    list->C_DigestUpdate = C_DigestUpdate;
    // C_DigestKey sits between C_DigestUpdate and C_DigestFinal, where the standard's structure
    // expects it.
    list->C_DigestKey = C_DigestKey;
    list->C_DigestFinal = C_DigestFinal;
    list->C_SignInit = C_SignInit;
    list->C_Sign = C_Sign;
    list->C_SignUpdate = C_SignUpdate;
    list->C_SignFinal = C_SignFinal;
    list->C_SignRecoverInit = C_SignRecoverInit;
    list->C_SignRecover = C_SignRecover;
    list->C_VerifyInit = C_VerifyInit;
    list->C_Verify = C_Verify;
    list->C_VerifyUpdate = C_VerifyUpdate;
    list->C_VerifyFinal = C_VerifyFinal;
    list->C_VerifyRecoverInit = C_VerifyRecoverInit;
    list->C_VerifyRecover = C_VerifyRecover;
    // The four dual-function entries point at the fixed-result functions above.
    list->C_DigestEncryptUpdate = C_DigestEncryptUpdate;
    list->C_DecryptDigestUpdate = C_DecryptDigestUpdate;
    list->C_SignEncryptUpdate = C_SignEncryptUpdate;
    list->C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
    list->C_GenerateKey = C_GenerateKey;
    list->C_GenerateKeyPair = C_GenerateKeyPair;
    list->C_WrapKey = C_WrapKey;
    list->C_UnwrapKey = C_UnwrapKey;
    list->C_DeriveKey = C_DeriveKey;
    // This field points at the function that always returns CKR_RANDOM_SEED_NOT_SUPPORTED, not
    // CKR_FUNCTION_NOT_SUPPORTED.
    list->C_SeedRandom = C_SeedRandom;
    list->C_GenerateRandom = C_GenerateRandom;
    list->C_GetFunctionStatus = C_GetFunctionStatus;
    list->C_CancelFunction = C_CancelFunction;
    // C_WaitForSlotEvent is the last field of the version-2 list and is assigned like the others.
    list->C_WaitForSlotEvent = C_WaitForSlotEvent;
    *ppFunctionList = list;
    // Every call hands out the same address and rewrites each field with the same value, so
    // pointers that callers got from earlier calls keep seeing a complete table.
    return CKR_OK;
}
