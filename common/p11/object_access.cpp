// C_DestroyObject, C_GetAttributeValue and C_SetAttributeValue on token
// objects and on the session objects of this process. Session objects are
// shared by every slot, so they are read and changed under the
// session-object lock.
#include <optional>
#include <vector>

#include "platform/qx_result.h"
#include "common/p11/container_name.h"
#include "common/p11/object_rules.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/object_frame.h"
#include "common/p11/template_attribute.h"

namespace qx {
namespace {

// Handles with this bit set are treated below as this process's session objects; all others are
// token objects.
constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;

bool IsSessionHandle(CK_OBJECT_HANDLE handle) { return (handle & kSessionObjectBit) != 0; }

CK_RV ReadFlag(const IObj& object, CK_ATTRIBUTE_TYPE type, unsigned char* value)
{
    // A flag that cannot be read is reported as CKR_GENERAL_ERROR.
    return object.DoGetAttr(uint32_t(type), *value) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

unsigned char FlagOr(const IObj& object, CK_ATTRIBUTE_TYPE type, unsigned char absent)
{
    unsigned char value = absent;
    // The absent value is returned whenever the read fails. For example, an object without
    // CKA_DESTROYABLE counts as destroyable when absent is 1.
    return object.DoGetAttr(uint32_t(type), value) == CKR_OK ? value : absent;
}

}  // namespace

namespace {

CK_RV DestroyObjectUnfolded(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    P11Frame f;
    CK_RV rv;
    IObjPtr object;
    if ((rv = OpenSession(f, hSession)) != CKR_OK || (rv = f.SlotFrame(kObjectFrame)) != CKR_OK ||
        (rv = f.Object(hObject, &object)) != CKR_OK)
        return rv;
    unsigned char onToken = 0, isPrivate = 0;
    {
        std::optional<SessionObjMgrHolder> shared;
        if (IsSessionHandle(hObject)) shared.emplace(f.sessions->GetSessionObjMgr());
        if (ReadFlag(*object, CKA_TOKEN, &onToken) != CKR_OK || ReadFlag(*object, CKA_PRIVATE, &isPrivate) != CKR_OK)
            return CKR_GENERAL_ERROR;
        // Only an explicit CKA_DESTROYABLE of 0 forbids destruction.
        if (FlagOr(*object, CKA_DESTROYABLE, 1) == 0) return CKR_ACTION_PROHIBITED;
    }
    // A token object needs a read-write session; a session object does not.
    if (onToken != 0 && !f.session->IsRWMode()) return CKR_SESSION_READ_ONLY;
    // Destroying a private object without the user logged in is answered with
    // CKR_TOKEN_WRITE_PROTECTED.
    if (isPrivate != 0 && !UserLoggedIn(f)) return CKR_TOKEN_WRITE_PROTECTED;
    if (IsSessionHandle(hObject))
        return f.sessions->DestroySessionObject(hObject) == CKR_OK ? CKR_OK : f.Missing(CKR_GENERAL_ERROR);
    // Token objects are removed through the slot's object manager, whose own code is returned.
    IObjectManager* objects = f.slot->GetObjectManager();
    return objects != nullptr ? objects->DestroyObject(object) : CKR_GENERAL_ERROR;
}

}  // namespace

CK_RV _C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return ToCkr(DestroyObjectUnfolded(hSession, hObject), Fold::TokenWrite);
}

namespace {

CK_RV GetAttributeValueUnfolded(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount)
{
    if (!TemplateArgsOk(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv;
    IObjPtr object;
    if ((rv = OpenSession(f, hSession)) != CKR_OK || (rv = f.SlotFrame(kObjectFrame)) != CKR_OK ||
        (rv = f.Object(hObject, &object)) != CKR_OK)
        return rv;
    // The holder lives until the function returns, so FillAttributes reads a session object under
    // the lock.
    std::optional<SessionObjMgrHolder> shared;
    if (IsSessionHandle(hObject)) shared.emplace(f.sessions->GetSessionObjMgr());
    unsigned char isPrivate = 0;
    if (ReadFlag(*object, CKA_PRIVATE, &isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_STATE state = 0;
    if ((rv = SessionState(f, &state)) != CKR_OK) return rv;
    // A private object is refused unless the session is in a user state and the user is logged in.
    if (isPrivate != 0 && (!IsUserState(state) || !UserLoggedIn(f))) return CKR_SESSION_HANDLE_INVALID;
    IContainerManager* containers = f.slot->GetContainerManager();
    // The container-name callback lets FillAttributes ask for the name of the container that holds
    // the object.
    return FillAttributes(*object, pTemplate, ulCount,
                          [&](std::string* name) { return GetContainerNameOf(containers, object, name); });
}

}  // namespace

CK_RV _C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    return ToCkr(GetAttributeValueUnfolded(hSession, hObject, pTemplate, ulCount));
}

namespace {

CK_RV SetAttributeValueUnfolded(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount)
{
    if (!TemplateArgsOk(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv;
    if ((rv = OpenSession(f, hSession)) != CKR_OK) return rv;
    std::vector<CK_ATTRIBUTE> single;
    // Duplicates are removed before any check, so each type is judged and applied once.
    if ((rv = SingleValuedTemplate(pTemplate, ulCount, &single)) != CKR_OK) return rv;
    // From here on each type has one entry.
    pTemplate = single.data();
    ulCount = single.size();
    IObjPtr object;
    // A failure of the slot frame here is answered as CKR_SESSION_HANDLE_INVALID.
    if ((rv = f.SlotFrame(kObjectFrame, CKR_SESSION_HANDLE_INVALID)) != CKR_OK ||
        (rv = f.Object(hObject, &object)) != CKR_OK)
        return rv;
    CK_STATE state = 0;
    if ((rv = SessionState(f, &state)) != CKR_OK) return rv;
    // SO sessions may not change object attributes at all.
    if (IsSOState(state)) return CKR_SESSION_HANDLE_INVALID;
    const bool sessionObject = IsSessionHandle(hObject);
    std::optional<SessionObjMgrHolder> shared;
    // The lock is held from here through the update and the swap, so other sessions never see a
    // half-changed session object.
    if (sessionObject) shared.emplace(f.sessions->GetSessionObjMgr());
    unsigned char onToken = 0, isPrivate = 0;
    // The checks run in this order: modifiable (absent means yes), then the token's read-write
    // need, then the private object's need for a logged-in user.
    if (FlagOr(*object, CKA_MODIFIABLE, 1) == 0) return CKR_ACTION_PROHIBITED;
    if (ReadFlag(*object, CKA_TOKEN, &onToken) != CKR_OK) return CKR_GENERAL_ERROR;
    if (onToken != 0 && !f.session->IsRWMode()) return CKR_SESSION_READ_ONLY;
    if (ReadFlag(*object, CKA_PRIVATE, &isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
    if (isPrivate != 0 && (IsPublicState(state) || !UserLoggedIn(f))) return CKR_USER_NOT_LOGGED_IN;
    IContainerManager* containers = f.slot->GetContainerManager();
    // CheckSetTemplate checks the requested values against the object as it stands, before
    // anything is copied.
    if ((rv = CheckSetTemplate(*object, pTemplate, ulCount, [&](std::string* name) {
             return GetContainerNameOf(containers, object, name);
         })) != CKR_OK)
        return rv;
    // The change is made on a copy and taken over once stored: a refused
    // store leaves the object as the token still holds it, and a later store
    // cannot write the refused values.
    IObjPtr staged = object->Copy();
    if ((rv = ApplySetTemplate(*staged, pTemplate, ulCount)) != CKR_OK) return rv;
    if (sessionObject) {
        if ((*shared)->UpdateObject(staged) != CKR_OK) return CKR_GENERAL_ERROR;
    } else {
        IObjectManager* objects = f.slot->GetObjectManager();
        if (objects == nullptr) return CKR_GENERAL_ERROR;
        if ((rv = objects->UpdateObject(staged)) != CKR_OK) return rv;
    }
    // The committed values are swapped into the object that callers already hold, so its handle
    // keeps naming the updated object.
    object->SwapAttributes(*staged);
    return CKR_OK;
}

}  // namespace

CK_RV _C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    return ToCkr(SetAttributeValueUnfolded(hSession, hObject, pTemplate, ulCount), Fold::TokenWrite);
}

}  // namespace qx
