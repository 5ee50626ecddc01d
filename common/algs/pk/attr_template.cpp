// Encoding and bounds-checked decoding of self-contained attribute templates.
#include "common/algs/pk/attr_template.h"

namespace qx {
namespace {

// Identifies the self-contained form; DecodeAttributeTemplate refuses any data that does not start
// with it.
const uint8_t kMarker[4] = {'Q', 'X', 'T', '1'};
// Each entry header is a 4-byte type followed by a 4-byte length.
constexpr size_t kEntryHeader = 8;

// Big-endian, most significant byte first; for example, 0x00000102 becomes 00 00 01 02.
void PutU32(std::vector<uint8_t>* out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t GetU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Types or lengths that do not fit the 4-byte fields are refused, as are array attributes. *out is
// replaced only on success. A count of 0 yields just the 4 marker bytes.
bool EncodeAttributeTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<uint8_t>* out)
{
    if (tmpl == nullptr && count != 0) return false;
    std::vector<uint8_t> bytes(kMarker, kMarker + sizeof(kMarker));
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        if ((a.type & CKF_ARRAY_ATTRIBUTE) != 0 || a.type > 0xFFFFFFFFUL || a.ulValueLen > 0xFFFFFFFFUL ||
            (a.pValue == nullptr && a.ulValueLen != 0))
            return false;
        PutU32(&bytes, static_cast<uint32_t>(a.type));
        PutU32(&bytes, static_cast<uint32_t>(a.ulValueLen));
        const auto* v = static_cast<const uint8_t*>(a.pValue);
        bytes.insert(bytes.end(), v, v + a.ulValueLen);
    }
    *out = std::move(bytes);
    return true;
}

// Accepts a bare marker as an empty list. Each entry must fit wholly in len; a partial header or
// an overlong value fails, and *out is left as it was.
bool DecodeAttributeTemplate(const uint8_t* data, size_t len, std::vector<TemplateEntry>* out)
{
    if (data == nullptr || len < sizeof(kMarker)) return false;
    for (size_t i = 0; i < sizeof(kMarker); ++i) {
        if (data[i] != kMarker[i]) return false;
    }
    std::vector<TemplateEntry> entries;
    size_t pos = sizeof(kMarker);
    while (pos < len) {
        if (len - pos < kEntryHeader) return false;
        const uint32_t type = GetU32(data + pos);
        const uint32_t valueLen = GetU32(data + pos + 4);
        pos += kEntryHeader;
        // Comparing against len - pos rather than computing pos + valueLen cannot overflow.
        if (valueLen > len - pos) return false;
        entries.push_back({type, std::vector<uint8_t>(data + pos, data + pos + valueLen)});
        pos += valueLen;
    }
    *out = std::move(entries);
    return true;
}

}  // namespace qx
