// C_Digest*: the digest start, with the user log-in the SHA-1 and SHA-256
// digests ask for, and the data calls shared by every cryptographic operation.
#include "common/p11/crypto_call.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/p11_frame.h"
#include "common/p11/result_map.h"

namespace qx {
namespace {

// The digests that callers have long met only after a user log-in.
bool NeedsUser(CK_MECHANISM_TYPE mechanism) { return mechanism == CKM_SHA_1 || mechanism == CKM_SHA256; }

}  // namespace

CK_RV _C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv;
    // The card may compute the digest: only the token the session was opened on.
    if ((rv = f.Env()) != CKR_OK || (rv = f.Session(hSession)) != CKR_OK ||
        (rv = f.SlotFrame(P11Frame::kFrameToken)) != CKR_OK)
        return rv;
    if ((rv = CheckOperationStart(f.session->Ops(), OpStart::Digest)) != CKR_OK) return rv;
    if (NeedsUser(pMechanism->mechanism)) {
        IAuthManager* auth = f.slot->GetAuthManager();
        if (auth == nullptr) return CKR_GENERAL_ERROR;
        if (!CP11SessionManager::IsUSER(auth)) return CKR_USER_NOT_LOGGED_IN;
    }
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    BeginOperationStart(*f.session, AlgKind::Digest);
    std::unique_ptr<AlgMultiPart> alg;
    if ((rv = factory->CreateDigestAlg(pMechanism, &alg)) != CKR_OK) return ToCkr(rv, Fold::Init);
    f.session->SetAlg(AlgKind::Digest, std::move(alg));
    CompleteOperationStart(*f.session, AlgKind::Digest, nullptr);
    return CKR_OK;
}

CK_RV _C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                CK_ULONG_PTR pulDigestLen)
{
    static const DataRule rule{AlgKind::Digest, AlgEntry::Do, DataCall::Single, false, false, false};
    return RunDataCall(hSession, rule, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV _C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    static const DataRule rule{AlgKind::Digest, AlgEntry::UpdateNoOutput, DataCall::Update, false, false, false};
    return RunDataCall(hSession, rule, pPart, ulPartLen, nullptr, nullptr);
}

CK_RV _C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    static const DataRule rule{AlgKind::Digest, AlgEntry::Final, DataCall::Single, false, false, false};
    return RunDataCall(hSession, rule, nullptr, 0, pDigest, pulDigestLen);
}

}  // namespace qx
