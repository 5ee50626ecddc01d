// Builds the descriptors a host reads when it enumerates the virtual reader.
#include "emulator/reader/usb_descriptors.h"

#include <cstdio>

#include "emulator/card/setting_values.h"

namespace zemu {

namespace {

constexpr uint8_t kClassSmartCard = 0x0B;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeEndpoint = 0x05;
constexpr uint8_t kTypeCcid = 0x21;
constexpr uint8_t kAttrBulk = 0x02;
constexpr uint8_t kAttrInterrupt = 0x03;

// An endpoint descriptor is seven bytes: length, type, address, attributes, wMaxPacketSize low
// byte then high byte, and interval. For example, maxPacket 64 becomes 0x40, 0x00.
void AppendEndpoint(Bytes& out, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    out.insert(out.end(),
               {7, kTypeEndpoint, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), interval});
}

// A nine-byte interface descriptor with alternate setting 0, and subclass, protocol and string
// index all zero.
void AppendInterface(Bytes& out, uint8_t number, uint8_t numEndpoints, uint8_t cls)
{
    out.insert(out.end(), {9, kTypeInterface, number, 0, numEndpoints, cls, 0, 0, 0});
}

}  // namespace

uint32_t ReaderShape::MaxMessage() const
{
    // An explicit maxmsg wins. Otherwise the default is 271 at TPDU level and 1024 at every other
    // level, character level included.
    if (maxMessage) return maxMessage;
    return level == kLevelTpdu ? 271 : 1024;
}

std::string ReaderShape::Set(const std::string& key, const std::string& value)
{
    uint64_t n = 0;
    std::string error;
    if (key == "vid" || key == "pid") {
        // On a refused value the error text is returned and the id stays as it was.
        error = ReadHex(key, value, 1, 4, &n);
        if (error.empty()) (key == "vid" ? vendorId : productId) = uint16_t(n);
    } else if (key == "level") {
        // The four names map to the enum. Any other value must parse as a number from 0 to 7, so
        // levels with no name are stored as raw dwFeatures bits.
        if (value == "character")
            level = kLevelCharacter;
        else if (value == "tpdu")
            level = kLevelTpdu;
        else if (value == "short")
            level = kLevelShortApdu;
        else if (value == "extended")
            level = kLevelExtendedApdu;
        else if (ReadNumber(key, value, 0, 7, &n).empty())
            level = uint8_t(n);
        else
            error = "bad level '" + value + "': tpdu, extended, short, character or a number from 0 to 7";
    } else if (key == "maxmsg") {
        error = ReadNumber(key, value, 64, 65536, &n);
        if (error.empty()) maxMessage = uint32_t(n);
    } else if (key == "classdesc") {
        // Unlike the numeric keys, a bad classdesc or iface returns at once, before anything is
        // assigned.
        if (value == "full")
            classDescriptor = ClassDescriptor::Full;
        else if (value == "missing")
            classDescriptor = ClassDescriptor::Missing;
        else if (value == "short")
            classDescriptor = ClassDescriptor::Short;
        else
            return "bad classdesc " + value;
    } else if (key == "iface") {
        if (value == "ccid")
            layout = InterfaceLayout::CcidOnly;
        else if (value == "other-first")
            layout = InterfaceLayout::OtherFirst;
        else if (value == "none")
            layout = InterfaceLayout::NoSmartCard;
        else
            return "bad iface " + value;
    } else {
        return "unknown reader setting " + key;
    }
    // Empty when the value was taken.
    return error;
}

std::string ReaderShape::Describe() const
{
    // Both tables are indexed by the enum's value, so their order must follow the enum
    // declarations.
    static const char* const descs[] = {"full", "missing", "short"};
    static const char* const layouts[] = {"ccid", "other-first", "none"};
    char text[160];
    std::snprintf(text, sizeof text, "vid=0x%04X pid=0x%04X level=%u maxmsg=%u classdesc=%s iface=%s", vendorId,
                  productId, level, MaxMessage(), descs[int(classDescriptor)], layouts[int(layout)]);
    return text;
}

Bytes CcidClassDescriptor(const ReaderShape& shape)
{
    // The descriptor starts as 54 zero bytes, so every field not set below, such as the clock and
    // rate counts at 18 and 27, reads as zero.
    Bytes d(kCcidClassDescriptorSize, 0);
    d[0] = uint8_t(kCcidClassDescriptorSize);
    d[1] = kTypeCcid;
    PutLe16(&d[2], 0x0110);      // bcdCCID 1.10
    d[4] = 0;                    // bMaxSlotIndex
    d[5] = 0x01;                 // 5 V
    PutLe32(&d[6], 0x00000002);  // T=1
    PutLe32(&d[10], 4000);       // default clock, kHz
    PutLe32(&d[14], 4000);       // maximum clock
    d[18] = 0;
    PutLe32(&d[19], 10752);  // default data rate
    PutLe32(&d[23], 10752);  // maximum data rate
    d[27] = 0;
    PutLe32(&d[28], 254);  // dwMaxIFSD
    // A Short descriptor cuts the buffer off at this offset, so this field and
    // dwMaxCCIDMessageLength at 44 only reach the host in the full form.
    PutLe32(&d[kOffsetFeatures], shape.Features());
    PutLe32(&d[kOffsetMaxMessage], shape.MaxMessage());
    d[48] = 0xFF;  // bClassGetResponse: echo
    d[49] = 0xFF;  // bClassEnvelope: echo
    d[52] = 0;     // bPINSupport
    d[53] = 1;     // bMaxCCIDBusySlots
    // Truncating to 40 bytes drops dwFeatures and everything after it. bLength is rewritten to
    // match so the host sees a consistent length.
    if (shape.classDescriptor == ClassDescriptor::Short) {
        d.resize(kShortClassDescriptorSize);
        d[0] = uint8_t(kShortClassDescriptorSize);
    }
    return d;
}

Bytes DeviceDescriptor(const ReaderShape& shape)
{
    // bcdUSB 1.10, with class, subclass and protocol left to the interfaces. EP0 packets are 64
    // bytes, bcdDevice is 1.00, the string indices are 1, 2 and 3, and there is one configuration.
    return Bytes{18,
                 kTypeDevice,
                 0x10,
                 0x01,
                 0,
                 0,
                 0,
                 64,
                 uint8_t(shape.vendorId),
                 uint8_t(shape.vendorId >> 8),
                 uint8_t(shape.productId),
                 uint8_t(shape.productId >> 8),
                 0x00,
                 0x01,
                 1,
                 2,
                 3,
                 1};
}

Bytes ConfigurationDescriptor(const ReaderShape& shape)
{
    Bytes body;
    uint8_t interfaces = 0;
    // A vendor interface 0 with a single bulk IN endpoint goes first, which moves the CCID
    // interface to number 1 as CcidInterfaceNumber reports.
    if (shape.layout == InterfaceLayout::OtherFirst) {
        AppendInterface(body, 0, 1, kClassVendor);
        AppendEndpoint(body, 0x84, kAttrBulk, 64, 0);
        ++interfaces;
    }
    // NoSmartCard keeps the same three endpoints but gives the interface the vendor class, and
    // below it also drops the class descriptor.
    AppendInterface(body, shape.CcidInterfaceNumber(), 3,
                    shape.layout == InterfaceLayout::NoSmartCard ? kClassVendor : kClassSmartCard);
    // The class descriptor has to sit after its interface descriptor and before the endpoints,
    // where the host looks for it.
    if (shape.classDescriptor != ClassDescriptor::Missing && shape.layout != InterfaceLayout::NoSmartCard) {
        Bytes cls = CcidClassDescriptor(shape);
        body.insert(body.end(), cls.begin(), cls.end());
    }
    AppendEndpoint(body, kEndpointBulkOut, kAttrBulk, 64, 0);
    AppendEndpoint(body, kEndpointBulkIn, kAttrBulk, 64, 0);
    AppendEndpoint(body, kEndpointInterrupt, kAttrInterrupt, 8, 16);
    ++interfaces;

    // wTotalLength covers the 9-byte header plus the body. For CcidOnly with the full class
    // descriptor that is 9 + 9 + 54 + 3 × 7 = 93.
    uint16_t total = uint16_t(9 + body.size());
    // Configuration value 1 with no string. bmAttributes 0x80 marks the device as bus-powered, and
    // MaxPower 50 is in 2 mA units, so 100 mA.
    Bytes config{9, kTypeConfiguration, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80, 50};
    config.insert(config.end(), body.begin(), body.end());
    return config;
}

}  // namespace zemu
