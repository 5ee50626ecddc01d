// The one-value rule of application templates, and template attributes
// between the application's CK_ATTRIBUTE arrays and the self-contained form
// objects keep.
#include "common/p11/template_attribute.h"

#include <cstring>
#include <map>

#include "common/algs/pk/attr_template.h"
#include "common/objects/ec_point.h"
#include "common/p11/object_rules.h"

namespace qx {
namespace {

// The application's arrays need not be aligned for CK_ATTRIBUTE: entries are
// copied in and out.
CK_ATTRIBUTE EntryAt(const void* array, size_t index)
{
    // Reads sizeof(CK_ATTRIBUTE) bytes at index times that size, so the caller must know the array
    // holds at least index+1 whole entries. StoredTemplateValue ensures this by its length check,
    // FillTemplateAttribute by comparing ulValueLen with arrayLength.
    CK_ATTRIBUTE entry;
    std::memcpy(&entry, static_cast<const uint8_t*>(array) + index * sizeof entry, sizeof entry);
    return entry;
}

void PutEntryAt(void* array, size_t index, const CK_ATTRIBUTE& entry)
{
    // Writes back the whole entry (type, pointer and length), so every field of the caller's copy
    // lands in the application's array.
    std::memcpy(static_cast<uint8_t*>(array) + index * sizeof entry, &entry, sizeof entry);
}

// One entry's value as the object keeps that attribute; false when malformed.
bool StoredEntryValue(const CK_ATTRIBUTE& entry, ByteVector* value)
{
    // Rejects a nested template (array flag set), a type wider than 32 bits, which the stored form
    // cannot carry, a length with no value behind it, an oversized value, and a value whose size
    // CheckValueSizes refuses for its type.
    if ((entry.type & CKF_ARRAY_ATTRIBUTE) != 0 || entry.type > 0xFFFFFFFFul ||
        (entry.pValue == nullptr && entry.ulValueLen != 0) || entry.ulValueLen > kAttributeTemplateMax ||
        CheckValueSizes(&entry, 1) != CKR_OK)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(entry.pValue);
    // A narrowed attribute is read as one CK_ULONG and kept as its low 32 bits in host order. For
    // example, a 64-bit CK_ULONG of 2048 is stored as the four bytes of uint32_t 2048.
    if (IsNarrowedAttribute(entry.type)) {
        CK_ULONG wide = 0;
        std::memcpy(&wide, bytes, sizeof wide);
        const auto narrow = static_cast<uint32_t>(wide);
        const auto* n = reinterpret_cast<const uint8_t*>(&narrow);
        value->assign(n, n + sizeof narrow);
        return true;
    }
    // An EC point is kept as the coordinates ParseEcPoint yields; a point it cannot parse makes
    // the entry malformed.
    if (entry.type == CKA_EC_POINT) return ParseEcPoint(bytes, entry.ulValueLen, value);
    value->assign(bytes, bytes + entry.ulValueLen);
    return true;
}

// A stored entry's value as C_GetAttributeValue hands that attribute out.
ByteVector HandedOutValue(const TemplateEntry& entry)
{
    // Only a 4-byte narrowed value is widened back. For example, stored 256 becomes a CK_ULONG 256
    // of sizeof(CK_ULONG) bytes, while any other size is handed out as stored.
    if (IsNarrowedAttribute(entry.type) && entry.value.size() == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        std::memcpy(&narrow, entry.value.data(), sizeof narrow);
        const CK_ULONG wide = narrow;
        const auto* w = reinterpret_cast<const uint8_t*>(&wide);
        return ByteVector(w, w + sizeof wide);
    }
    ByteVector xy;
    // The kept coordinates are re-encoded as DER. If parsing fails or the encoding comes back
    // empty, the stored bytes are handed out unchanged.
    if (entry.type == CKA_EC_POINT && ParseEcPoint(entry.value.data(), entry.value.size(), &xy)) {
        ByteVector der = EcPointToDer(xy);
        if (!der.empty()) return der;
    }
    return entry.value;
}

// Whether two entries of one type give the same value: byte for byte, a
// template attribute's arrays by what they hold (their entries point
// anywhere).
bool SameValue(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    ByteVector first, second;
    // If either array fails to convert, comparison falls back to the byte rule below, which
    // compares the arrays themselves and so the pointers inside them.
    if (IsTemplateAttribute(a.type) && StoredTemplateValue(a, &first) == CKR_OK &&
        StoredTemplateValue(b, &second) == CKR_OK)
        return first == second;
    if (a.ulValueLen != b.ulValueLen) return false;
    // Zero lengths, or one shared pointer, are equal without reading. A null value against a
    // non-null one of the same nonzero length is unequal.
    if (a.ulValueLen == 0 || a.pValue == b.pValue) return true;
    return a.pValue != nullptr && b.pValue != nullptr && std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

}  // namespace

CK_RV SingleValuedTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out)
{
    // A null template with count 0 is accepted and yields an empty out.
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    out->clear();
    out->reserve(count);
    std::map<CK_ATTRIBUTE_TYPE, size_t> named;  // where each type is in *out
    for (CK_ULONG i = 0; i < count; ++i) {
        // emplace keeps the index of a type's first entry, and later entries are checked against
        // that kept one. For example, CKA_SIGN true, CKA_LABEL, CKA_SIGN true yields two entries,
        // but a third CKA_SIGN false is CKR_TEMPLATE_INCONSISTENT.
        const auto [at, first] = named.emplace(tmpl[i].type, out->size());
        if (first)
            out->push_back(tmpl[i]);
        else if (!SameValue((*out)[at->second], tmpl[i]))
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

bool IsTemplateAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

CK_RV StoredTemplateValue(const CK_ATTRIBUTE& given, ByteVector* stored)
{
    if (given.ulValueLen % sizeof(CK_ATTRIBUTE) != 0 || (given.pValue == nullptr && given.ulValueLen != 0))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const size_t count = given.ulValueLen / sizeof(CK_ATTRIBUTE);
    if (count > kAttributeTemplateMaxEntries) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<CK_ATTRIBUTE> entries;
    // values is sized once and never grows, so the pointers each entry takes into it stay valid
    // until EncodeAttributeTemplate reads them.
    std::vector<ByteVector> values(count);
    entries.reserve(count);
    std::map<CK_ATTRIBUTE_TYPE, size_t> named;  // where each type's value is in values
    for (size_t i = 0; i < count; ++i) {
        CK_ATTRIBUTE entry = EntryAt(given.pValue, i);
        if (!StoredEntryValue(entry, &values[i])) return CKR_ATTRIBUTE_VALUE_INVALID;
        // As for the application's own templates: one value for each type.
        const auto [at, first] = named.emplace(entry.type, i);
        if (!first) {
            // Duplicates are compared after conversion to the kept form, so two spellings of one
            // value pass.
            if (values[at->second] != values[i]) return CKR_ATTRIBUTE_VALUE_INVALID;
            continue;
        }
        // An empty value is given a null pointer, never the data() of an empty vector.
        entry.pValue = values[i].empty() ? nullptr : values[i].data();
        entry.ulValueLen = values[i].size();
        entries.push_back(entry);
    }
    ByteVector encoded;
    // The encoding is bounded as well as the entry count, since many small entries can still
    // encode larger than the limit.
    if (!EncodeAttributeTemplate(entries.data(), entries.size(), &encoded) || encoded.size() > kAttributeTemplateMax)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *stored = std::move(encoded);
    return CKR_OK;
}

CK_RV StoreTemplateAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>* out,
                              std::vector<ByteVector>* storage)
{
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    out->assign(tmpl, tmpl + count);
    storage->clear();
    // Reserving count is enough, as at most one value is pushed per entry. Without reallocation,
    // pointers already set into earlier elements stay valid.
    storage->reserve(count);
    for (CK_ATTRIBUTE& entry : *out) {
        if (!IsTemplateAttribute(entry.type)) continue;
        ByteVector stored;
        const CK_RV rv = StoredTemplateValue(entry, &stored);
        // On an error, out and storage are left partly converted; the caller must not use them.
        if (rv != CKR_OK) return rv;
        storage->push_back(std::move(stored));
        entry.pValue = storage->back().data();
        entry.ulValueLen = storage->back().size();
    }
    return CKR_OK;
}

CK_RV MergeImposedTemplate(const ByteVector& imposed, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                           std::vector<CK_ATTRIBUTE>* out, std::deque<ByteVector>* storage)
{
    std::vector<TemplateEntry> entries;
    // The imposed value was stored by this code, so failing to decode it is a general error rather
    // than the application's fault.
    if (!DecodeAttributeTemplate(imposed.data(), imposed.size(), &entries)) return CKR_GENERAL_ERROR;
    // The application's entries come first, and imposed entries it lacks are appended after them.
    out->assign(tmpl, tmpl + count);
    // A template stored before the one-value rule may name a type twice.
    std::map<uint32_t, const ByteVector*> imposedValues;
    for (const TemplateEntry& entry : entries) {
        const auto [at, first] = imposedValues.emplace(entry.type, &entry.value);
        if (!first) {
            if (*at->second != entry.value) return CKR_TEMPLATE_INCONSISTENT;
            continue;
        }
        const CK_ATTRIBUTE* given = FindAttr(tmpl, count, entry.type);
        if (given == nullptr) {
            // storage is a deque because push_back on a deque keeps references to earlier elements
            // valid, so values already pointed to from out do not move.
            storage->push_back(HandedOutValue(entry));
            ByteVector& value = storage->back();
            out->push_back({entry.type, value.empty() ? nullptr : value.data(), value.size()});
            continue;
        }
        // Compared as the object would keep both.
        ByteVector kept;
        // The given value is converted as the object would keep it. A given value that cannot be
        // converted is also CKR_TEMPLATE_INCONSISTENT.
        if (!StoredEntryValue(*given, &kept) || kept != entry.value) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

CK_RV FillTemplateAttribute(const ByteVector& stored, CK_ATTRIBUTE& entry)
{
    std::vector<TemplateEntry> entries;
    if (!DecodeAttributeTemplate(stored.data(), stored.size(), &entries)) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // For example, with 24-byte entries a three-entry template needs 72 bytes.
    const CK_ULONG arrayLength = entries.size() * sizeof(CK_ATTRIBUTE);
    if (entry.pValue == nullptr) {
        entry.ulValueLen = arrayLength;
        return CKR_OK;
    }
    if (entry.ulValueLen < arrayLength) {
        // A short array gets its length set to CK_UNAVAILABLE_INFORMATION, and no entry is
        // touched.
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    entry.ulValueLen = arrayLength;
    bool learning = true;
    // Learning mode is decided before anything is written. With no stored entries it is trivially
    // true and nothing is filled.
    for (size_t i = 0; i < entries.size(); ++i) learning = learning && EntryAt(entry.pValue, i).pValue == nullptr;
    bool invalid = false, tooSmall = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        CK_ATTRIBUTE out = EntryAt(entry.pValue, i);
        // When learning, entry i is paired with stored entry i whatever type the application wrote
        // there. Otherwise the first stored entry of the named type is used.
        const TemplateEntry* found = learning ? &entries[i] : nullptr;
        for (size_t k = 0; found == nullptr && k < entries.size(); ++k)
            if (entries[k].type == out.type) found = &entries[k];
        if (learning) out.type = entries[i].type;
        if (found == nullptr) {
            out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
        } else {
            const ByteVector value = HandedOutValue(*found);
            // A null value only learns the length. A non-null one shorter than the value gets
            // CK_UNAVAILABLE_INFORMATION.
            if (out.pValue != nullptr && out.ulValueLen < value.size()) {
                out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                tooSmall = true;
            } else {
                if (out.pValue != nullptr && !value.empty()) std::memcpy(out.pValue, value.data(), value.size());
                out.ulValueLen = value.size();
            }
        }
        // Each entry is written back even when another fails, so the application sees every
        // entry's length.
        PutEntryAt(entry.pValue, i, out);
    }
    // An unknown type outranks a short buffer when both occur.
    if (invalid) return CKR_ATTRIBUTE_TYPE_INVALID;
    return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

}  // namespace qx
