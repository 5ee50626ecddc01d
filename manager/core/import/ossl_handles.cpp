// Key numbers as unsigned big-endian bytes.
#include "manager/core/import/ossl_handles.h"

namespace mgr::ossl {

SecretBytes KeyNumber(const EVP_PKEY* key, const char* param, size_t width)
{
    BIGNUM* raw = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, param, &raw) != 1) return {};
    BnPtr bn(raw);
    const size_t need = size_t(BN_num_bytes(bn.get()));
    // A zero number with width 0 gives empty, the same as an absent one.
    if (need == 0 && width == 0) return {};
    if (width == 0) width = need;
    // With width 32 and a 31-byte number, BN_bn2binpad puts one leading zero byte in front.
    if (need > width) return {};
    SecretBytes out(width);
    if (BN_bn2binpad(bn.get(), out.data(), int(width)) != int(width)) return {};
    return out;
}

}  // namespace mgr::ossl
