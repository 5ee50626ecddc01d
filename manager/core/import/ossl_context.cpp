// The import code's libcrypto context and the scope that makes it the
// thread's default.
#include "manager/core/import/ossl_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace mgr {

namespace {

OSSL_LIB_CTX* MakeContext()
{
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
        OSSL_LIB_CTX_free(ctx);
        return nullptr;
    }
    // Without the legacy provider only the old bag ciphers are missing; those
    // files then fail as unsupported.
    OSSL_PROVIDER_load(ctx, "legacy");
    return ctx;
}

}  // namespace

OSSL_LIB_CTX* ImportLibContext()
{
    static OSSL_LIB_CTX* const ctx = MakeContext();
    return ctx;
}

ImportContextScope::ImportContextScope()
{
    OSSL_LIB_CTX* ctx = ImportLibContext();
    if (ctx == nullptr) return;
    previous_ = OSSL_LIB_CTX_set0_default(ctx);
    set_ = previous_ != nullptr;
}

ImportContextScope::~ImportContextScope()
{
    if (set_) OSSL_LIB_CTX_set0_default(previous_);
}

}  // namespace mgr
