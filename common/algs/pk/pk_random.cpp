// Adapters from the module random source to the forms the RSA, EC and DH code needs.
#include "common/algs/pk/pk_random.h"

#include <mbedtls/rsa.h>

#include "token/random_source.h"

namespace qx {

bool RandomBytes(unsigned char* buf, size_t len)
{
    if (len == 0) return true;
    return genrate_random_bytes(buf, len) == len;
}

int RandomForLibrary(void*, unsigned char* out, size_t len)
{
    return RandomBytes(out, len) ? 0 : MBEDTLS_ERR_RSA_RNG_FAILED;
}

}  // namespace qx
