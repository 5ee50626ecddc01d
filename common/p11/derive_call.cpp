// C_DeriveKey: the new secret key is derived on the host; a token key is then
// written into a card key file by the token's import class and stored.
#include <memory>
#include <optional>

#include "common/algs/alg_factory.h"
#include "common/objects/obj_factory.h"
#include "common/p11/key_call_steps.h"
#include "common/p11/object_frame.h"
#include "common/p11/object_rules.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "platform/qx_result.h"

namespace qx {

namespace {
constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;
}  // namespace

CK_RV _C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    if (pMechanism == nullptr || (pTemplate == nullptr && ulAttributeCount != 0) || phKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11Frame f;
    IObjPtr baseKey, newKey;
    NewKeyTemplate effective;
    bool onToken = false;
    // The new key takes the base key's CKA_DERIVE_TEMPLATE with the application's.
    CK_RV rv = OpenKeyFromKeyCall(f, hSession, pTemplate, ulAttributeCount, hBaseKey, CKR_OBJECT_HANDLE_INVALID,
                                  CKA_DERIVE_TEMPLATE, &baseKey, &effective, &newKey, &onToken);
    if (rv != CKR_OK) return rv;
    if ((rv = RefuseClaimedLocal(effective.entries.data(), effective.entries.size())) != CKR_OK) return rv;
    unsigned int objectClass = 0, keyType = 0;
    if ((rv = newKey->GetAttr<CKA_CLASS>(objectClass)) != CKR_OK) return ToCkr(rv);
    if (objectClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = newKey->GetAttr<CKA_KEY_TYPE>(keyType)) != CKR_OK)
        return rv == QXR_NOT_FOUND ? CKR_TEMPLATE_INCOMPLETE : ToCkr(rv);
    if ((rv = CheckPrivateNeedsUser(f, *newKey)) != CKR_OK) return rv;

    // The factory derives on the host for a key that is not (yet) a token key.
    if (newKey->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(0)) != CKR_OK) return CKR_GENERAL_ERROR;
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    {
        std::optional<SessionObjMgrHolder> shared;
        if ((hBaseKey & kSessionObjectBit) != 0) shared.emplace(f.sessions->GetSessionObjMgr());
        f.session->ClearAlg(AlgKind::Derive);
        std::unique_ptr<AlgDerive> derive;
        if ((rv = factory->CreateDeriveAlg(pMechanism, baseKey, newKey, &derive)) != CKR_OK)
            return FoldKeySetupResult(rv);
        rv = derive->Do(nullptr, 0, nullptr, nullptr);
        f.session->SetAlg(AlgKind::Derive, std::move(derive));
    }
    if (rv != CKR_OK) return ToCkr(rv);
    if (newKey->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(onToken ? 1 : 0)) != CKR_OK) return CKR_GENERAL_ERROR;
    if (onToken && (rv = ImportIntoCard(f, newKey)) != CKR_OK) return ToCkr(rv);
    if ((rv = StoreNewKey(f, newKey)) != CKR_OK) return rv;
    *phKey = newKey->GetID();
    return CKR_OK;
}

}  // namespace qx
