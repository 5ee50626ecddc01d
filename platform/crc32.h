// Names to System V keys: the reflected CRC-32 (polynomial 0x04C11DB7,
// initial and final value 0xFFFFFFFF) of the name's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

class CCRC32 {
public:
    CCRC32();
    uint32_t GetCRC32(const std::string& text) const;
    uint32_t GetCRC32(const void* data, size_t length) const;

private:
    uint32_t table_[256];
};

// The key of a name: its CRC-32, except that a CRC of 0 (also the empty name)
// gives -1, which every caller takes as "no key".
constexpr int32_t QX_NO_KEY = -1;
int32_t StringToKey(const std::string& name);

}  // namespace qx
