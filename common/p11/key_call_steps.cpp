// The steps the key calls share; see key_call_steps.h.
#include "common/p11/key_call_steps.h"

#include <limits>
#include <memory>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/objects/obj_factory.h"
#include "common/objmgr/iobject_manager.h"
#include "common/p11/object_frame.h"
#include "common/p11/object_rules.h"
#include "common/p11/template_attribute.h"
#include "platform/qx_result.h"

namespace qx {
namespace {

// Mechanism type that ImportIntoCard hands to CreateImportKeyAlg, with no parameter block.
constexpr CK_MECHANISM_TYPE kImportMechanism = 0x80000001;

// Adds the value lengths to *sum; false on overflow.
bool AddLengths(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG* sum)
{
    // The total runs on across calls: CheckFreeMemory passes the same *sum for both templates, so
    // the second call adds to the first one's total.
    for (CK_ULONG i = 0; i < count; ++i) {
        // The test is written as max - *sum so the addition itself can never wrap. For example,
        // with *sum at max - 3, a length of 4 returns false and *sum keeps its last good value.
        if (tmpl[i].ulValueLen > std::numeric_limits<CK_ULONG>::max() - *sum) return false;
        *sum += tmpl[i].ulValueLen;
    }
    return true;
}

}  // namespace

bool WorkingTemplate::Has(CK_ATTRIBUTE_TYPE type) const
{
    // Every entry is searched, including defaults appended earlier, so the same type is never
    // added twice and any value the application gave wins over a default.
    return FindAttr(entries_.data(), entries_.size(), type) != nullptr;
}

void WorkingTemplate::AddUlongIfAbsent(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    if (Has(type)) return;
    // values_ is a deque, so push_back leaves earlier elements where they are and the pValue of
    // every earlier default entry stays valid as more are added.
    values_.push_back(value);
    entries_.push_back({type, &values_.back(), sizeof(CK_ULONG)});
}

void WorkingTemplate::AddIfAbsent(const CK_ATTRIBUTE& entry)
{
    // Only the entry is copied. Its pValue still points into the caller's memory, which must
    // outlive this working template.
    if (!Has(entry.type)) entries_.push_back(entry);
}

CK_RV TemplateToken(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool* token)
{
    const CK_ATTRIBUTE* entry = FindAttr(tmpl, count, CKA_TOKEN);
    *token = false;
    if (entry == nullptr) return CKR_OK;
    // A CKA_TOKEN entry that is present but has no bytes cannot be read. An absent one simply
    // means a session object.
    if (entry->pValue == nullptr || entry->ulValueLen == 0) return CKR_ARGUMENTS_BAD;
    *token = *static_cast<const uint8_t*>(entry->pValue) != 0;
    return CKR_OK;
}

CK_RV TakeNewObjectTemplate(const P11Frame& f, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                            std::vector<CK_ATTRIBUTE>* single, bool* onToken)
{
    // The copy with each type once is made first, so TemplateToken and CheckValueSizes see a
    // single entry per type.
    CK_RV rv = SingleValuedTemplate(tmpl, count, single);
    if (rv != CKR_OK) return rv;
    if ((rv = TemplateToken(single->data(), single->size(), onToken)) != CKR_OK) return rv;
    if ((rv = CheckValueSizes(single->data(), single->size())) != CKR_OK) return rv;
    // The read-only test comes last, after the template has passed every check, and it refuses
    // only a token object.
    return *onToken && !f.session->IsRWMode() ? CKR_SESSION_READ_ONLY : CKR_OK;
}

CK_RV CheckFreeMemory(P11Frame& f, const CK_ATTRIBUTE* first, CK_ULONG firstCount, const CK_ATTRIBUTE* second,
                      CK_ULONG secondCount)
{
    CK_ULONG freeMemory = 0;
    CK_ULONG sum = 0;
    // A token that cannot say how much room it has is not a full one.
    const CK_RV rv = f.slot->GetFreePublicMemory(&freeMemory);
    if (rv != CKR_OK) return rv;
    // Both templates count against the same free memory. A sum that would overflow is treated like
    // one that does not fit.
    if (!AddLengths(first, firstCount, &sum) || !AddLengths(second, secondCount, &sum) || sum > freeMemory)
        return CKR_DEVICE_MEMORY;
    return CKR_OK;
}

CK_RV OpenKeyFromKeyCall(P11Frame& f, CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         CK_OBJECT_HANDLE hKey, CK_RV missingKey, CK_ATTRIBUTE_TYPE imposedBy, IObjPtr* key,
                         NewKeyTemplate* effective, IObjPtr* newKey, bool* onToken)
{
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    std::vector<CK_ATTRIBUTE> given;
    if ((rv = TakeNewObjectTemplate(f, tmpl, count, &given, onToken)) != CKR_OK) return rv;
    // The slot frame and the key lookup come after the template steps, so a bad template is
    // answered before a missing key.
    if ((rv = f.SlotFrame(kObjectFrame)) != CKR_OK || (rv = f.Object(hKey, key, missingKey)) != CKR_OK) return rv;
    effective->entries = given;
    ByteVector imposed;
    // If the key lacks the imposing attribute, or holds it empty, the application's template is
    // used unchanged.
    if (imposedBy != 0 && (*key)->DoGetAttr(uint32_t(imposedBy), imposed) == CKR_OK && !imposed.empty()) {
        if ((rv = MergeImposedTemplate(imposed, given.data(), given.size(), &effective->entries, &effective->values)) !=
            CKR_OK)
            return rv;
        // The imposed template may make it a token key.
        if ((rv = TemplateToken(effective->entries.data(), effective->entries.size(), onToken)) != CKR_OK) return rv;
        // This is checked again because the merge may have turned onToken from false to true.
        if (*onToken && !f.session->IsRWMode()) return CKR_SESSION_READ_ONLY;
    }
    std::vector<CK_ATTRIBUTE> stored;
    std::vector<ByteVector> templates;
    // The effective template, not given, is what the new key is built from, so anything the key
    // imposes reaches the object.
    if ((rv = StoreTemplateAttributes(effective->entries.data(), effective->entries.size(), &stored, &templates)) !=
        CKR_OK)
        return rv;
    *newKey = ObjFactory::CreateObject(stored.data(), stored.size());
    // A template the factory cannot build into an object is reported as CKR_TEMPLATE_INCONSISTENT.
    return *newKey ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV CheckPrivateNeedsUser(const P11Frame& f, const IObj& key)
{
    unsigned char isPrivate = 0;
    // A key whose CKA_PRIVATE cannot be read is a general error, not a log-in error.
    if (key.GetAttr<CKA_PRIVATE>(isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
    return isPrivate != 0 && !UserLoggedIn(f) ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

CK_RV FoldKeySetupResult(CK_RV rv)
{
    // Codes in the pass list reach the caller unchanged so it can correct its request; any other
    // code collapses to CKR_GENERAL_ERROR.
    switch (rv) {
        case CKR_OK:
        case CKR_ARGUMENTS_BAD:
        case CKR_MECHANISM_INVALID:
        case CKR_MECHANISM_PARAM_INVALID:
        case CKR_KEY_SIZE_RANGE:
        case CKR_KEY_UNEXTRACTABLE:
        case CKR_KEY_NOT_WRAPPABLE:
        case CKR_TEMPLATE_INCONSISTENT:
        case CKR_TEMPLATE_INCOMPLETE:
            return rv;
        case QXR_NOT_SUPPORTED:
            return CKR_MECHANISM_INVALID;
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV StoreNewKey(P11Frame& f, const IObjPtr& key)
{
    unsigned char onToken = 0;
    // The key's own CKA_TOKEN decides the store, including any value set on the object after the
    // template was read.
    if (key->GetAttr<CKA_TOKEN>(onToken) != CKR_OK) return CKR_GENERAL_ERROR;
    if (onToken == 0) return f.sessions->AddSessionObject(f.session, key);
    IObjectManager* objects = f.slot->GetObjectManager();
    return objects != nullptr ? objects->AddObject(key) : CKR_GENERAL_ERROR;
}

CK_RV ImportIntoCard(P11Frame& f, const IObjPtr& key)
{
    AlgFactory* factory = f.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    // The previous import object is cleared before the new one is made, so a failed creation does
    // not leave a stale one in the session.
    f.session->ClearAlg(AlgKind::ImportKey);
    CK_MECHANISM mechanism{kImportMechanism, nullptr, 0};
    std::unique_ptr<AlgImportKey> import;
    if (factory->CreateImportKeyAlg(&mechanism, key, &import) != CKR_OK || !import) return CKR_GENERAL_ERROR;
    // The import object is kept in the session whether or not Do succeeds, and Do's code is what
    // the caller gets.
    CK_RV rv = import->Do(nullptr, 0, nullptr, nullptr);
    f.session->SetAlg(AlgKind::ImportKey, std::move(import));
    return rv;
}

}  // namespace qx
