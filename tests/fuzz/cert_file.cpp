// A certificate file as the import reads it: DER, or Base64 text with or
// without armour.
#include "manager/core/import/cert_file_reader.h"
#include "tests/fuzz/import_cert_parts.h"
#include "tests/fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = qxfuzz::WriteFile("fuzz.cer", data, size);
    mgr::IsASN1Cert(path.c_str());
    mgr::ossl::X509Ptr cert;
    if (mgr::ReadCertFile(path.c_str(), 64 * 1024, cert) == 0) qxfuzz::ParseCertParts(cert.get());
    return 0;
}
