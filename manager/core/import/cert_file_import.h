// Certificates without keys: every certificate of a PKCS#7 bundle, or the one
// certificate of a certificate file, becomes a token certificate object.
// Duplicates are skipped with message 5033; a failed bundle leaves none of
// its certificates behind.
#pragma once

#include <cstddef>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "manager/core/import/import_types.h"
#include "manager/core/import/ossl_handles.h"

namespace mgr {

// Result codes of both imports: 0 (also when duplicates were skipped), 2
// (larger than `limit`, memory, CKR_DEVICE_MEMORY), 3, 4, 5, or any other
// CK_RV of C_CreateObject unchanged. `limit` is the token's free public memory.
class CImportP7 {
public:
    explicit CImportP7(vvCertValue cache) : m_cache(std::move(cache)) {}
    int ImportP7(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, size_t limit, const char* path, MessageSink& sink);
    // The certificate checked last was refused as a duplicate.
    bool IsNoSaveSameCert() const { return m_noSaveSameCert; }
    // Certificates the last import left on the token.
    size_t StoredCount() const { return m_stored; }

private:
    vvCertValue m_cache;
    bool m_noSaveSameCert = false;
    size_t m_stored = 0;
};

class CImportCer {
public:
    explicit CImportCer(vvCertValue cache) : m_cache(std::move(cache)) {}
    int ImportCer(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, size_t limit, const char* path, MessageSink& sink);
    bool IsNoSaveSameCert() const { return m_noSaveSameCert; }

    // The whole CKA_ID of a token RSA public key whose modulus is `cert`'s;
    // false when the certificate's key is not RSA or no such key is found.
    static bool CheckCertImport(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const X509* cert,
                                std::vector<unsigned char>& id);

private:
    vvCertValue m_cache;
    bool m_noSaveSameCert = false;
};

// Stores one certificate: duplicate check, label, C_CreateObject with `id`
// (a new certificate-only id when empty). 0 with a zero handle when the
// certificate was skipped as a duplicate.
int SaveCertObject(const X509* cert, const std::vector<unsigned char>& id, const vvCertValue& cache, bool& duplicate,
                   CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, MessageSink& sink, CK_OBJECT_HANDLE* handle);

}  // namespace mgr
