// Bodies whose layers (key calls) come with
// later work: after the library-state check they answer
// CKR_FUNCTION_NOT_SUPPORTED.
#include "common/p11/p11_bodies.h"
#include "common/p11/p11_frame.h"

namespace qx {
namespace {

// Only the frame's library-state step runs, so before C_Initialize, or once the process's exit
// closed the module, a caller gets that frame code instead of CKR_FUNCTION_NOT_SUPPORTED; no
// argument is read.
CK_RV PendingBody()
{
    // The frame holds the call pass that Env takes and gives it back when it goes out of scope at
    // the return.
    P11Frame frame;
    CK_RV rv = frame.Env();
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

// None of these parameters is read, so a bad session handle or null pointer still gets
// CKR_FUNCTION_NOT_SUPPORTED once the library is initialized.
CK_RV _C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return PendingBody();
}

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return PendingBody();
}

CK_RV _C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return PendingBody();
}

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return PendingBody();
}

CK_RV _C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return PendingBody();
}

}  // namespace qx
