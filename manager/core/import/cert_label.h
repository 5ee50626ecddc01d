// The label of imported objects and of the data panel's groups: "<holder>'s
// <issuer> ID".
#pragma once

#include <string>

#include <openssl/x509.h>

namespace mgr {

// Holder: the subject's first common name, else its organisation; issuer:
// the issuer's first organisation, else its common name. 0 with the whole
// label; 1 when the holder (label empty) or the issuer (label keeps the
// holder part) has no such name.
int GetCertLabel(const X509* cert, std::string& label);

}  // namespace mgr
