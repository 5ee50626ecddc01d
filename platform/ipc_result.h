// Result codes of the cross-process primitives (mutexes, events, segments,
// notifier). Small unsigned values; every caller compares against these names.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint32_t QX_IPC_OK = 0;          // success
constexpr uint32_t QX_IPC_EXISTS = 1;      // exists already / already attached / thread start refused
constexpr uint32_t QX_IPC_MISSING = 2;     // does not exist
constexpr uint32_t QX_IPC_NO_KEY = 3;      // the name gives no key (empty, CRC 0, size 0) / text too long
constexpr uint32_t QX_IPC_NOT_OPEN = 4;    // object not open
constexpr uint32_t QX_IPC_SYS_ERROR = 5;   // system error
constexpr uint32_t QX_IPC_TABLE_FULL = 6;  // notifier process table full
constexpr uint32_t QX_IPC_TIMEOUT = 7;     // a bounded wait ran out

}  // namespace qx
