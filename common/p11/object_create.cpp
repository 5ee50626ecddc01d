// C_CreateObject: the object built from a copy of the template (the caller's
// template may be read-only memory), its CKA_PRIVATE default, a token key's
// material written into a card key file, and RSA keys placed into key
// containers.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/algs/alg_factory.h"
#include "common/objects/obj_factory.h"
#include "platform/qx_result.h"
#include "common/objmgr/cont_mgr.h"
#include "common/p11/object_rules.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/key_call_steps.h"
#include "common/p11/object_frame.h"
#include "common/p11/template_attribute.h"

namespace qx {
namespace {

bool IsKeyClass(CK_ULONG cls) { return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY; }

bool FitsFreeMemory(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG freeMemory)
{
    CK_ULONG sum = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].ulValueLen > std::numeric_limits<CK_ULONG>::max() - sum) return false;
        sum += tmpl[i].ulValueLen;
    }
    return sum <= freeMemory;
}

// Objects of the class whose CKA_MODULUS equals the given one.
ObjList SameModulus(IObjectManager& objects, unsigned int objectClass, const ByteVector& modulus)
{
    ObjList all, found;
    if (objects.GetAllObj(all) != CKR_OK) return found;
    for (const IObjPtr& object : all) {
        unsigned int cls = 0;
        ByteVector n;
        if (object->GetAttr<CKA_CLASS>(cls) == CKR_OK && cls == objectClass &&
            object->GetAttr<CKA_MODULUS>(n) == CKR_OK && n == modulus)
            found.push_back(object);
    }
    return found;
}

// A copy of a stored RSA key (same class and modulus) goes into the container
// of its partner or into a new one of its own.
CK_RV StoreRsaCopy(P11Frame& f, const IObjPtr& object, unsigned int objectClass)
{
    QX_OBJ_TYPE_E type = objectClass == CKO_PRIVATE_KEY ? QX_OBJ_PRIVATE_KEY : QX_OBJ_PUBLIC_KEY;
    unsigned char exchange = 0;
    CK_RV rv = objectClass == CKO_PRIVATE_KEY ? object->GetAttr<CKA_DECRYPT>(exchange)
                                              : object->GetAttr<CKA_ENCRYPT>(exchange);
    if (rv != CKR_OK) return rv == QXR_NOT_FOUND ? CKR_TEMPLATE_INCOMPLETE : rv;
    QX_OBJ_USAGE_E usage = exchange != 0 ? QX_USAGE_EXCHANGE : QX_USAGE_SIGNATURE;
    IContainerManager* containers = f.slot->GetContainerManager();
    if (containers == nullptr) return CKR_GENERAL_ERROR;
    uint32_t index = 0;
    if (!containers->CheckMatchedKeyObj(object, index)) {
        const std::wstring name = NewContainerName(*containers);
        if (name.empty()) return CKR_GENERAL_ERROR;
        // A card that refuses a write says why, here as for every other write.
        if ((rv = containers->CreateContainer(name, index)) != CKR_OK) return rv;
    }
    return containers->AddObj(object, &index, &usage, &type);
}

// A key that would need a new container where the container map has no
// record left: such a key would be in no container for good.
CK_RV CheckContainerRoom(P11Frame& f, const IObjPtr& object, bool rsaCopy)
{
    IContainerManager* containers = f.slot->GetContainerManager();
    if (containers == nullptr) return CKR_GENERAL_ERROR;
    uint32_t index = 0;
    if (!rsaCopy) return containers->CheckRoom(object);
    return containers->CheckMatchedKeyObj(object, index) ? CKR_OK : containers->CheckRoom(nullptr);
}

CK_RV StoreTokenObject(P11Frame& f, const IObjPtr& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    unsigned int objectClass = 0, keyType = 0;
    if (object->GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CKR_GENERAL_ERROR;
    object->GetAttr<CKA_KEY_TYPE>(keyType);
    const bool asymmetric = objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
    const bool pairKey = asymmetric && keyType != CKK_EC;
    // Checked before the card is written: a key refused later would leave its file behind.
    if (pairKey && FindAttr(tmpl, count, CKA_MODULUS) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    IObjectManager* objects = f.slot->GetObjectManager();
    if (pairKey && objects == nullptr) return CKR_HOST_MEMORY;
    ByteVector modulus;
    object->GetAttr<CKA_MODULUS>(modulus);
    const bool rsaCopy = pairKey && !SameModulus(*objects, objectClass, modulus).empty();
    CK_RV rv;
    if (asymmetric && (rv = CheckContainerRoom(f, object, rsaCopy)) != CKR_OK) return rv;
    // An attribute the key needs is missing from its template.
    if (IsKeyClass(objectClass) && (rv = ImportIntoCard(f, object)) != CKR_OK)
        return rv == QXR_NOT_FOUND ? CKR_TEMPLATE_INCOMPLETE : rv;
    if (!rsaCopy) return objects != nullptr ? objects->AddObject(object) : CKR_GENERAL_ERROR;
    return StoreRsaCopy(f, object, objectClass);
}

}  // namespace

namespace {

CK_RV CreateObjectUnfolded(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_HANDLE_PTR phObject)
{
    if (!TemplateArgsOk(pTemplate, ulCount) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    bool onToken = false;
    std::vector<CK_ATTRIBUTE> single;
    if ((rv = TakeNewObjectTemplate(f, pTemplate, ulCount, &single, &onToken)) != CKR_OK) return rv;
    // From here on each type has one entry.
    pTemplate = single.data();
    ulCount = single.size();
    if (!CSessionBase::IsSupportedKey(pTemplate, ulCount)) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = f.SlotFrame(kObjectFrame)) != CKR_OK) return rv;
    // A token that cannot say how much room it has is not a full one.
    CK_TOKEN_INFO info{};
    if ((rv = f.slot->GetTokenInfo(&info)) != CKR_OK) return rv;
    if (!FitsFreeMemory(pTemplate, ulCount, info.ulFreePublicMemory)) return CKR_DEVICE_MEMORY;

    // The object is made from a copy holding the templates and the point in their stored forms.
    std::vector<CK_ATTRIBUTE> stored, copy;
    std::vector<ByteVector> templates, points;
    if ((rv = StoreTemplateAttributes(pTemplate, ulCount, &stored, &templates)) != CKR_OK) return rv;
    if (!NormaliseCreateTemplate(stored.data(), stored.size(), &copy, &points)) return CKR_ATTRIBUTE_VALUE_INVALID;
    IObjPtr object = ObjFactory::CreateObject(copy.data(), copy.size());
    if (!object) return CKR_TEMPLATE_INCONSISTENT;
    if ((rv = SettleKeyOrigin(*object, pTemplate, ulCount, KeyOrigin::Outside)) != CKR_OK ||
        (rv = CheckCreatedValueLen(*object)) != CKR_OK)
        return rv;

    CK_STATE state = 0;
    if (SessionState(f, &state) != CKR_OK) return CKR_GENERAL_ERROR;
    if (FindAttr(pTemplate, ulCount, CKA_PRIVATE) == nullptr) {
        unsigned int objectClass = 0;
        if (object->GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CKR_GENERAL_ERROR;
        bool isPrivate = false;
        if (DefaultPrivate(state, objectClass, &isPrivate) &&
            object->SetAttr<CKA_PRIVATE>(static_cast<unsigned char>(isPrivate ? 1 : 0)) != CKR_OK)
            return CKR_GENERAL_ERROR;
    }
    unsigned char isPrivate = 0;
    object->GetAttr<CKA_PRIVATE>(isPrivate);
    if (isPrivate != 0 && !UserLoggedIn(f)) return CKR_USER_NOT_LOGGED_IN;
    // A token key is checked as a session key is, before the card is written.
    if ((rv = CheckEcKey(*object)) != CKR_OK) return rv;

    if (!onToken) {
        if ((rv = f.sessions->AddSessionObject(f.session, object)) != CKR_OK) return rv;
    } else if ((rv = StoreTokenObject(f, object, pTemplate, ulCount)) != CKR_OK) {
        return rv;
    }
    *phObject = object->GetID();
    return CKR_OK;
}

}  // namespace

CK_RV _C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject)
{
    return ToCkr(CreateObjectUnfolded(hSession, pTemplate, ulCount, phObject), Fold::TokenWrite);
}

}  // namespace qx
