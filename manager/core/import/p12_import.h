// PKCS#12 import: a private key, its certificate and the matching public key
// become three token objects with one new CKA_ID, or nothing is left behind.
// The import dialog picks the road with IsECCPfx.
#pragma once

#include <p11-kit/pkcs11.h>

#include "manager/core/import/import_types.h"

namespace mgr {

// Set when the last PKCS#12 import stopped because its certificate is already
// on the token (the import then returns 0 with nothing created); cleared by
// the next duplicate check, and by the dialog once it has seen it. One import
// runs at a time, on the GUI thread.
extern bool g_bNoSaveCert;

// ReadP12File's code when it is not 0; else 0 for an EC key and 1 for any
// other. Any non-zero value takes the RSA road, so a wrong password ends
// there as 1.
int IsECCPfx(const char* path, const char* password);

// The RSA road and the EC road (P-256 keys; any other curve gives 4 before
// anything is created). `session` is the slot's logged-in read/write session;
// `cache` holds the values of the certificates already on the token. Result
// codes: see ImportResult.
int ImportP12(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* path, const char* password,
              const vvCertValue& cache, MessageSink& sink);
int ImportEC(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* path, const char* password,
             const vvCertValue& cache, MessageSink& sink);

}  // namespace mgr
