// The scripted USB stack of the transport and monitor tests.
#include "tests/common/monitor/fake_usb.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace qxtest {

namespace {
// Writes v little-endian into four bytes; for example 271 (0x10F) becomes 0F 01 00 00.
void PutLe32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Builds a reply of the 10-byte header plus dataLen zeroed data bytes. Byte 0 is the type and
// bytes 1-4 hold dataLen little-endian. Byte 6 is copied from the host message so the reply
// carries its bSeq, followed by status, error and byte 9. Byte 5 stays 0, and a message shorter
// than 7 bytes gets 0 in byte 6.
Bytes Header(uint8_t type, const Bytes& msg, size_t dataLen, uint8_t status, uint8_t error, uint8_t b9)
{
    Bytes r(10 + dataLen, 0);
    r[0] = type;
    PutLe32(r.data() + 1, uint32_t(dataLen));
    r[6] = msg.size() > 6 ? msg[6] : 0;
    r[7] = status;
    r[8] = error;
    r[9] = b9;
    return r;
}

// XOR of every byte, 0 for an empty vector; T1Block appends it as the block's check byte.
uint8_t Lrc(const Bytes& b)
{
    uint8_t x = 0;
    for (uint8_t c : b) x ^= c;
    return x;
}
}  // namespace

// Links the records into one chain as libusb 0.1 presents them: bus, device, one configuration,
// one interface and one alternate setting, with three endpoints and a class descriptor in extra.
FakeReader::FakeReader(const std::string& bus, const std::string& file, uint16_t vid, uint16_t pid, uint32_t features,
                       uint32_t maxMessage)
{
    // The records are value-initialised, so copying at most size-1 bytes always leaves a
    // terminating NUL.
    std::strncpy(busRec.dirname, bus.c_str(), sizeof(busRec.dirname) - 1);
    std::strncpy(devRec.filename, file.c_str(), sizeof(devRec.filename) - 1);
    devRec.bus = &busRec;
    devRec.descriptor.idVendor = vid;
    devRec.descriptor.idProduct = pid;
    devRec.descriptor.bNumConfigurations = 1;
    devRec.config = &config;
    config.bNumInterfaces = 1;
    config.interface = interfaces;
    interfaces[0].num_altsetting = 1;
    interfaces[0].altsetting = &alts[0];
    alts[0].bInterfaceClass = 0x0B;
    alts[0].bInterfaceNumber = 0;
    alts[0].bNumEndpoints = 3;
    alts[0].endpoint = endpoints;
    // Endpoint records of length 7 and type 5: 0x01 bulk OUT and 0x82 bulk IN with 64-byte
    // packets, and 0x83 interrupt IN with 8-byte packets.
    endpoints[0] = {7, 5, 0x01, 0x02, 64, 0, 0, 0, nullptr, 0};
    endpoints[1] = {7, 5, 0x82, 0x02, 64, 0, 0, 0, nullptr, 0};
    endpoints[2] = {7, 5, 0x83, 0x03, 8, 0, 0, 0, nullptr, 0};
    // The descriptor's first byte is its own length (54 here); features and the maximum message
    // length go at offsets 40 and 44, little-endian.
    extra[0] = sizeof(extra);
    extra[1] = 0x21;
    PutLe32(extra + 40, features);
    PutLe32(extra + 44, maxMessage);
    alts[0].extra = extra;
    alts[0].extralen = sizeof(extra);
}

// Moves the reader's interface to slot 1 as interface number 1 and puts a class 0x03 interface
// with no endpoints or extra bytes in slot 0. A second call would copy that blank interface over
// slot 1. Afterwards SetClassDescriptorLength and RemoveSmartCardInterface act on alts[0], which
// is then the other interface.
void FakeReader::AddOtherInterfaceFirst()
{
    interfaces[1] = interfaces[0];
    alts[1] = alts[0];
    interfaces[1].altsetting = &alts[1];
    alts[0] = {};
    alts[0].bInterfaceClass = 0x03;
    alts[0].bInterfaceNumber = 0;
    alts[1].bInterfaceNumber = 1;
    config.bNumInterfaces = 2;
}

// Sets both the length byte inside the descriptor and the length libusb reports; a value below 48
// leaves the fields at offsets 40-47 outside the reported bytes.
void FakeReader::SetClassDescriptorLength(int len)
{
    extra[0] = uint8_t(len);
    alts[0].extralen = len;
}

void FakeReader::RemoveSmartCardInterface() { alts[0].bInterfaceClass = 0xFF; }

// Readers are owned by the stack and never removed, so the returned reference lives as long as the
// FakeUsb.
FakeReader& FakeUsb::AddReader(const std::string& bus, const std::string& file, uint32_t features, uint32_t maxMessage,
                               uint16_t vid, uint16_t pid)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    readers_.emplace_back(new FakeReader(bus, file, vid, pid, features, maxMessage));
    readers_.back()->present = true;  // usable at once by tests that skip the scan
    return *readers_.back();
}

// Only flips plugged; present, which Open and the bulk calls check, follows at the next
// FindDevices.
void FakeUsb::Unplug(FakeReader& r)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    r.plugged = false;
}

void FakeUsb::Replug(FakeReader& r)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    r.plugged = true;
}

// The lock is recursive, so change may itself call Unplug, Replug or AddReader, and a scan on
// another thread waits until all of change is done.
void FakeUsb::Change(const std::function<void()>& change)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    change();
}

int FakeUsb::Scans()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return scans_;
}

// A throwing scan leaves scans_, present and the bus list untouched.
int FakeUsb::FindDevices()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (throwingScans > 0) {
        --throwingScans;
        throw std::bad_alloc();
    }
    ++scans_;
    for (auto& r : readers_) r->present = r->plugged;
    Relink();
    return 0;
}

// One bus record per reader, in the order the readers were added.
void FakeUsb::Relink()
{
    // Runs with lock_ held by its caller. Only present readers are linked, and absent ones have
    // next and devices cleared so no stale link survives. For example, with A, B and C added and B
    // unplugged, the list is A then C.
    head_ = nullptr;
    struct usb_bus* prev = nullptr;
    for (auto& r : readers_) {
        r->busRec.next = nullptr;
        r->busRec.devices = nullptr;
        if (!r->present) continue;
        r->busRec.devices = &r->devRec;
        r->devRec.next = nullptr;
        if (prev == nullptr)
            head_ = &r->busRec;
        else
            prev->next = &r->busRec;
        prev = &r->busRec;
    }
}

// Returns the list built at the last FindDevices; before any scan it is null even though AddReader
// marks readers present.
struct usb_bus* FakeUsb::GetBusses()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return head_;
}

std::vector<std::string> FakeUsb::Calls()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return calls_;
}

void FakeUsb::ClearCalls()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.clear();
}

int FakeUsb::OpenHandles()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return int(handles_.size());
}

// The caller must hold lock_. An unknown or closed handle gives null, which the bulk calls turn
// into -ENODEV.
FakeReader* FakeUsb::ReaderOf(usb_dev_handle* h)
{
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : it->second;
}

usb_dev_handle* FakeUsb::Open(struct usb_device* dev)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string name = std::string(dev->filename) + ":" + dev->bus->dirname;
    // Recorded before the failOpen check, so a failed open still shows in Calls.
    calls_.push_back("open " + name);
    if (failOpen) return nullptr;
    for (auto& r : readers_) {
        if (r->present && r->Name() == name) {
            // Any distinct non-null pointer serves as a handle.
            usb_dev_handle* h = reinterpret_cast<usb_dev_handle*>(new char[1]);
            handles_[h] = r.get();
            return h;
        }
    }
    return nullptr;
}

int FakeUsb::Close(usb_dev_handle* h)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.push_back("close");
    // An unknown or already closed handle yields -EINVAL but is still recorded as "close".
    if (handles_.erase(h) == 0) return -EINVAL;
    delete[] reinterpret_cast<char*>(h);
    return 0;
}

int FakeUsb::Reset(usb_dev_handle*)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.push_back("reset");
    return 0;
}

int FakeUsb::DetachKernelDriver(usb_dev_handle*, int ifc)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.push_back("detach " + std::to_string(ifc));
    return -ENODATA;
}

int FakeUsb::ClaimInterface(usb_dev_handle*, int ifc)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.push_back("claim " + std::to_string(ifc));
    return failClaim ? -EBUSY : 0;
}

int FakeUsb::ReleaseInterface(usb_dev_handle*, int ifc)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    calls_.push_back("release " + std::to_string(ifc));
    return 0;
}

// The message is recorded before the responder runs, and the responder runs under the lock, so its
// replies are queued before any BulkRead can look.
int FakeUsb::BulkWrite(usb_dev_handle* h, int ep, const char* bytes, int size, int)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    FakeReader* r = ReaderOf(h);
    if (r == nullptr || !r->present) return -ENODEV;
    // Each write consumes one queued result. A 0 lets that write proceed normally; any other value
    // is returned without recording the message or calling the responder.
    if (!r->writeErrors.empty()) {
        int err = r->writeErrors.front();
        r->writeErrors.pop_front();
        if (err != 0) return err;
    }
    Bytes msg(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + size);
    r->written.push_back(msg);
    if (r->responder) r->responder(*r, msg);
    return size;
}

int FakeUsb::BulkRead(usb_dev_handle* h, int ep, char* bytes, int size, int timeoutMs)
{
    // The deadline is fixed once, so polling stops once timeoutMs has passed in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            // The lock covers one check only, so other threads can queue replies or unplug during
            // the sleep.
            std::lock_guard<std::recursive_mutex> g(lock_);
            FakeReader* r = ReaderOf(h);
            if (r == nullptr || !r->present) return -ENODEV;
            if (!r->replies.empty()) {
                Bytes reply = r->replies.front();
                r->replies.pop_front();
                // The reply is already off the queue, so an oversized reply is dropped rather than
                // kept for a larger read.
                if (int(reply.size()) > size) return -EOVERFLOW;
                if (!reply.empty()) std::memcpy(bytes, reply.data(), reply.size());
                return int(reply.size());
            }
            // With waitForReplies false, an empty queue fails at once.
            if (!waitForReplies || std::chrono::steady_clock::now() >= deadline) return -ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Bytes SlotStatus(const Bytes& msg, uint8_t status, uint8_t error) { return Header(0x81, msg, 0, status, error, 0); }

Bytes DataBlock(const Bytes& msg, const Bytes& data, uint8_t status, uint8_t chain)
{
    Bytes r = Header(0x80, msg, data.size(), status, 0, chain);
    std::copy(data.begin(), data.end(), r.begin() + 10);
    return r;
}

Bytes Parameters(const Bytes& msg)
{
    Bytes r = Header(0x82, msg, 7, 0, 0, 1);
    const uint8_t p[] = {0x95, 0x10, 0x00, 0x9F, 0x00, 0xFE, 0x00};
    std::memcpy(r.data() + 10, p, 7);
    return r;
}

// msg must hold at least the 10-byte header, since its data is taken from byte 10 on. Message
// types not listed get no reply, so the next BulkRead finds an empty queue.
Responder BringUpResponder(std::function<void(FakeReader&, const Bytes&)> exchange, std::function<void()> powerOn,
                           uint8_t* slotStatus)
{
    return [exchange, powerOn, slotStatus](FakeReader& r, const Bytes& msg) {
        static const Bytes pps = {0xFF, 0x11, 0x95, 0x7B};
        static const Bytes ifs = {0x00, 0xC1, 0x01, 0xFE, 0x3E};
        Bytes data(msg.begin() + 10, msg.end());
        switch (msg[0]) {
            case 0x65:
                // The caller's variable is read at each message, so a test can change the bStatus
                // between polls.
                r.Reply(SlotStatus(msg, slotStatus != nullptr ? *slotStatus : 0));
                break;
            case 0x63:
                r.Reply(SlotStatus(msg, 1));
                break;
            case 0x62:
                // Runs before the reply is queued, so the callback sees the moment of power-on.
                if (powerOn) powerOn();
                r.Reply(DataBlock(msg, {0x3B, 0x81, 0x80, 0x01, 0x00}));
                break;
            case 0x61:
                r.Reply(Parameters(msg));
                break;
            case 0x6F:
                // The PPS request is echoed unchanged and the IFS request gets its response. Any
                // other data is an exchange block for the test's handler; with no handler it goes
                // unanswered.
                if (data == pps)
                    r.Reply(DataBlock(msg, pps));
                else if (data == ifs)
                    r.Reply(DataBlock(msg, {0x00, 0xE1, 0x01, 0xFE, 0x1E}));
                else if (exchange)
                    exchange(r, msg);
                break;
        }
    };
}

// Frame: NAD 0, PCB, length, information bytes, then the LRC over all of them. For example, PCB
// 0xC1 with {0xFE} gives 00 C1 01 FE 3E.
Bytes T1Block(uint8_t pcb, const Bytes& inf)
{
    Bytes b = {0x00, pcb, uint8_t(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    b.push_back(Lrc(b));
    return b;
}

// Keeps the host's and its own send sequence separately; every reply is also stored in last, so a
// repeat request gets it back unchanged.
Bytes T1Card::OnBlock(const Bytes& block)
{
    // Sends up to 32 pending bytes, setting 0x20 while more remain. For example, 40 bytes go first
    // as PCB 0x20 with 32 bytes; after the host's acknowledgement, PCB 0x40 follows with 8 bytes.
    auto sendNext = [this]() {
        size_t n = std::min<size_t>(pending.size(), 32);
        Bytes inf(pending.begin(), pending.begin() + n);
        pending.erase(pending.begin(), pending.begin() + n);
        uint8_t pcb = uint8_t((own << 6) | (pending.empty() ? 0 : 0x20));
        own ^= 1;
        last = T1Block(pcb, inf);
        return last;
    };
    // A block too short for prologue and check byte gets an error R-block carrying the expected
    // sequence number.
    if (block.size() < 4) return last = T1Block(uint8_t(0x82 | (expected << 4)));
    uint8_t pcb = block[1];
    uint8_t len = block[2];
    if (pcb < 0x80) {
        uint8_t ns = (pcb >> 6) & 1;
        // A wrong N(S) is refused without taking the data, so the host must resend the same block.
        if (ns != expected) return last = T1Block(uint8_t(0x82 | (expected << 4)));
        expected ^= 1;
        command.insert(command.end(), block.begin() + 3, block.begin() + 3 + len);
        // A chained block is acknowledged with an R-block naming the next expected N(S); after a
        // first block 0x20 the reply is 0x90.
        if (pcb & 0x20) return last = T1Block(uint8_t(0x80 | (expected << 4)));
        executed.push_back(command);
        pending = apdu(command);
        command.clear();
        return sendNext();
    }
    if (pcb < 0xC0) {
        uint8_t nr = (pcb >> 4) & 1;
        // An R-block naming the card's next N(S) asks for the next chained part; any other R-block
        // gets last repeated.
        if (!pending.empty() && nr == own) return sendNext();
        return last;
    }
    if (pcb == 0xC0) {
        // Resynchronisation resets both counters; the partial command and pending bytes are kept.
        expected = own = 0;
        return last = T1Block(0xE0);
    }
    return last = T1Block(uint8_t(0x82 | (expected << 4)));
}

FakeUsb::~FakeUsb()
{
    // Removes the node file that NodePath created, if any.
    if (!node_.empty()) unlink(node_.c_str());
}

std::string FakeUsb::NodePath(const struct usb_device*)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Created once with mkstemp and reused for every device. If creation fails, the empty path is
    // returned and the next call tries again.
    if (node_.empty()) {
        std::string path = "/tmp/qx_fake_node_XXXXXX";
        const int fd = mkstemp(&path[0]);
        if (fd != -1) {
            close(fd);
            node_ = path;
        }
    }
    return node_;
}

}  // namespace qxtest
