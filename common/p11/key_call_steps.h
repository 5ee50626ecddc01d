// What the key calls share: the working copy of an application template with
// the defaults they add, the template steps of every call that makes an
// object, the template's CKA_TOKEN, the free-memory test, the
// log-in test of a new key, the fold of their algorithm set-up results, and
// storing a new key (a host-made token key written into a card key file first).
#pragma once

#include <deque>
#include <vector>

#include "common/objects/iobj.h"
#include "common/p11/p11_frame.h"
#include "platform/cryptoki.h"

namespace qx {

// The application's template is never changed (it may be read-only memory):
// the defaults are appended to a copy that grows as needed.
class WorkingTemplate {
public:
    WorkingTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) : entries_(tmpl, tmpl + count) {}
    bool Has(CK_ATTRIBUTE_TYPE type) const;
    // The value is held by the copy, as a CK_ULONG (8 bytes).
    void AddUlongIfAbsent(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    // The entry's value stays where it points.
    void AddIfAbsent(const CK_ATTRIBUTE& entry);
    CK_ATTRIBUTE* data() { return entries_.data(); }
    CK_ULONG size() const { return entries_.size(); }

private:
    std::vector<CK_ATTRIBUTE> entries_;
    std::deque<CK_ULONG> values_;
};

// The first byte of the template's CKA_TOKEN (false when absent); an entry
// without a value is CKR_ARGUMENTS_BAD.
CK_RV TemplateToken(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool* token);

// The template steps of every call that makes an object, after its session is
// open: the template with each type once (SingleValuedTemplate), which the
// call goes on with as *single, its CKA_TOKEN (TemplateToken), the value
// sizes (CheckValueSizes) and a token object refused in a read-only session
// (CKR_SESSION_READ_ONLY).
CK_RV TakeNewObjectTemplate(const P11Frame& f, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                            std::vector<CK_ATTRIBUTE>* single, bool* onToken);

// The template a key call makes its new key from: the application's, with
// what the key the call starts from imposes; the entries point into the
// application's template or into values.
struct NewKeyTemplate {
    std::vector<CK_ATTRIBUTE> entries;
    std::deque<ByteVector> values;
};

// The opening of the calls that make a key from another (unwrap, derive): the
// session, the template's steps (TakeNewObjectTemplate), the slot, the
// key the call starts from (absent: missingKey), the template attribute of
// that key the new key takes (imposedBy, 0 for none; see
// MergeImposedTemplate) and the new key the resulting template describes
// (refused: CKR_TEMPLATE_INCONSISTENT; a malformed template attribute:
// CKR_ATTRIBUTE_VALUE_INVALID) with its CKA_TOKEN.
CK_RV OpenKeyFromKeyCall(P11Frame& f, CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         CK_OBJECT_HANDLE hKey, CK_RV missingKey, CK_ATTRIBUTE_TYPE imposedBy, IObjPtr* key,
                         NewKeyTemplate* effective, IObjPtr* newKey, bool* onToken);

// CKR_DEVICE_MEMORY when the values of the templates together exceed the
// token's free public memory; the read's own failure when the token cannot
// say how much it has.
CK_RV CheckFreeMemory(P11Frame& f, const CK_ATTRIBUTE* first, CK_ULONG firstCount, const CK_ATTRIBUTE* second = nullptr,
                      CK_ULONG secondCount = 0);

// CKR_USER_NOT_LOGGED_IN for a private key while the user is not logged in;
// CKR_GENERAL_ERROR when the flag cannot be read.
CK_RV CheckPrivateNeedsUser(const P11Frame& f, const IObj& key);

// Setting up a key call's algorithm: the codes that tell the caller what to
// change pass (a mechanism without a class is CKR_MECHANISM_INVALID), every
// other failure is CKR_GENERAL_ERROR.
CK_RV FoldKeySetupResult(CK_RV rv);

// Stores a new key by its CKA_TOKEN: a session key with the session manager
// (its handle joins the session's created objects), a token key with the
// slot's object manager. The store's own code is answered.
CK_RV StoreNewKey(P11Frame& f, const IObjPtr& key);

// Writes a key made on the host into a card key file through the token's
// import class, kept in the session's import slot; records the file in the key.
CK_RV ImportIntoCard(P11Frame& f, const IObjPtr& key);

}  // namespace qx
