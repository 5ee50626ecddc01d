// Reflected CRC-32 of names, the rule that turns a name into a System V key.
#include "platform/crc32.h"

namespace qx {

CCRC32::CCRC32()
{
    // One table entry per byte value: eight shift steps, XORing in the reflected polynomial
    // whenever a 1 bit drops out.
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        table_[i] = crc;
    }
}

uint32_t CCRC32::GetCRC32(const void* data, size_t length) const
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        // The register's low byte XOR the next input byte indexes the table, doing eight bit steps
        // at once.
        crc = table_[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t CCRC32::GetCRC32(const std::string& text) const { return GetCRC32(text.data(), text.size()); }

int32_t StringToKey(const std::string& name)
{
    static const CCRC32 crc;
    uint32_t value = crc.GetCRC32(name);
    // An empty name gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0, so it lands here as well.
    if (value == 0) return QX_NO_KEY;
    return static_cast<int32_t>(value);
}

}  // namespace qx
