// The start of a keyed operation and the data calls of every cryptographic
// operation, on the session's operation state and the slot frame.
#include "common/p11/crypto_call.h"

#include <optional>

#include "common/algs/alg.h"
#include "common/p11/p11_frame.h"
#include "common/p11/result_map.h"
#include "platform/qx_result.h"

namespace qx {
namespace {

constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;

CK_RV OpenSession(P11Frame& f, CK_SESSION_HANDLE handle)
{
    CK_RV rv = f.Env();
    return rv != CKR_OK ? rv : f.Session(handle);
}

// The single-part sign and decrypt calls run in user sessions only.
CK_RV CheckUserSession(const P11Frame& f)
{
    CK_STATE state = 0;
    CK_RV rv = f.session->GetState(f.slot, &state);
    if (rv != CKR_OK) return rv;
    if (IsSOState(state)) return CKR_USER_TYPE_INVALID;
    if (IsPublicState(state)) return CKR_SESSION_HANDLE_INVALID;
    return CKR_OK;
}

// The usage, session and log-in checks of an Init on its key.
CK_RV CheckKey(const P11Frame& f, const IObj& key, const KeyedStart& rule)
{
    unsigned int keyType = 0;
    unsigned char usage = 0;
    key.GetAttr<CKA_KEY_TYPE>(keyType);
    key.DoGetAttr(uint32_t(rule.usage), usage);
    if (usage == 0 && !(rule.genericSecretPasses && keyType == CKK_GENERIC_SECRET))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!rule.tokenKeyNeedsUser) return CKR_OK;

    unsigned char onToken = 0;
    if (key.GetAttr<CKA_TOKEN>(onToken) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_RV rv;
    if (rule.sessionStateTest) {
        CK_STATE state = 0;
        if ((rv = f.session->GetState(f.slot, &state)) != CKR_OK) return rv;
        if (IsSOState(state)) return CKR_USER_TYPE_INVALID;
        if (onToken != 0 && IsPublicState(state)) return CKR_SESSION_HANDLE_INVALID;
    }
    if (onToken != 0) {
        IAuthManager* auth = f.slot->GetAuthManager();
        if (auth == nullptr) return CKR_GENERAL_ERROR;
        if (!CP11SessionManager::IsUSER(auth)) return CKR_USER_NOT_LOGGED_IN;
    }
    unsigned int cls = 0;
    if (key.GetAttr<CKA_CLASS>(cls) != CKR_OK) return CKR_GENERAL_ERROR;
    unsigned char always = 0;
    if (cls == CKO_PRIVATE_KEY && key.GetAttr<CKA_ALWAYS_AUTHENTICATE>(always) != CKR_OK) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

bool IsShortBuffer(CK_RV rv) { return rv == QXR_BUFFER_TOO_SMALL || rv == CKR_BUFFER_TOO_SMALL; }

}  // namespace

CK_RV StartKeyedOperation(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE hKey,
                          const KeyedStart& rule)
{
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv;
    // A session whose token went away answers that, before any state of its
    // own (an operation a refused call left active) could.
    if ((rv = OpenSession(f, hSession)) != CKR_OK || (rv = f.SlotFrame(P11Frame::kFrameToken)) != CKR_OK) return rv;
    if (rule.keyCheck != 0 && (rv = f.session->CheckObjectByHandle(f.slot, mechanism, hKey, rule.keyCheck)) != CKR_OK)
        return rv == CKR_KEY_HANDLE_INVALID ? f.Missing(rv) : rv;
    if ((rv = CheckOperationStart(f.session->Ops(), rule.start)) != CKR_OK) return rv;
    IObjPtr key;
    if ((rv = f.Object(hKey, &key, CKR_KEY_HANDLE_INVALID)) != CKR_OK) return rv;
    if ((rv = f.SessionTokenPresent()) != CKR_OK) return rv;

    // Session objects are shared by every slot: another slot's session may
    // change one while this one reads it.
    std::optional<SessionObjMgrHolder> shared;
    if ((hKey & kSessionObjectBit) != 0) shared.emplace(f.sessions->GetSessionObjMgr());
    if ((rv = CheckKey(f, *key, rule)) != CKR_OK) return rv;
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    BeginOperationStart(*f.session, rule.kind);
    std::unique_ptr<AlgMultiPart> alg;
    rv = (factory->*rule.create)(mechanism, key, &alg);
    if (rv != CKR_OK) return ToCkr(rv, Fold::Init);
    f.session->SetAlg(rule.kind, std::move(alg));
    f.session->SetKeyIsSessionObject(rule.kind, shared.has_value());
    CompleteOperationStart(*f.session, rule.kind, key);
    return CKR_OK;
}

CK_RV RunDataCall(CK_SESSION_HANDLE hSession, const DataRule& rule, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                  CK_ULONG* outLen)
{
    const bool verify = rule.entry == AlgEntry::VerifyDo || rule.entry == AlgEntry::VerifyFinal;
    const bool takesInput = rule.entry != AlgEntry::Final && rule.entry != AlgEntry::VerifyFinal;
    const bool givesOutput = rule.entry != AlgEntry::UpdateNoOutput;
    uint32_t in32 = 0;
    uint32_t out32 = 0;
    CK_RV rv;
    if (takesInput) {
        if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
        if ((rv = NarrowLength(inLen, &in32)) != CKR_OK) return rv;
    }
    if (givesOutput) {
        if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
        if (verify) {
            // The signature is an input: its length must fit, it is never a length query.
            if (out == nullptr && *outLen != 0) return CKR_ARGUMENTS_BAD;
            if ((rv = NarrowLength(*outLen, &out32)) != CKR_OK) return rv;
        } else {
            out32 = NarrowCapacity(*outLen);
        }
    }

    P11Frame f;
    if ((rv = OpenSession(f, hSession)) != CKR_OK || (rv = f.SlotFrame(P11Frame::kFrameToken)) != CKR_OK) return rv;
    if ((rv = CheckOperationActive(*f.session, rule.kind)) != CKR_OK) return rv;
    if (rule.sessionStateTest && (rv = CheckUserSession(f)) != CKR_OK) return rv;
    if (rule.alwaysAuthTest && (rv = f.session->CheckAlwaysAuthenticate()) != CKR_OK) return rv;
    Alg* alg = f.session->GetAlg(rule.kind);
    AlgMultiPart* parts = alg->AsMultiPart();
    if (parts == nullptr && rule.entry != AlgEntry::Do && rule.entry != AlgEntry::VerifyDo) return CKR_GENERAL_ERROR;

    // A session key may be changed or destroyed from another slot's session
    // while an algorithm reads it (HMAC reads its value at every call).
    std::optional<SessionObjMgrHolder> shared;
    if (f.session->KeyIsSessionObject(rule.kind)) shared.emplace(f.sessions->GetSessionObjMgr());
    CK_RV answer = CKR_GENERAL_ERROR;
    switch (rule.entry) {
        case AlgEntry::Do:
        case AlgEntry::VerifyDo:
            answer = alg->Do(in, in32, out, &out32);
            break;
        case AlgEntry::Update:
            answer = parts->Update(in, in32, out, &out32);
            break;
        case AlgEntry::UpdateNoOutput:
            answer = parts->Update(in, in32, nullptr, nullptr);
            break;
        case AlgEntry::Final:
        case AlgEntry::VerifyFinal:
            answer = parts->Final(out, &out32);
            break;
    }
    shared.reset();
    if (givesOutput && !verify && (answer == CKR_OK || IsShortBuffer(answer))) *outLen = out32;
    FinishDataCall(*f.session, rule.kind, rule.ends, answer, givesOutput && out == nullptr);
    return ToCkr(answer, rule.verdict ? Fold::Verify : Fold::Data);
}

}  // namespace qx
