// Test client: finds the readers through the production monitor and sends
// raw APDUs with Transmit. Started as a separate process by the emulator tests.
//   apdu_client list                 prints the readers the monitor reports
//   apdu_client watch MS             lets the monitor poll for MS ms, then lists
//   apdu_client status BUS           brings the reader on BUS up, then exits
//   apdu_client once BUS HEX         one APDU; prints "rv=XX sw=XXXX len=N"
//   apdu_client loop BUS N TAG       N exchanges: GET CHALLENGE and tagged
//                                    70-byte commands in turn; exit 0 when all
//                                    succeeded
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"

namespace {

class HoldingSink : public qx::IReaderSink {
public:
    bool OnInsert(qx::qx_dev_t* dev, unsigned long*) override
    {
        std::lock_guard<std::mutex> g(lock);
        devices.emplace_back(dev);
        return true;
    }
    void OnRemove(qx::qx_dev_t* dev) override
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if (it->get() == dev) {
                devices.erase(it);
                return;
            }
    }
    void OnError() override {}
    qx::qx_dev_t* OnBus(const std::string& bus)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& d : devices)
            if (d->GetName().size() > bus.size() &&
                d->GetName().compare(d->GetName().size() - bus.size(), bus.size(), bus) == 0)
                return d.get();
        return nullptr;
    }
    std::mutex lock;
    std::vector<std::unique_ptr<qx::qx_dev_t>> devices;
};

std::vector<uint8_t> FromHex(const char* hex)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(uint8_t(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    HoldingSink sink;
    qx::ReaderContext ctx(&sink);
    if (ctx.PopulateAll() != 0) return 3;

    if (mode == "watch" && argc >= 3) usleep(useconds_t(std::atoi(argv[2])) * 1000);
    if (mode == "list" || mode == "watch") {
        std::lock_guard<std::mutex> g(sink.lock);
        for (auto& d : sink.devices) std::printf("%s\n", d->GetName().c_str());
        return 0;
    }
    if (argc < 3) return 2;
    qx::qx_dev_t* dev = sink.OnBus(std::string(":") + argv[2]);
    if (dev == nullptr) {
        std::fprintf(stderr, "no reader on bus %s\n", argv[2]);
        return 4;
    }
    if (mode == "status") return 0;
    if (mode == "once" && argc >= 4) {
        std::vector<uint8_t> cmd = FromHex(argv[3]);
        uint8_t resp[4096];
        uint32_t len = sizeof(resp);
        uint8_t sw1 = 0, sw2 = 0;
        uint32_t rv = dev->Transmit(cmd.data(), uint32_t(cmd.size()), resp, &len, &sw1, &sw2);
        std::printf("rv=%02X sw=%02X%02X len=%u\n", rv, sw1, sw2, rv == 0 ? len : 0);
        return 0;
    }
    if (mode == "loop" && argc >= 5) {
        const int n = std::atoi(argv[3]);
        const int tag = std::atoi(argv[4]);
        int failures = 0;
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> cmd;
            if (i % 2 == 0) {
                cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
            } else {
                // GET DATA with 65 data bytes: tag, counter, then a fill the transcript can check.
                cmd = {0x00, 0xCA, 0x00, 0x00, 65, uint8_t(tag), uint8_t(i >> 8), uint8_t(i)};
                for (int k = 3; k < 65; ++k) cmd.push_back(uint8_t(k));
            }
            uint8_t resp[4096];
            uint32_t len = sizeof(resp);
            uint8_t sw1 = 0, sw2 = 0;
            uint32_t rv = dev->Transmit(cmd.data(), uint32_t(cmd.size()), resp, &len, &sw1, &sw2);
            bool ok = rv == 0 && (i % 2 == 1 || (sw1 == 0x90 && sw2 == 0x00 && len == 8));
            if (!ok) {
                std::fprintf(stderr, "exchange %d: rv=%02X sw=%02X%02X len=%u\n", i, rv, sw1, sw2, len);
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    }
    return 2;
}
