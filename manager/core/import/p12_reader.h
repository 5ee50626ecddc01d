// Reading a PKCS#12 file: its private key, the certificate that shares the
// key's localKeyID, and any other certificates.
#pragma once

#include "manager/core/import/ossl_handles.h"

namespace mgr {

struct P12Content {
    ossl::PkeyPtr key;
    ossl::X509Ptr cert;
    ossl::X509StackPtr extra;  // certificates other than the key's; not imported
};

// 0 with a key and its certificate, the key RSA or EC; 1 when the content
// cannot be opened with the password (its MAC does not verify: a wrong
// password and a damaged file look alike); 3 when the file cannot be opened;
// 4 when it is not PKCS#12, its bags cannot be decrypted or decoded although
// the password verified, or a key or certificate is missing or of another
// kind. `out` is emptied first and filled only on 0.
int ReadP12File(const char* path, const char* password, P12Content& out);

}  // namespace mgr
