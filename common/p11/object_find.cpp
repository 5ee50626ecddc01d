// C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal: a snapshot of the
// matching token objects, then of the matching session objects this process
// created on the same slot; private objects are passed over while the user is
// logged out, and never offered again in that search.
#include <optional>

#include "common/p11/container_name.h"
#include "common/p11/object_rules.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/object_frame.h"

namespace qx {
namespace {

void AppendMatches(const ObjList& candidates, IContainerManager* containers, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                   ObjList& results)
{
    for (const IObjPtr& object : candidates) {
        const ContainerNameFn name = [&](std::string* text) { return GetContainerNameOf(containers, object, text); };
        if (MatchesTemplate(*object, tmpl, count, name)) results.push_back(object);
    }
}

}  // namespace

CK_RV _C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    if (!TemplateArgsOk(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    f.session->EndOperation(kOpFind);
    if (f.session->Ops() != 0) return CKR_OPERATION_ACTIVE;
    if ((rv = f.SlotFrame(kObjectFrame)) != CKR_OK) return rv;
    IObjectManager* objects = f.slot->GetObjectManager();
    if (objects == nullptr) return CKR_GENERAL_ERROR;
    IContainerManager* containers = f.slot->GetContainerManager();
    ObjList tokenObjects, sessionObjects, results;
    if ((rv = objects->GetAllObj(tokenObjects)) != CKR_OK) return ToCkr(rv);
    AppendMatches(tokenObjects, containers, pTemplate, ulCount, results);
    f.sessions->GetSessionObjectsOfSlot(f.session->GetSlotId(), sessionObjects);
    {
        SessionObjMgrHolder shared = f.sessions->GetSessionObjMgr();
        AppendMatches(sessionObjects, containers, pTemplate, ulCount, results);
    }
    f.session->StartFind(std::move(results));
    return CKR_OK;
}

CK_RV _C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount)
{
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    if (!f.session->IsActive(kOpFind)) return CKR_OPERATION_NOT_INITIALIZED;
    *phObject = CK_INVALID_HANDLE;
    *pulObjectCount = 0;
    if (ulMaxObjectCount == 0) return CKR_OK;
    if ((rv = f.SlotFrame(kObjectFrame)) != CKR_OK) return rv;
    const bool user = UserLoggedIn(f);
    ObjList& results = f.session->FindResults();
    ObjList::iterator& cursor = f.session->FindCursor();
    while (cursor != results.end() && *pulObjectCount < ulMaxObjectCount) {
        const IObjPtr object = *cursor;
        unsigned char isPrivate = 0;
        {
            std::optional<SessionObjMgrHolder> shared;
            if ((object->GetID() & 0x80000000u) != 0) shared.emplace(f.sessions->GetSessionObjMgr());
            if (object->GetAttr<CKA_PRIVATE>(isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
        }
        ++cursor;
        if (isPrivate != 0 && !user) continue;
        phObject[(*pulObjectCount)++] = object->GetID();
    }
    return CKR_OK;
}

CK_RV _C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    // Ended either way; a session whose token went away still says so. The
    // table is read without the slot lock, as ending a search needs no card.
    f.session->EndOperation(kOpFind);
    if ((rv = f.Slots()) != CKR_OK) return rv;
    f.slot = f.slots->GetSlot(f.session->GetSlotId());
    return f.SessionTokenPresent();
}

}  // namespace qx
