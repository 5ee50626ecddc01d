// A PKCS#7 bundle as the import reads it, and each certificate it carries.
#include <openssl/pkcs7.h>

#include "manager/core/import/cert_file_reader.h"
#include "tests/fuzz/import_cert_parts.h"
#include "tests/fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = qxfuzz::WriteFile("fuzz.p7b", data, size);
    mgr::ossl::Pkcs7Ptr p7;
    if (mgr::ReadP7File(path.c_str(), 64 * 1024, p7) != 0) return 0;
    const STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(p7.get()) && p7->d.sign) certs = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) qxfuzz::ParseCertParts(sk_X509_value(certs, i));
    return 0;
}
