// C_GenerateKey and C_GenerateKeyPair: the new key objects built from working
// copies of the templates with their defaults, filled by the algorithm the
// slot's factory chooses (the card's for a token key), then stored. A token
// pair is stored whole or not at all, and takes its card key files with it
// when it cannot be stored.
#include <memory>
#include <string>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/objects/obj_factory.h"
#include "common/objmgr/icontainer_manager.h"
#include "common/objmgr/iobject_manager.h"
#include "common/p11/key_call_steps.h"
#include "common/p11/object_rules.h"
#include "common/p11/object_frame.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/slot_events.h"
#include "common/p11/template_attribute.h"

namespace qx {
namespace {

constexpr CK_MECHANISM_TYPE kSsf33KeyGen = 0x80000021;
constexpr CK_MECHANISM_TYPE kScb2KeyGen = 0x80000029;
constexpr CK_KEY_TYPE kSsf33Key = 0x80000021;
constexpr CK_KEY_TYPE kScb2Key = 0x80000028;
// No key type is appended for a pair mechanism outside the table: the factory decides.
constexpr CK_KEY_TYPE kNoKeyType = ~CK_KEY_TYPE(0);

// Maps a secret-key generation mechanism to the key type appended when the template gives none.
// For example, CKM_AES_KEY_GEN gives CKK_AES.
bool SecretKeyType(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* type)
{
    static const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE type;
    } kTable[] = {
        {CKM_RC2_KEY_GEN, CKK_RC2},
        {CKM_RC4_KEY_GEN, CKK_RC4},
        {CKM_DES_KEY_GEN, CKK_DES},
        {CKM_DES3_KEY_GEN, CKK_DES3},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET},
        {CKM_AES_KEY_GEN, CKK_AES},
        {kSsf33KeyGen, kSsf33Key},
        {kScb2KeyGen, kScb2Key},
    };
    // A linear scan of the table; a mechanism not listed returns false, which the caller answers
    // with CKR_MECHANISM_INVALID.
    for (const auto& row : kTable)
        if (row.mechanism == mechanism) {
            *type = row.type;
            return true;
        }
    return false;
}

CK_KEY_TYPE PairKeyType(CK_MECHANISM_TYPE mechanism)
{
    // Only these mechanisms imply a key type; any other returns kNoKeyType and no CKA_KEY_TYPE
    // default is added.
    switch (mechanism) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
        case CKM_RSA_X9_31_KEY_PAIR_GEN:
            return CKK_RSA;
        case CKM_EC_KEY_PAIR_GEN:
            return CKK_EC;
        case CKM_DH_PKCS_KEY_PAIR_GEN:
            return CKK_DH;
        default:
            return kNoKeyType;
    }
}

// A null template is accepted only together with a count of zero.
bool TemplateArgumentOk(const CK_ATTRIBUTE* tmpl, CK_ULONG count) { return tmpl != nullptr || count == 0; }

CK_RV SetFlag(IObj& key, CK_ATTRIBUTE_TYPE type, bool value)
{
    const unsigned char byte = value ? 1 : 0;
    // Flags are stored as one byte, 1 or 0, and any SetAttr failure becomes CKR_GENERAL_ERROR.
    return key.SetAttr(uint32_t(type), &byte, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

// A session pair not in the caller's hands must not stay: the half that was
// stored goes again.
void DiscardSessionPair(P11Frame& f, const IObjPtr& publicKey, const IObjPtr& privateKey)
{
    for (const IObjPtr& key : {publicKey, privateKey}) {
        // An ID of 0 marks a key that was never stored. A nonzero ID is checked with
        // GetSessionObject before it is destroyed, so the half that never joined the session is
        // skipped.
        const uint32_t id = key->GetID();
        if (id != 0 && f.sessions->GetSessionObject(id)) f.sessions->DestroySessionObject(id);
    }
}

}  // namespace

namespace {

CK_RV GenerateKeyUnfolded(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // The arguments are checked before any session work, so a null mechanism or output pointer
    // never reaches the token.
    if (pMechanism == nullptr || !TemplateArgumentOk(pTemplate, ulCount) || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    bool onToken = false;
    std::vector<CK_ATTRIBUTE> single;
    if ((rv = TakeNewObjectTemplate(f, pTemplate, ulCount, &single, &onToken)) != CKR_OK) return rv;
    // From here on each type has one entry.
    pTemplate = single.data();
    ulCount = single.size();
    // This runs on the single-valued copy, so each attribute type is judged from one entry.
    if (!CSessionBase::IsSupportedKey(pTemplate, ulCount)) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = f.SlotFrame(P11Frame::kFrameToken)) != CKR_OK) return rv;
    // Only the application's template values are counted here, not the defaults added below.
    if ((rv = CheckFreeMemory(f, pTemplate, ulCount)) != CKR_OK) return rv;
    CK_KEY_TYPE keyType = 0;
    // An unknown mechanism is refused before any object is built.
    if (!SecretKeyType(pMechanism->mechanism, &keyType)) return CKR_MECHANISM_INVALID;

    std::vector<CK_ATTRIBUTE> stored;
    std::vector<ByteVector> templates;
    // The working template is built on the stored form of the template attributes, and stored and
    // templates live until the call returns.
    if ((rv = StoreTemplateAttributes(pTemplate, ulCount, &stored, &templates)) != CKR_OK) return rv;
    WorkingTemplate working(stored.data(), stored.size());
    // Defaults are added only where the application gave none: class secret key and the type the
    // mechanism implies.
    working.AddUlongIfAbsent(CKA_CLASS, CKO_SECRET_KEY);
    working.AddUlongIfAbsent(CKA_KEY_TYPE, keyType);
    IObjPtr key = ObjFactory::CreateObject(working.data(), working.size());
    if (!key) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = SettleKeyOrigin(*key, pTemplate, ulCount, KeyOrigin::Generated)) != CKR_OK) return rv;
    // Without an explicit CKA_PRIVATE, the key is private in a read-write session and public in a
    // read-only one.
    if (FindAttr(pTemplate, ulCount, CKA_PRIVATE) == nullptr &&
        (rv = SetFlag(*key, CKA_PRIVATE, f.session->IsRWMode())) != CKR_OK)
        return rv;
    // This runs after the CKA_PRIVATE default, so a key made private by that default still
    // requires the user to be logged in.
    if ((rv = CheckPrivateNeedsUser(f, *key)) != CKR_OK) return rv;
    if ((rv = SetFlag(*key, CKA_LOCAL, true)) != CKR_OK) return rv;

    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    // The previous generation object is cleared before a new one is made for this session.
    f.session->ClearAlg(AlgKind::GenerateKey);
    std::unique_ptr<AlgGenerateKey> alg;
    // Only the factory's set-up codes are folded. Do's own code below is returned unchanged.
    if ((rv = factory->CreateGenerateKeyAlg(pMechanism, key, &alg)) != CKR_OK) return FoldKeySetupResult(rv);
    rv = alg->Do(nullptr, 0, nullptr, nullptr);
    // The algorithm object is kept in the session even when Do fails.
    f.session->SetAlg(AlgKind::GenerateKey, std::move(alg));
    if (rv != CKR_OK) return rv;
    // The key is stored only after generation succeeds, and the handle is written out only after
    // it is stored.
    if ((rv = StoreNewKey(f, key)) != CKR_OK) return rv;
    *phKey = key->GetID();
    return CKR_OK;
}

}  // namespace

CK_RV _C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // Every result passes through ToCkr with the TokenWrite fold before it reaches the
    // application.
    return ToCkr(GenerateKeyUnfolded(hSession, pMechanism, pTemplate, ulCount, phKey), Fold::TokenWrite);
}

namespace {

CK_RV GenerateKeyPairUnfolded(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                              CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                              CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Both templates and both output pointers are checked up front; either template may be null
    // only with a count of zero.
    if (pMechanism == nullptr || !TemplateArgumentOk(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        !TemplateArgumentOk(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) || phPublicKey == nullptr ||
        phPrivateKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    bool publicOnToken = false, privateOnToken = false;
    std::vector<CK_ATTRIBUTE> publicSingle, privateSingle;
    // The public template is taken first, so an error in it is answered before one in the private
    // template.
    if ((rv = TakeNewObjectTemplate(f, pPublicKeyTemplate, ulPublicKeyAttributeCount, &publicSingle, &publicOnToken)) !=
            CKR_OK ||
        (rv = TakeNewObjectTemplate(f, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &privateSingle,
                                    &privateOnToken)) != CKR_OK)
        return rv;
    // From here on each type has one entry.
    const CK_ATTRIBUTE* pubTmpl = publicSingle.data();
    const CK_ATTRIBUTE* prvTmpl = privateSingle.data();
    const CK_ULONG pubCount = publicSingle.size(), prvCount = privateSingle.size();
    std::vector<CK_ATTRIBUTE> publicStored, privateStored;
    std::vector<ByteVector> publicTemplates, privateTemplates;
    if ((rv = StoreTemplateAttributes(pubTmpl, pubCount, &publicStored, &publicTemplates)) != CKR_OK ||
        (rv = StoreTemplateAttributes(prvTmpl, prvCount, &privateStored, &privateTemplates)) != CKR_OK)
        return rv;
    const bool onToken = publicOnToken || privateOnToken;
    if (!CSessionBase::IsSupportedKey(pubTmpl, pubCount) || !CSessionBase::IsSupportedKey(prvTmpl, prvCount))
        return CKR_TEMPLATE_INCONSISTENT;
    // Unlike C_GenerateKey, the frame here also asks for kFrameUpdate.
    if ((rv = f.SlotFrame(P11Frame::kFrameToken | P11Frame::kFrameUpdate)) != CKR_OK) return rv;
    if ((rv = CheckFreeMemory(f, pubTmpl, pubCount, prvTmpl, prvCount)) != CKR_OK) return rv;
    const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
    const CK_KEY_TYPE keyType = PairKeyType(mechanism);
    // A token pair takes a new container: refused before the card makes its key files.
    if (onToken && (keyType == CKK_RSA || keyType == CKK_EC)) {
        IContainerManager* containers = f.slot->GetContainerManager();
        if (containers == nullptr) return CKR_GENERAL_ERROR;
        if ((rv = containers->CheckRoom(nullptr)) != CKR_OK) return rv;
    }

    WorkingTemplate publicWorking(publicStored.data(), publicStored.size());
    publicWorking.AddUlongIfAbsent(CKA_CLASS, CKO_PUBLIC_KEY);
    // With kNoKeyType no CKA_KEY_TYPE is appended, and the object factory works from the template
    // alone.
    if (keyType != kNoKeyType) publicWorking.AddUlongIfAbsent(CKA_KEY_TYPE, keyType);
    IObjPtr publicKey = ObjFactory::CreateObject(publicWorking.data(), publicWorking.size());
    if (!publicKey) return CKR_TEMPLATE_INCONSISTENT;
    // Without an explicit CKA_PRIVATE, the public key defaults to public whatever the session
    // mode.
    if (FindAttr(pubTmpl, pubCount, CKA_PRIVATE) == nullptr && (rv = SetFlag(*publicKey, CKA_PRIVATE, false)) != CKR_OK)
        return rv;
    const CK_ATTRIBUTE* ecParams = FindAttr(pubTmpl, pubCount, CKA_EC_PARAMS);
    // EC parameters are taken from the public template only and are required for
    // CKM_EC_KEY_PAIR_GEN.
    if (mechanism == CKM_EC_KEY_PAIR_GEN && ecParams == nullptr) return CKR_TEMPLATE_INCONSISTENT;

    WorkingTemplate privateWorking(privateStored.data(), privateStored.size());
    privateWorking.AddUlongIfAbsent(CKA_CLASS, CKO_PRIVATE_KEY);
    if (keyType != kNoKeyType) privateWorking.AddUlongIfAbsent(CKA_KEY_TYPE, keyType);
    // The private key gets the same EC parameter entry unless its own template has one; the value
    // pointer still points into the application's memory.
    if (mechanism == CKM_EC_KEY_PAIR_GEN) privateWorking.AddIfAbsent(*ecParams);
    IObjPtr privateKey = ObjFactory::CreateObject(privateWorking.data(), privateWorking.size());
    if (!privateKey) return CKR_TEMPLATE_INCONSISTENT;
    // Only the private key's origin is settled here; the public key's is left to the object and
    // the algorithm.
    if ((rv = SettleKeyOrigin(*privateKey, prvTmpl, prvCount, KeyOrigin::Generated)) != CKR_OK) return rv;
    if (FindAttr(prvTmpl, prvCount, CKA_PRIVATE) == nullptr &&
        (rv = SetFlag(*privateKey, CKA_PRIVATE, f.session->IsRWMode())) != CKR_OK)
        return rv;

    // Both flags are read back from the built object, so defaults and template values are judged
    // alike.
    unsigned char privateIsPrivate = 0, alwaysAuthenticate = 0;
    if (privateKey->GetAttr<CKA_PRIVATE>(privateIsPrivate) != CKR_OK ||
        privateKey->GetAttr<CKA_ALWAYS_AUTHENTICATE>(alwaysAuthenticate) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // A key that must be re-authenticated for each use has to be private.
    if (privateIsPrivate == 0 && alwaysAuthenticate != 0) return CKR_TEMPLATE_INCONSISTENT;
    // The public key is checked too, because its template may have made it private.
    if ((rv = CheckPrivateNeedsUser(f, *publicKey)) != CKR_OK || (rv = CheckPrivateNeedsUser(f, *privateKey)) != CKR_OK)
        return rv;
    for (const IObjPtr& key : {publicKey, privateKey}) {
        if ((rv = SetFlag(*key, CKA_LOCAL, true)) != CKR_OK) return rv;
        if (onToken && (rv = SetFlag(*key, CKA_TOKEN, true)) != CKR_OK) return rv;
    }

    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    f.session->ClearAlg(AlgKind::GenerateKeyPair);
    std::unique_ptr<AlgGenerateKeyPair> alg;
    if ((rv = factory->CreateGenerateKeyPairAlg(pMechanism, publicKey, privateKey, &alg)) != CKR_OK)
        return FoldKeySetupResult(rv);
    const std::string link = f.slot->GetSymbolLink();
    // Other processes hear that a token pair is being made, because the card is about to write key
    // files.
    if (onToken) f.slots->BroadcastProcessEvent(link, kEventKeyPairBegin, 0, false);
    rv = alg->Do(nullptr, 0, nullptr, nullptr);
    f.session->SetAlg(AlgKind::GenerateKeyPair, std::move(alg));
    // The outcome event is broadcast after every Do, including for session pairs.
    f.slots->BroadcastProcessEvent(link, rv == CKR_OK ? kEventKeyPairOk : kEventKeyPairFailed, 0, false);
    if (rv != CKR_OK) return rv;

    if (onToken) {
        // The store keeps both keys or neither, and frees the key files of a
        // pair it could not keep; one it cannot tell about is settled by the
        // next refresh, so its key files are not touched here.
        IObjectManager* objects = f.slot->GetObjectManager();
        if (objects == nullptr) return CKR_GENERAL_ERROR;
        if ((rv = objects->AddPair(publicKey, privateKey)) != CKR_OK) return rv;
    } else if ((rv = StoreNewKey(f, publicKey)) != CKR_OK || (rv = StoreNewKey(f, privateKey)) != CKR_OK) {
        DiscardSessionPair(f, publicKey, privateKey);
        return rv;
    }
    *phPublicKey = publicKey->GetID();
    *phPrivateKey = privateKey->GetID();
    return CKR_OK;
}

}  // namespace

CK_RV _C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                         CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                         CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                         CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    const CK_RV rv =
        GenerateKeyPairUnfolded(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    // Every result passes through ToCkr with the TokenWrite fold before it reaches the
    // application.
    return ToCkr(rv, Fold::TokenWrite);
}

}  // namespace qx
