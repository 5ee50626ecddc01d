// Templates at the Cryptoki boundary: the rule every application template
// follows (each attribute type with one value), and the template attributes
// (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE), which an
// application gives and reads as arrays of CK_ATTRIBUTE while the object keeps
// the self-contained form of attr_template.h, each entry as an object keeps
// that attribute (a CK_ULONG in 4 bytes, an EC point as its coordinates).
#pragma once

#include <deque>
#include <vector>

#include "common/objects/iobj.h"
#include "platform/cryptoki.h"

namespace qx {

// The template as every call that takes one goes on with: each attribute
// type once, in the order first named, the entries pointing where the
// application's do. A type named twice with different values is
// CKR_TEMPLATE_INCONSISTENT (a call would check one value and keep the
// other); named twice with the same value it is kept once. A template
// attribute's arrays are compared as the object would keep them.
CK_RV SingleValuedTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out);

bool IsTemplateAttribute(CK_ATTRIBUTE_TYPE type);

// The self-contained form of a template attribute as the application gave it:
// a deep copy of its array. CKR_ATTRIBUTE_VALUE_INVALID for a malformed array:
// a length that is not a whole number of entries, no array behind a length,
// an entry without its value, a nested template, an entry whose value has the
// wrong size for its type (as CheckValueSizes) or is no EC point, a type
// named twice with different values, or more than a key may keep. A type
// named twice with the same value is kept once.
CK_RV StoredTemplateValue(const CK_ATTRIBUTE& given, ByteVector* stored);

// A copy of the template with every template attribute in its self-contained
// form, to make a new object from: the entries point into tmpl or into
// *storage. The first malformed template's code is answered.
CK_RV StoreTemplateAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out,
                              std::vector<ByteVector>* storage);

// The template of a key made with a key that imposes one (an unwrapping key's
// CKA_UNWRAP_TEMPLATE, a base key's CKA_DERIVE_TEMPLATE, in its stored
// form): the application's entries, then each imposed entry it did not give,
// as an application gives that attribute (the added values live in
// *storage). tmpl names each type once
// (SingleValuedTemplate). An entry the application gave with another value,
// or a stored template naming a type twice with different values, is
// CKR_TEMPLATE_INCONSISTENT; a stored value that is no template
// CKR_GENERAL_ERROR.
CK_RV MergeImposedTemplate(const ByteVector& imposed, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                           std::vector<CK_ATTRIBUTE>* out, std::deque<ByteVector>* storage);

// Hands a stored template out into the application's entry as an array of
// CK_ATTRIBUTE, each value as C_GetAttributeValue hands that attribute out. A
// null value learns the array's length; an array whose entries all have null
// values learns each entry's type and length, in order; any other array is
// filled entry by entry, by the types it names. A stored value that is no
// template, or an entry type the template lacks, is CKR_ATTRIBUTE_TYPE_INVALID;
// a buffer too short CKR_BUFFER_TOO_SMALL (in this order of precedence); such
// an entry's length is CK_UNAVAILABLE_INFORMATION.
CK_RV FillTemplateAttribute(const ByteVector& stored, CK_ATTRIBUTE& entry);

}  // namespace qx
