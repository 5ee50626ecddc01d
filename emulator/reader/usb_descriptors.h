// The reader's USB shape (ids, exchange level, CCID class descriptor) and the
// raw device and configuration descriptors built from it.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/reader/reader_bytes.h"

namespace zemu {

// Exchange levels as coded in dwFeatures bits 16-18.
enum ExchangeLevel : uint8_t {
    kLevelCharacter = 0,
    kLevelTpdu = 1,
    kLevelShortApdu = 2,
    kLevelExtendedApdu = 4,
};

enum class ClassDescriptor { Full, Missing, Short };

enum class InterfaceLayout {
    CcidOnly,     // one smart-card interface
    OtherFirst,   // a vendor interface ahead of the smart-card one
    NoSmartCard,  // no interface of class 0x0B at all
};

struct ReaderShape {
    uint16_t vendorId = 0x3A7D;
    uint16_t productId = 0x5101;
    uint8_t level = kLevelTpdu;
    uint32_t maxMessage = 0;  // 0: 271 for TPDU readers, 1024 otherwise
    ClassDescriptor classDescriptor = ClassDescriptor::Full;
    InterfaceLayout layout = InterfaceLayout::CcidOnly;

    uint32_t Features() const { return uint32_t(level) << 16 | 0x30; }
    uint32_t MaxMessage() const;
    uint8_t CcidInterfaceNumber() const { return layout == InterfaceLayout::OtherFirst ? 1 : 0; }

    // "key=value" settings: vid, pid (hex), level (character|tpdu|short|extended|0..7),
    // maxmsg (64..65536), classdesc (full|missing|short), iface (ccid|other-first|none).
    // Returns an error text, empty on success; a refused value changes nothing.
    std::string Set(const std::string& key, const std::string& value);
    std::string Describe() const;
};

constexpr size_t kCcidClassDescriptorSize = 54;
constexpr size_t kShortClassDescriptorSize = 40;  // ends before dwFeatures
constexpr size_t kOffsetFeatures = 40;
constexpr size_t kOffsetMaxMessage = 44;

constexpr uint8_t kEndpointBulkOut = 0x01;
constexpr uint8_t kEndpointBulkIn = 0x82;
constexpr uint8_t kEndpointInterrupt = 0x83;

Bytes CcidClassDescriptor(const ReaderShape& shape);
Bytes DeviceDescriptor(const ReaderShape& shape);
Bytes ConfigurationDescriptor(const ReaderShape& shape);

}  // namespace zemu
