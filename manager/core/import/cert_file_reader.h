// Reading certificate and PKCS#7 files, DER or Base64 text (with or without
// PEM armour, any line length), with the token's free memory as size limit.
#pragma once

#include <string>
#include <vector>

#include "manager/core/import/ossl_handles.h"

namespace mgr {

// IsASN1Cert's answers.
enum CertFileForm : int { kFormUnreadable = 3, kFormDer = 9, kFormText = 10 };

// 9 when the file starts as a DER SEQUENCE (first byte 30), 10 for anything
// else, 3 when it cannot be opened or read.
int IsASN1Cert(const char* path);

// The file's bytes: 3 when it cannot be opened or read, 2 when it holds more
// than `bound` bytes.
int ReadWholeFile(const char* path, size_t bound, std::vector<unsigned char>& out);

// The body between the armour lines (or the whole text), line ends removed,
// in lines of 64 characters under the CERTIFICATE label: the form every
// text reader decodes.
std::string CertificateArmour(const std::vector<unsigned char>& text);

// Decoders: 0, 2 (limit, memory) or 4 (not decodable). A file starting with
// byte 30 that does not decode as DER is read as text, so Base64 files that
// happen to start with a '0' still read.
int ReadP7File(const char* path, size_t limit, ossl::Pkcs7Ptr& out);
int ReadCertFile(const char* path, size_t limit, ossl::X509Ptr& out);

}  // namespace mgr
