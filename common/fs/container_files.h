// The token's two container files, which other software reads to find key
// containers and their keys: their names and byte layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// Container map "mscp"/"cmapfile", smart-card minidriver records: 40
// UTF-16LE name units, flags, reserved, signature and key-exchange key sizes
// in bits (LE).
constexpr const char* kCmapDir = "mscp";
constexpr const char* kCmapFile = "cmapfile";
constexpr size_t CONTAINER_MAP_RECORD_SIZE = 86;
constexpr size_t kCmapNameOffset = 0;
constexpr size_t kCmapFlagsOffset = 80;
constexpr size_t kCmapSigBitsOffset = 82;
constexpr size_t kCmapExchBitsOffset = 84;
constexpr uint8_t kCmapValid = 0x01;
constexpr uint8_t kCmapDefault = 0x02;
constexpr uint32_t kCmapCapacity = 3072;

// Module map "internal"/"containermap": 24-byte header (byte 0 = 1), then per
// container index four key FIDs (sig private, sig public, exch private, exch
// public) and two zero words, all u32 LE.
constexpr const char* kModuleMapDir = "internal";
constexpr const char* kModuleMapFile = "containermap";
constexpr size_t kModuleMapHeaderSize = 24;
constexpr size_t kModuleMapRecordSize = 24;
constexpr size_t kModuleMapKeyFids = 4;

}  // namespace qx
