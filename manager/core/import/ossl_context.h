// The import code's own libcrypto context, with the "default" and "legacy"
// providers, so that older PKCS#12 files (RC2-40, triple-DES bags) open
// without touching the configuration the module or the rest of the process
// sees.
#pragma once

#include <openssl/types.h>

namespace mgr {

// Made once, kept for the life of the process; null only when even the
// default provider cannot be loaded.
OSSL_LIB_CTX* ImportLibContext();

// Makes the import context the calling thread's default for its scope: some
// PKCS#12 calls of libcrypto 3.0 (MAC check, encrypted safes) take no
// context and use the thread's default. The earlier default comes back when
// the scope ends.
class ImportContextScope {
public:
    ImportContextScope();
    ~ImportContextScope();
    ImportContextScope(const ImportContextScope&) = delete;
    ImportContextScope& operator=(const ImportContextScope&) = delete;

private:
    OSSL_LIB_CTX* previous_ = nullptr;
    bool set_ = false;
};

}  // namespace mgr
