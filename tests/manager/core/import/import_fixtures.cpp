// Fixture files of the import tests.
#include "tests/manager/core/import/import_fixtures.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/pem.h>

#include "tests/support/child_process.h"
#include "tests/support/build_tree.h"

namespace importtest {

std::string Fixture(const std::string& name)
{
    // A function-local static, so the directory is made on the first call and kept for the whole
    // test process.
    static harness::TempDir dir("qx_import_fixtures");
    // The script runs only on the first call; its result is remembered, so a failure is reported
    // to stderr once and is not retried.
    static const bool made = [] {
        const harness::Output out = harness::RunToEnd(
            {"/bin/sh", harness::SourcePath("tests/manager/core/import/make_fixtures.sh"), dir.Path()}, {}, true);
        if (out.exit != 0) std::fprintf(stderr, "fixtures failed: %s\n", out.text.c_str());
        return out.exit == 0;
    }();
    // After a failed script, each name maps under /nonexistent/, so callers get a path with no
    // file rather than a half-made fixture.
    return made ? dir / name : "/nonexistent/" + name;
}

X509* LoadCert(const std::string& pemName)
{
    FILE* f = std::fopen(Fixture(pemName).c_str(), "rb");
    if (f == nullptr) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

Bytes CertDer(const std::string& pemName)
{
    X509* cert = LoadCert(pemName);
    Bytes der;
    if (cert != nullptr) {
        // The first call, with a null output pointer, only measures the encoding; the second
        // writes into the sized buffer and advances p past the bytes.
        const int len = i2d_X509(cert, nullptr);
        der.resize(size_t(len));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        X509_free(cert);
    }
    // Empty when the certificate could not be loaded.
    return der;
}

Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        // High nibble first, in lowercase; for example byte 0x3A gives "3a".
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

}  // namespace importtest
