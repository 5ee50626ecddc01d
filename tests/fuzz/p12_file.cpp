// A PKCS#12 file opened with a fixed password through the import's private
// libcrypto context, and the certificates it yields.
#include "manager/core/import/p12_reader.h"
#include "tests/fuzz/import_cert_parts.h"
#include "tests/fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = qxfuzz::WriteFile("fuzz.p12", data, size);
    mgr::P12Content content;
    if (mgr::ReadP12File(path.c_str(), "fuzz-pass", content) != 0) return 0;
    qxfuzz::ParseCertParts(content.cert.get());
    for (int i = 0; i < sk_X509_num(content.extra.get()); ++i)
        qxfuzz::ParseCertParts(sk_X509_value(content.extra.get(), i));
    return 0;
}
