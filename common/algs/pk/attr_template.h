// Self-contained form of attribute templates (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE) kept
// as an attribute value: the marker "QXT1", then per entry type (4 bytes), length (4 bytes,
// both big-endian) and the value bytes. It holds no pointers, so it means the same in any
// process and in a token object file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cryptoki.h"

namespace qx {

// The longest self-contained template a key keeps, and so the most entries it
// holds (each takes at least its type and length after the marker).
constexpr size_t kAttributeTemplateMax = 1024;
constexpr size_t kAttributeTemplateMaxEntries = (kAttributeTemplateMax - 4) / 8;

struct TemplateEntry {
    uint32_t type;
    std::vector<uint8_t> value;
};

// Deep copy of a caller's template; false for a null value with a non-zero length or a
// nested array attribute.
bool EncodeAttributeTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<uint8_t>* out);
// False for anything but a well-formed self-contained template (the raw CK_ATTRIBUTE
// array form, whose pointers cannot be trusted, included).
bool DecodeAttributeTemplate(const uint8_t* data, size_t len, std::vector<TemplateEntry>* out);

}  // namespace qx
