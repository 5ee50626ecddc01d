// C_Sign*, C_SignRecover*, C_Verify* and C_VerifyRecover*: the keyed start
// and the data calls of the signing and verifying operations.
#include "common/p11/crypto_call.h"
#include "common/p11/p11_bodies.h"

namespace qx {
namespace {

// Signing with recovery uses the signing classes: PKCS#1 v1.5 signing gives
// the recoverable signature.
const KeyedStart kSignStart{AlgKind::Sign, OpStart::Sign, &AlgFactory::CreateSignAlg, CKA_SIGN, true, 0, true, true};
// Built with the same factory as kSignStart; it differs only in the key attribute it carries
// (CKA_SIGN_RECOVER) and in the first and third flags, which are false here and true there.
const KeyedStart kSignRecoverStart{
    AlgKind::SignRecover, OpStart::SignRecover, &AlgFactory::CreateSignAlg, CKA_SIGN_RECOVER, false, 0, false, true};
// Verification uses public material: no session state or log-in is asked.
const KeyedStart kVerifyStart{
    AlgKind::Verify, OpStart::Verify, &AlgFactory::CreateVerifyAlg, CKA_VERIFY, true, 0, false, false};
// Has its own factory, CreateVerifyRecoveryAlg. Every flag is false, while kVerifyStart sets only
// its first flag.
const KeyedStart kVerifyRecoverStart{AlgKind::VerifyRecover,
                                     OpStart::VerifyRecover,
                                     &AlgFactory::CreateVerifyRecoveryAlg,
                                     CKA_VERIFY_RECOVER,
                                     false,
                                     0,
                                     false,
                                     false};

}  // namespace

CK_RV _C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // Everything specific to signing lives in kSignStart; the other three Init calls differ only
    // in the KeyedStart they pass.
    return StartKeyedOperation(hSession, pMechanism, hKey, kSignStart);
}

CK_RV _C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
              CK_ULONG_PTR pulSignatureLen)
{
    // A function-local static: it is built at the first call and then shared by every later call.
    // Besides its kind, it differs from the C_SignRecover rule only in its first flag.
    static const DataRule rule{AlgKind::Sign, AlgEntry::Do, DataCall::Single, true, true, false};
    // The output pointer and its length pointer go on unchanged, so RunDataCall alone decides what
    // a null pSignature or a short buffer gives.
    return RunDataCall(hSession, rule, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV _C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    static const DataRule rule{AlgKind::Sign, AlgEntry::UpdateNoOutput, DataCall::Update, false, false, false};
    // An update yields no output, so both output pointers are null; this matches
    // AlgEntry::UpdateNoOutput.
    return RunDataCall(hSession, rule, pPart, ulPartLen, nullptr, nullptr);
}

CK_RV _C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    static const DataRule rule{AlgKind::Sign, AlgEntry::Final, DataCall::Single, false, true, false};
    // Final takes no data: a null pointer with length 0, and only the signature comes out.
    return RunDataCall(hSession, rule, nullptr, 0, pSignature, pulSignatureLen);
}

CK_RV _C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartKeyedOperation(hSession, pMechanism, hKey, kSignRecoverStart);
}

CK_RV _C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen)
{
    // This file defines only the single-step call for signing with recovery; there is no update or
    // final for it.
    static const DataRule rule{AlgKind::SignRecover, AlgEntry::Do, DataCall::Single, false, true, false};
    return RunDataCall(hSession, rule, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV _C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartKeyedOperation(hSession, pMechanism, hKey, kVerifyStart);
}

CK_RV _C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG ulSignatureLen)
{
    // All four verify rules set the last flag, and all four sign rules clear it.
    static const DataRule rule{AlgKind::Verify, AlgEntry::VerifyDo, DataCall::VerifyEnd, false, false, true};
    // RunDataCall takes a length pointer while C_Verify gets the length by value. The local copy
    // supplies that pointer, so anything written through it never reaches the caller.
    CK_ULONG signatureLen = ulSignatureLen;
    return RunDataCall(hSession, rule, pData, ulDataLen, pSignature, &signatureLen);
}

CK_RV _C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    static const DataRule rule{AlgKind::Verify, AlgEntry::UpdateNoOutput, DataCall::Update, false, false, true};
    return RunDataCall(hSession, rule, pPart, ulPartLen, nullptr, nullptr);
}

CK_RV _C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    static const DataRule rule{AlgKind::Verify, AlgEntry::VerifyFinal, DataCall::VerifyEnd, false, false, true};
    // The signature length is copied for the same reason as in _C_Verify.
    CK_ULONG signatureLen = ulSignatureLen;
    return RunDataCall(hSession, rule, nullptr, 0, pSignature, &signatureLen);
}

CK_RV _C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartKeyedOperation(hSession, pMechanism, hKey, kVerifyRecoverStart);
}

CK_RV _C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                       CK_ULONG_PTR pulDataLen)
{
    static const DataRule rule{AlgKind::VerifyRecover, AlgEntry::Do, DataCall::Single, false, false, true};
    // The roles are swapped: the signature is the input, in the data place, and the recovered data
    // is written to pData and *pulDataLen.
    return RunDataCall(hSession, rule, pSignature, ulSignatureLen, pData, pulDataLen);
}

}  // namespace qx
