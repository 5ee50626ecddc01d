// The public-key mechanisms' view of the module random source: whole-buffer draws and
// the generator callback mbedtls expects.
#pragma once

#include <cstddef>

namespace qx {

// Fills len bytes from the module random source; false when it delivers fewer.
bool RandomBytes(unsigned char* buf, size_t len);

// mbedtls f_rng over the module random source (p_rng unused): 0 or an mbedtls error.
int RandomForLibrary(void* p_rng, unsigned char* out, size_t len);

}  // namespace qx
