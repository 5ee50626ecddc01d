// One APDU exchange through the reader device over a scripted USB stack whose
// replies to the exchange messages come from the input (a bring-up is
// answered as a reader does). Byte 0: exchange level and command; then each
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

namespace {

// One brought-up reader per exchange level and message size, kept for the
// whole run: an input that leaves the card in a bad state makes the next
// exchange bring it up again, as it would in the module.
struct Reader {
    FakeUsb usb;
    FakeReader* fake = nullptr;
    std::unique_ptr<qx::libusb_dev_t> dev;
    qxfuzz::Chunks* input = nullptr;
    bool rawSeq = false;

    Reader(uint32_t features, uint32_t maxMessage, const std::string& bus)
    {
        fake = &usb.AddReader(bus, "002", features, maxMessage);
        fake->responder = BringUpResponder([this](FakeReader& r, const Bytes& msg) {
            if (input == nullptr || input->Empty()) return;
            Bytes reply = input->Long();
            if (!rawSeq && reply.size() > 6) reply[6] = msg[6];
            r.Reply(reply);
        });
        dev.reset(new qx::libusb_dev_t(fake->Name(), fake->devRec, &usb));
        dev->getReaderCardStatus();
    }
};

Reader& ReaderFor(uint8_t mode)
{
#ifdef QX_FUZZ_EXTENDED
    const int level = 0;
    static const uint32_t kFeatures[] = {kFeaturesExtended};
#else
    const int level = mode & 1;
    static const uint32_t kFeatures[] = {kFeaturesShortApdu, kFeaturesTpdu};
#endif
    const int size = (mode >> 1) & 1;
    static std::unique_ptr<Reader> readers[2][2];
    std::unique_ptr<Reader>& r = readers[level][size];
    if (!r) r.reset(new Reader(kFeatures[level], size ? 2122 : 271, "00" + std::to_string(1 + level * 2 + size)));
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    const uint8_t mode = in.Byte();
    Reader& reader = ReaderFor(mode);
    reader.fake->replies.clear();
    reader.rawSeq = (mode & 0x80) != 0;
    reader.input = &in;
    qx::libusb_dev_t& dev = *reader.dev;

    // Case 2, case 4 with a short body, case 4 with a body that needs chaining.
    Bytes cmd;
    switch ((mode >> 2) & 3) {
        case 0:
            cmd = {0x00, 0xB0, 0x00, 0x00, 0x00};
            break;
        case 1:
            cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
            break;
        case 2:
            cmd = {0x80, 0xD6, 0x00, 0x00, 0x10};
            cmd.resize(5 + 16, 0x5A);
            cmd.push_back(0x00);
            break;
        default:
            cmd = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x04, 0x00};
            cmd.resize(7 + 1024, 0x3C);
            cmd.push_back(0);
            cmd.push_back(0);
            break;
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
    reader.input = nullptr;
    // The stack's logs would grow with every input; libFuzzer takes growth for a leak.
    reader.fake->written.clear();
    reader.fake->written.shrink_to_fit();
    reader.usb.ClearCalls();
    return 0;
}
