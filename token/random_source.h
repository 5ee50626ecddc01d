// The module's random source: one CTR-DRBG per process, seeded from the
// operating system, shared by all threads and reseeded in a forked child.
#pragma once

#include <cstddef>
#include <functional>

namespace qx {

// Fills the buffer with random bytes; returns the number of bytes filled
// (0 for a null buffer, a zero length or a generator failure).
size_t genrate_random_bytes(unsigned char* buffer, size_t length);

// Test hook: while a source is installed every call of genrate_random_bytes
// is answered by it (it returns the count it filled). Pass an empty function
// to go back to the generator. Not for production code.
using RandomSourceHook = std::function<size_t(unsigned char* buffer, size_t length)>;
void SetRandomSourceForTest(RandomSourceHook hook);

// A deterministic test source: repeats the given bytes cyclically.
RandomSourceHook MakeFixedRandomSource(const unsigned char* bytes, size_t length);

}  // namespace qx
