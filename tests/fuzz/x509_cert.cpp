// The import's certificate parser over DER bytes, and the label and object
// fields of whatever libcrypto decodes from them.
#include <openssl/x509.h>

#include "manager/core/import/ossl_handles.h"
#include "manager/core/import/x509_cert.h"
#include "tests/fuzz/import_cert_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mgr::CX509Cert cert;
    if (cert.Parse(data, uint32_t(size)) == mgr::kX509Ok) cert.Valid();
    const unsigned char* p = data;
    mgr::ossl::X509Ptr decoded(d2i_X509(nullptr, &p, long(size)));
    if (decoded) qxfuzz::ParseCertParts(decoded.get());
    return 0;
}
