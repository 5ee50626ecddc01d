// A scripted USB stack for the transport and monitor tests: virtual readers
// with real libusb 0.1 descriptor records, and a responder per reader that
// answers each CCID message the module writes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <usb.h>

#include "common/monitor/usb_lib.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFeaturesTpdu = 0x00010030;
constexpr uint32_t kFeaturesExtended = 0x00040030;
constexpr uint32_t kFeaturesShortApdu = 0x00020030;
constexpr uint32_t kFeaturesCharacter = 0x00000030;

struct FakeReader;

// Answers one host message; pushes replies with Reply().
using Responder = std::function<void(FakeReader& reader, const Bytes& msg)>;

struct FakeReader {
    FakeReader(const std::string& bus, const std::string& file, uint16_t vid, uint16_t pid, uint32_t features,
               uint32_t maxMessage);
    FakeReader(const FakeReader&) = delete;

    // Descriptor records as libusb 0.1 lays them out.
    struct usb_bus busRec {};
    struct usb_device devRec {};
    struct usb_config_descriptor config {};
    struct usb_interface interfaces[2]{};
    struct usb_interface_descriptor alts[2]{};
    struct usb_endpoint_descriptor endpoints[3]{};
    unsigned char extra[54]{};

    // Puts a non-smart-card interface first (the search must skip it).
    void AddOtherInterfaceFirst();
    void SetClassDescriptorLength(int len);
    void RemoveSmartCardInterface();

    void Reply(const Bytes& reply) { replies.push_back(reply); }
    std::string Name() const { return std::string(devRec.filename) + ":" + busRec.dirname; }

    Responder responder;
    std::deque<Bytes> replies;
    std::vector<Bytes> written;   // every message written, in order
    std::deque<int> writeErrors;  // results of the next writes (0 = normal)
    bool present = false;         // as of the last scan
    bool plugged = true;
};

class FakeUsb : public qx::IUsbLib {
public:
    ~FakeUsb() override;
    FakeReader& AddReader(const std::string& bus, const std::string& file, uint32_t features = kFeaturesTpdu,
                          uint32_t maxMessage = 271, uint16_t vid = 0x3A7D, uint16_t pid = 0x5101);
    // Plugging takes effect at the next bus scan (FindDevices).
    void Unplug(FakeReader& r);
    void Replug(FakeReader& r);
    // Runs `change` with the bus held, so that all of it lands in one scan.
    void Change(const std::function<void()>& change);
    int Scans();

    // Calls made, e.g. "open 002:001", "claim 0", "close".
    std::vector<std::string> Calls();
    void ClearCalls();
    int OpenHandles();

    void Init() override {}
    int FindBusses() override { return 0; }
    int FindDevices() override;
    struct usb_bus* GetBusses() override;
    usb_dev_handle* Open(struct usb_device* dev) override;
    int Close(usb_dev_handle* h) override;
    int Reset(usb_dev_handle* h) override;
    int DetachKernelDriver(usb_dev_handle* h, int ifc) override;
    int ClaimInterface(usb_dev_handle* h, int ifc) override;
    int ReleaseInterface(usb_dev_handle* h, int ifc) override;
    int BulkWrite(usb_dev_handle* h, int ep, const char* bytes, int size, int timeoutMs) override;
    int BulkRead(usb_dev_handle* h, int ep, char* bytes, int size, int timeoutMs) override;
    int ResetEp(usb_dev_handle*, unsigned int) override { return 0; }
    int ClearHalt(usb_dev_handle*, unsigned int) override { return 0; }
    // One node file for every scripted reader, private to this stack.
    std::string NodePath(const struct usb_device*) override;

    bool failOpen = false;
    bool failClaim = false;
    // A read with no reply waits (up to its time-out) for one, as a real
    // stack does, instead of failing at once.
    bool waitForReplies = false;
    // The next bus scans throw this many times (a failed allocation in a poll).
    int throwingScans = 0;

private:
    FakeReader* ReaderOf(usb_dev_handle* h);
    void Relink();

    std::recursive_mutex lock_;
    std::vector<std::unique_ptr<FakeReader>> readers_;
    std::map<usb_dev_handle*, FakeReader*> handles_;
    std::vector<std::string> calls_;
    struct usb_bus* head_ = nullptr;
    int scans_ = 0;
    std::string node_;
};

// CCID replies as a reader builds them, echoing the message's bSeq.
Bytes SlotStatus(const Bytes& msg, uint8_t status, uint8_t error = 0);
Bytes DataBlock(const Bytes& msg, const Bytes& data, uint8_t status = 0, uint8_t chain = 0);
Bytes Parameters(const Bytes& msg);

// Answers the bring-up messages (status, power, parameters, PPS, IFS) and
// passes exchange blocks to `exchange`; `slotStatus` is the GetSlotStatus bStatus.
// `powerOn` runs at each power-on.
Responder BringUpResponder(std::function<void(FakeReader&, const Bytes&)> exchange,
                           std::function<void()> powerOn = nullptr, uint8_t* slotStatus = nullptr);

// A T=1 card behind a TPDU reader, strict about sequence numbers: it executes
// each complete APDU with `apdu` and answers in I-blocks of at most 32 bytes.
struct T1Card {
    std::function<Bytes(const Bytes&)> apdu;
    uint8_t expected = 0;  // N(S) of the next host I-block
    uint8_t own = 0;       // N(S) of the next card I-block
    Bytes command;
    Bytes pending;  // response bytes not yet sent
    Bytes last;     // last block sent
    std::vector<Bytes> executed;
    void PowerUp()
    {
        expected = own = 0;
        command.clear();
        pending.clear();
        last.clear();
    }
    // The reply block to one host block.
    Bytes OnBlock(const Bytes& block);
};

Bytes T1Block(uint8_t pcb, const Bytes& inf = {});

}  // namespace qxtest
