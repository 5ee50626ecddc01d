// The attribute rules of the object calls, apart from sessions and slots:
// CKA_PRIVATE defaulting, the checks of a new key, what C_GetAttributeValue
// hands out, what C_SetAttributeValue may change, and the search match. The
// container name of an object comes in through a callback, so the rules need
// no slot.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/objects/iobj.h"
#include "platform/cryptoki.h"

namespace qx {

// The computed CKA_CONTAINER_NAME of an object: CKR_OK with the text,
// QXR_NOT_FOUND when the object has none, another code when computing it
// failed (the call then ends with that code).
using ContainerNameFn = std::function<CK_RV(std::string* name)>;

// Whether a template pointer and count can describe a real template: no
// null array with entries, and no count beyond 32 bits (no template is that
// long, and walking one would read far past the caller's array).
inline bool TemplateArgsOk(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    return (tmpl != nullptr || count == 0) && count <= 0xFFFFFFFFul;
}

// The CKA_PRIVATE value a new object gets when its template has none, for a
// session in the given state; false when the class keeps its own default.
bool DefaultPrivate(CK_STATE state, CK_OBJECT_CLASS objectClass, bool* value);

// CKR_ATTRIBUTE_VALUE_INVALID when a template entry has the wrong size for
// its type: a CK_ULONG attribute not given as a CK_ULONG (or with a value
// past 32 bits, which the object cannot hold), a CK_BBOOL one not as one
// byte; CKR_ATTRIBUTE_TYPE_INVALID for the type the object store keeps for
// its own pending-pair record. Checked before a call makes or changes anything.
CK_RV CheckValueSizes(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// How a new key came to be, for CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE
// and CKA_LOCAL: a key that existed outside the token (created, unwrapped)
// has all three false; a generated key takes the first two from
// CKA_SENSITIVE and CKA_EXTRACTABLE (its caller makes it local).
enum class KeyOrigin { Outside, Generated };

// Sets the two flags on a new private or secret key, and CKA_LOCAL false on
// any key from outside (other objects are left alone). A template that gave
// either flag a contradicting value is CKR_TEMPLATE_INCONSISTENT; one that
// gives a key from outside CKA_LOCAL true is CKR_ATTRIBUTE_READ_ONLY.
CK_RV SettleKeyOrigin(IObj& key, const CK_ATTRIBUTE* tmpl, CK_ULONG count, KeyOrigin origin);

// An EC key from outside (created, unwrapped) names its curve and holds a key
// of it: a private key without CKA_EC_PARAMS or CKA_VALUE, a public key
// without CKA_EC_PARAMS or CKA_EC_POINT is CKR_TEMPLATE_INCOMPLETE; a private
// value that is no private key of the curve is CKR_ATTRIBUTE_VALUE_INVALID.
// Either way no signature could be made or checked with it. Other objects pass.
CK_RV CheckEcKey(const IObj& key);

// A key the token did not make (created, unwrapped, derived) cannot claim it
// did: a template giving CKA_LOCAL true is CKR_ATTRIBUTE_READ_ONLY.
CK_RV RefuseClaimedLocal(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// A created secret key whose CKA_VALUE_LEN is answered from its value: a
// CKA_VALUE_LEN in the template must agree with the value's length
// (CKR_TEMPLATE_INCONSISTENT otherwise).
CK_RV CheckCreatedValueLen(const IObj& key);

// Fills every template entry from the object (all entries, whatever earlier
// ones gave). The CK_ULONG attributes come out as 8 bytes; CKA_EC_POINT as
// its DER OCTET STRING; a template attribute as an array of CK_ATTRIBUTE
// (template_attribute.h); a buffer too short gets nothing written. The secret
// values of a sensitive or unextractable key are kept back. A variable-length
// secret key's CKA_VALUE_LEN is its value's length; CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE are never true on a key that is not sensitive, or is
// extractable, whatever an object file says. Result: CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
// CKR_BUFFER_TOO_SMALL, CKR_ARGUMENTS_BAD in this order of precedence, or the
// container name's failure code.
CK_RV FillAttributes(const IObj& object, CK_ATTRIBUTE* tmpl, CK_ULONG count, const ContainerNameFn& containerName);

// Checks every entry of a C_SetAttributeValue template against the object
// before anything is applied: the first refusal is answered and the object
// stays as it was. A type the standard does not define and the object does
// not answer (a stored one, or its container name) is
// CKR_ATTRIBUTE_TYPE_INVALID, as C_GetAttributeValue answers it; a value of
// the wrong form is refused next; then an attribute the class keeps as it was
// made (attribute_change_rule.h), or a one-way flag set back, is
// CKR_ATTRIBUTE_READ_ONLY. The session-dependent checks come before this one.
CK_RV CheckSetTemplate(const IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       const ContainerNameFn& containerName);

// Applies a template that CheckSetTemplate passed; a template attribute is
// stored in its self-contained form. A key that stops being sensitive or
// becomes extractable loses CKA_ALWAYS_SENSITIVE or CKA_NEVER_EXTRACTABLE for
// good.
CK_RV ApplySetTemplate(IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// The template with CKA_EC_POINT in its stored form, for a new object: the
// entries point into the caller's template or into *storage. False when a
// point has none of the accepted forms.
bool NormaliseCreateTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out,
                             std::vector<ByteVector>* storage);

// Whether the object matches every template entry (an empty template
// matches every object).
bool MatchesTemplate(const IObj& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     const ContainerNameFn& containerName);

}  // namespace qx
