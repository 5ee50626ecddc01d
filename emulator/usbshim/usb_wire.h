// The stand-in libusb's requests to the daemon over its SOCK_SEQPACKET socket:
// one request message, one reply message; a bulk transfer is one message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemu::wire {

// Environment: the daemon's USB socket, the divisor applied to time-outs.
constexpr const char* kSocketVariable = "ZARQ_EMU_SOCKET";
constexpr const char* kTimeoutDivisorVariable = "ZARQ_EMU_TIMEOUT_DIVISOR";
// The daemon keeps a node file per plugged reader under SOCKET + this suffix
// (BUS/DEVICE below it); the stand-in library names that folder in libusb's
// own variable, as the folder of device nodes.
constexpr const char* kDeviceFolderSuffix = ".devices";
constexpr const char* kDeviceFolderVariable = "USB_DEVFS_PATH";

enum Op : uint32_t {
    kEnumerate = 1,  // reply payload: device list (below)
    kOpen = 2,       // payload: bus dirname NUL, filename NUL
    kClaim = 3,      // a: interface
    kRelease = 4,    // a: interface
    kDetach = 5,     // a: interface
    kReset = 6,
    kWrite = 7,       // a: endpoint; payload: the transfer
    kRead = 8,        // a: endpoint, b: buffer size; reply payload: the transfer
    kClearHalt = 9,   // a: endpoint
    kGetDriver = 10,  // a: interface; 0 when some handle holds it
};

struct Request {
    uint32_t op;
    int32_t a;
    int32_t b;
    int32_t timeoutMs;  // 0: none
};

struct Reply {
    int32_t result;  // >= 0 or a negative errno
};

constexpr size_t kMaxMessage = 65536 + sizeof(Request);

// Enumeration payload: u32 count, then per device: u8 dirname length, dirname,
// u8 filename length, filename, u8 devnum, 18-byte device descriptor, then per
// configuration (bNumConfigurations of them): u16 length (LE), the raw
// configuration descriptor set.

}  // namespace zemu::wire
