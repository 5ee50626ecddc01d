// The token objects of a PKCS#12 import: one step per object, each building
// its template and calling C_CreateObject once. A step returns the module's
// CK_RV; a step that gives up before calling the module returns CKR_OK with
// a zero handle.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

#include "manager/core/import/ossl_handles.h"
#include "manager/core/import/x509_cert.h"

namespace mgr {

// What the steps of one import share.
struct KeyPairSource {
    std::string id;     // CKA_ID of all three objects
    std::string label;  // GetCertLabel text
    const EVP_PKEY* key = nullptr;
    const X509* cert = nullptr;
    CertObjectFields fields;             // DER strings of the certificate
    std::vector<unsigned char> ecPoint;  // the certificate's EC point as a DER OCTET STRING
};

// CKA_EC_PARAMS of the one curve imported: the OID of prime256v1.
extern const std::vector<unsigned char> kP256Params;

using ObjectStep = CK_RV (*)(const KeyPairSource&, CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_OBJECT_HANDLE*);

// RSA road.
CK_RV SavePriKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);
CK_RV SaveCert(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);
CK_RV SavePubKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);

// EC road (P-256 only; the caller checks the curves first).
CK_RV ImportECPublicKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);
CK_RV ImportECPrivateKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);
CK_RV ImportECCert(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h);

// True when the key is an EC key on prime256v1.
bool IsP256Key(const EVP_PKEY* key);
// The key's public point (04|X|Y) wrapped as a DER OCTET STRING; empty when
// the key has none.
std::vector<unsigned char> EcPointOctetString(const EVP_PKEY* key);

}  // namespace mgr
