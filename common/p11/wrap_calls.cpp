// C_WrapKey and C_UnwrapKey: the cipher for the wrapping key comes from the
// slot's factory and lives for the call only, so an encryption or decryption
// the session started earlier goes on undisturbed; the wrap and unwrap
// classes move the key value through it.
#include <memory>
#include <optional>

#include "common/algs/alg_factory.h"
#include "common/objects/obj_factory.h"
#include "common/p11/key_call_steps.h"
#include "common/p11/object_rules.h"
#include "common/p11/object_frame.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "platform/qx_result.h"

namespace qx {
namespace {

constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;

// Session objects are shared by every slot: they are read under the
// session-object lock while another slot's session may change them.
std::optional<SessionObjMgrHolder> HoldSessionObjects(P11Frame& f, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b)
{
    std::optional<SessionObjMgrHolder> shared;
    if ((a & kSessionObjectBit) != 0 || (b & kSessionObjectBit) != 0) shared.emplace(f.sessions->GetSessionObjMgr());
    return shared;
}

}  // namespace

CK_RV _C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                 CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv;
    IObjPtr key, wrappingKey;
    if ((rv = OpenSession(f, hSession)) != CKR_OK || (rv = f.SlotFrame(kObjectFrame)) != CKR_OK ||
        (rv = f.Object(hKey, &key, CKR_KEY_HANDLE_INVALID)) != CKR_OK ||
        (rv = f.Object(hWrappingKey, &wrappingKey, CKR_KEY_HANDLE_INVALID)) != CKR_OK)
        return rv;
    CK_STATE state = 0;
    if ((rv = SessionState(f, &state)) != CKR_OK) return rv;

    std::optional<SessionObjMgrHolder> shared = HoldSessionObjects(f, hKey, hWrappingKey);
    // Wrapping hands out the key's value: a private key only to its user.
    unsigned char isPrivate = 0;
    if (key->GetAttr<CKA_PRIVATE>(isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
    if (isPrivate != 0 && (!IsUserState(state) || !UserLoggedIn(f))) return CKR_USER_NOT_LOGGED_IN;
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    std::unique_ptr<AlgMultiPart> cipher;
    if ((rv = factory->CreateEncAlg(pMechanism, wrappingKey, &cipher)) != CKR_OK || !cipher)
        return FoldKeySetupResult(rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
    f.session->ClearAlg(AlgKind::Wrap);
    std::unique_ptr<AlgWrap> wrap;
    if ((rv = factory->CreateWrapAlg(pMechanism, wrappingKey, key, cipher.get(), &wrap)) != CKR_OK)
        return FoldKeySetupResult(rv);
    uint32_t length = NarrowCapacity(*pulWrappedKeyLen);
    rv = wrap->Do(nullptr, 0, pWrappedKey, &length);
    // The wrap object keeps a pointer to the cipher: neither outlives the call.
    wrap.reset();
    if (rv == CKR_OK || rv == QXR_BUFFER_TOO_SMALL) *pulWrappedKeyLen = length;
    return rv == QXR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : ToCkr(rv);
}

CK_RV _C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                   CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    if (pMechanism == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen != 0) ||
        (pTemplate == nullptr && ulAttributeCount != 0) || phKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    uint32_t wrappedLength = 0;
    CK_RV rv = NarrowLength(ulWrappedKeyLen, &wrappedLength);
    if (rv != CKR_OK) return rv;
    P11Frame f;
    IObjPtr unwrappingKey, newKey;
    NewKeyTemplate effective;
    bool onToken = false;
    // The new key takes the unwrapping key's CKA_UNWRAP_TEMPLATE with the application's.
    if ((rv = OpenKeyFromKeyCall(f, hSession, pTemplate, ulAttributeCount, hUnwrappingKey, CKR_KEY_HANDLE_INVALID,
                                 CKA_UNWRAP_TEMPLATE, &unwrappingKey, &effective, &newKey, &onToken)) != CKR_OK)
        return rv;
    if ((rv = SettleKeyOrigin(*newKey, effective.entries.data(), effective.entries.size(), KeyOrigin::Outside)) !=
        CKR_OK)
        return rv;
    if ((rv = CheckPrivateNeedsUser(f, *newKey)) != CKR_OK) return rv;
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    {
        std::optional<SessionObjMgrHolder> shared = HoldSessionObjects(f, hUnwrappingKey, 0);
        std::unique_ptr<AlgMultiPart> cipher;
        if ((rv = factory->CreateDecAlg(pMechanism, unwrappingKey, &cipher)) != CKR_OK || !cipher)
            return FoldKeySetupResult(rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
        f.session->ClearAlg(AlgKind::Unwrap);
        std::unique_ptr<AlgUnwrap> unwrap;
        if ((rv = factory->CreateUnwrapAlg(pMechanism, unwrappingKey, newKey, cipher.get(), &unwrap)) != CKR_OK)
            return FoldKeySetupResult(rv);
        rv = unwrap->Do(pWrappedKey, wrappedLength, nullptr, nullptr);
    }
    if (rv != CKR_OK) return ToCkr(rv);
    // An unwrapped EC key is held to what a created one is.
    if ((rv = CheckEcKey(*newKey)) != CKR_OK) return rv;
    if ((rv = StoreNewKey(f, newKey)) != CKR_OK) return onToken ? CKR_GENERAL_ERROR : rv;
    *phKey = newKey->GetID();
    return CKR_OK;
}

}  // namespace qx
