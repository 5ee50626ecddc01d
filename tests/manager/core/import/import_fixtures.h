// The import tests' files, made once per test process by make_fixtures.sh
// with the openssl command line, and the libcrypto decodings the tests
// compare with.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace importtest {

using Bytes = std::vector<unsigned char>;

const char kP12Password[] = "secret-pass";

// The path of a fixture; the files are made on the first call.
std::string Fixture(const std::string& name);
// The DER of a PEM certificate fixture ("rsa.pem").
Bytes CertDer(const std::string& pemName);
// The decoded PEM certificate fixture; the caller frees it.
X509* LoadCert(const std::string& pemName);
Bytes FileBytes(const std::string& path);
std::string Hex(const Bytes& b);

}  // namespace importtest
