// One APDU exchange through the reader device over a scripted USB stack whose
// replies to the exchange messages come from the input (the bring-up itself
// is answered as a reader does). Byte 0: exchange level and command; then each
// reply with a two-byte length before it. Unless bit 7 of byte 0 is set, a
// reply's bSeq is made the message's, so the input reaches the data.
// Built twice: at short-APDU / TPDU level, and at extended-APDU level where
// replies are chained data blocks reassembled by the device.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/monitor/libusb_dev.h"
#include "tests/common/monitor/fake_usb.h"
#include "tests/fuzz/chunks.h"

using namespace qxtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    const uint8_t mode = in.Byte();
#ifdef QX_FUZZ_EXTENDED
    const uint32_t features = kFeaturesExtended;
#else
    const uint32_t features = (mode & 1) ? kFeaturesTpdu : kFeaturesShortApdu;
#endif
    const uint32_t maxMessage = (mode & 2) ? 2122 : 271;
    FakeUsb usb;
    FakeReader& reader = usb.AddReader("001", "002", features, maxMessage);
    const bool rawSeq = (mode & 0x80) != 0;
    reader.responder = BringUpResponder([&in, rawSeq](FakeReader& r, const Bytes& msg) {
        if (in.Empty()) return;
        Bytes reply = in.Long();
        if (!rawSeq && reply.size() > 6) reply[6] = msg[6];
        r.Reply(reply);
    });
    qx::libusb_dev_t dev(reader.Name(), reader.devRec, &usb);
    if (dev.getReaderCardStatus() != 0) return 0;

    // Case 2, case 4 with a short body, case 4 with a body that needs chaining.
    Bytes cmd;
    switch ((mode >> 2) & 3) {
    case 0: cmd = {0x00, 0xB0, 0x00, 0x00, 0x00}; break;
    case 1: cmd = {0x00, 0x84, 0x00, 0x00, 0x08}; break;
    case 2: cmd = {0x80, 0xD6, 0x00, 0x00, 0x10}; cmd.resize(5 + 16, 0x5A); cmd.push_back(0x00); break;
    default: cmd = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x04, 0x00}; cmd.resize(7 + 1024, 0x3C); cmd.push_back(0); cmd.push_back(0); break;
    }
    const uint32_t capacity = (mode & 0x10) ? 4096 : 64;
    std::vector<uint8_t> resp(capacity);
    for (int i = 0; i < 2 && !in.Empty(); ++i) {
        uint32_t len = capacity;
        uint8_t sw1 = 0, sw2 = 0;
        if (dev.Transmit(cmd.data(), static_cast<uint32_t>(cmd.size()), resp.data(), &len, &sw1, &sw2) == 0 &&
            len > capacity)
            std::abort();
    }
    return 0;
}
