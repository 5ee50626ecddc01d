// C_Encrypt* and C_Decrypt*: the key check of the cipher mechanisms, then the
// keyed start and the data calls shared by every cryptographic operation.
#include "common/p11/crypto_call.h"
#include "common/p11/p11_bodies.h"

namespace qx {
namespace {

// Encryption replaces a running one and needs no session state; decryption
// is refused in SO sessions and takes a key's always-authenticate flag.
const KeyedStart kEncryptStart{
    AlgKind::Encrypt, OpStart::Encrypt, &AlgFactory::CreateEncAlg, CKA_ENCRYPT, false, kKeyCheckEncrypt, false, true};
// CKA_DECRYPT is the usage flag CheckKey reads from the key; a key with it zero is refused with
// CKR_KEY_FUNCTION_NOT_PERMITTED, and CreateDecAlg is called only after every check passes.
const KeyedStart kDecryptStart{
    AlgKind::Decrypt, OpStart::Decrypt, &AlgFactory::CreateDecAlg, CKA_DECRYPT, false, kKeyCheckDecrypt, true, true};

}  // namespace

CK_RV _C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // Runs the session, token, key-handle, operation-state and key checks before the factory makes
    // the algorithm; a factory failure is folded through ToCkr as an Init error.
    return StartKeyedOperation(hSession, pMechanism, hKey, kEncryptStart);
}

CK_RV _C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG_PTR pulEncryptedDataLen)
{
    // Static, so built once; RunDataCall narrows ulDataLen to 32 bits and, when pEncryptedData is
    // null, writes back the length the algorithm gives and tells FinishDataCall it was a size
    // query.
    static const DataRule rule{AlgKind::Encrypt, AlgEntry::Do, DataCall::Single, false, false, false};
    return RunDataCall(hSession, rule, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV _C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG_PTR pulEncryptedPartLen)
{
    // Needs a multi-part algorithm: one without it answers CKR_GENERAL_ERROR here, where the
    // single-part call still runs.
    static const DataRule rule{AlgKind::Encrypt, AlgEntry::Update, DataCall::CipherUpdate, false, false, false};
    return RunDataCall(hSession, rule, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV _C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    static const DataRule rule{AlgKind::Encrypt, AlgEntry::Final, DataCall::Single, false, false, false};
    // Final takes no input, so RunDataCall skips its input checks for the null and zero passed
    // here.
    return RunDataCall(hSession, rule, nullptr, 0, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV _C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartKeyedOperation(hSession, pMechanism, hKey, kDecryptStart);
}

CK_RV _C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                 CK_ULONG_PTR pulDataLen)
{
    // Two flags set here that _C_Encrypt leaves off add the session-state and always-authenticate
    // checks before the algorithm runs.
    static const DataRule rule{AlgKind::Decrypt, AlgEntry::Do, DataCall::Single, true, true, false};
    return RunDataCall(hSession, rule, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV _C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                       CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    static const DataRule rule{AlgKind::Decrypt, AlgEntry::Update, DataCall::CipherUpdate, false, false, false};
    return RunDataCall(hSession, rule, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV _C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    // Keeps one of those checks on, while _C_DecryptUpdate runs with none.
    static const DataRule rule{AlgKind::Decrypt, AlgEntry::Final, DataCall::Single, false, true, false};
    return RunDataCall(hSession, rule, nullptr, 0, pLastPart, pulLastPartLen);
}

}  // namespace qx
