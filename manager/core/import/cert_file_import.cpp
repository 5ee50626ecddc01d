// PKCS#7 bundle and certificate file import.
#include "manager/core/import/cert_file_import.h"

#include <openssl/core_names.h>

#include "manager/core/import/cert_file_reader.h"
#include "manager/core/import/cert_label.h"
#include "manager/core/import/duplicate_check.h"
#include "manager/core/import/import_id.h"
#include "manager/core/import/object_template.h"
#include "manager/core/import/x509_cert.h"

namespace mgr {

namespace {

// Maps a C_CreateObject result to an import code: CKR_DEVICE_MEMORY becomes 2, the no-space
// message, and any other CK_RV passes unchanged, so CKR_OK arrives as 0 and
// CKR_SESSION_HANDLE_INVALID reaches the dialog's own message.
int CreateResult(CK_RV rv) { return rv == CKR_DEVICE_MEMORY ? int(kImportCreateFailed) : int(rv); }

// The certificates of a signed (or signed-and-enveloped) bundle; null for
// any other content.
const STACK_OF(X509) * BundleCertificates(const PKCS7* p7)
{
    // Only the two content types that carry a certificate set are read; a null signed part or any
    // other type yields null, which ImportP7 reports as 4.
    switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_signed:
            return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
        case NID_pkcs7_signedAndEnveloped:
            return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

int SaveCertObject(const X509* cert, const std::vector<unsigned char>& id, const vvCertValue& cache, bool& duplicate,
                   CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, MessageSink& sink, CK_OBJECT_HANDLE* handle)
{
    *handle = 0;
    // A certificate whose subject, issuer, serial or value cannot be read is refused with 4 before
    // the duplicate check, so it shows no message.
    CertObjectFields fields;
    if (!ReadCertObjectFields(cert, fields)) return kImportNotSupported;
    // A duplicate returns 0 with the handle still zero, so callers neither count nor destroy it;
    // the check runs before the label, so a duplicate lacking label names still ends in 0.
    if (!SaveSameCert2Token(cache, fields.value.data(), fields.value.size(), sink, duplicate)) return kImportOk;
    std::string label;
    if (GetCertLabel(cert, label) != 0) return kImportNoName;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, label)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, fields.subject)
        .Bytes(CKA_ISSUER, fields.issuer)
        .Bytes(CKA_SERIAL_NUMBER, fields.serial)
        .Bytes(CKA_VALUE, fields.value)
        .Bytes(CKA_ID, id.empty() ? NewCertOnlyId() : id);
    return CreateResult(t.Create(f, session, handle));
}

int CImportP7::ImportP7(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, size_t limit, const char* path,
                        MessageSink& sink)
{
    // Both members are reset per call; the flag then follows each certificate's duplicate check,
    // so after three certificates whose second is a duplicate it ends false and m_stored is 2.
    m_noSaveSameCert = false;
    m_stored = 0;
    ossl::Pkcs7Ptr p7;
    const int read = ReadP7File(path, limit, p7);
    if (read != kImportOk) return read;
    const STACK_OF(X509)* certs = BundleCertificates(p7.get());
    if (certs == nullptr) return kImportNotSupported;
    std::vector<CK_OBJECT_HANDLE> created;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        CK_OBJECT_HANDLE h = 0;
        // With an empty id each certificate gets its own freshly generated certificate-only id.
        const int rc = SaveCertObject(sk_X509_value(certs, i), {}, m_cache, m_noSaveSameCert, f, session, sink, &h);
        if (rc != kImportOk) {
            // A failure destroys every object this call created before returning its code; skipped
            // duplicates were never created, so certificates already on the token are left alone.
            for (CK_OBJECT_HANDLE made : created) f->C_DestroyObject(session, made);
            return rc;
        }
        if (h != 0) created.push_back(h);
    }
    m_stored = created.size();
    return kImportOk;
}

int CImportCer::ImportCer(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, size_t limit, const char* path,
                          MessageSink& sink)
{
    m_noSaveSameCert = false;
    ossl::X509Ptr cert;
    const int read = ReadCertFile(path, limit, cert);
    if (read != kImportOk) return read;
    std::vector<unsigned char> id;
    // When a token RSA public key has this certificate's modulus its CKA_ID is reused, putting the
    // certificate in that key's group; otherwise id stays empty and SaveCertObject makes a
    // certificate-only id, so the boolean result is not needed.
    CheckCertImport(f, session, cert.get(), id);
    CK_OBJECT_HANDLE h = 0;
    const int rc = SaveCertObject(cert.get(), id, m_cache, m_noSaveSameCert, f, session, sink, &h);
    if (rc != kImportOk && h != 0) f->C_DestroyObject(session, h);
    return rc;
}

bool CImportCer::CheckCertImport(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const X509* cert,
                                 std::vector<unsigned char>& id)
{
    id.clear();
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (f == nullptr || key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
    const ossl::SecretBytes modulus = ossl::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    if (modulus.empty()) return false;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bytes(CKA_MODULUS, modulus.data(), modulus.size());
    if (f->C_FindObjectsInit(session, t.Attributes(), t.Count()) != CKR_OK) return false;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    if (f->C_FindObjects(session, &found, 1, &count) == CKR_OK && count == 1) {
        CK_ATTRIBUTE attr = {CKA_ID, nullptr, 0};
        // CKA_ID is read in two calls: a null buffer first gives the length, then a buffer of that
        // size is filled; an empty or unavailable id leaves id empty.
        if (f->C_GetAttributeValue(session, found, &attr, 1) == CKR_OK &&
            attr.ulValueLen != CK_UNAVAILABLE_INFORMATION && attr.ulValueLen != 0) {
            id.resize(attr.ulValueLen);
            attr.pValue = id.data();
            // A second read that fails or reports more bytes than the buffer drops the id; a
            // shorter one trims the buffer to it.
            if (f->C_GetAttributeValue(session, found, &attr, 1) != CKR_OK || attr.ulValueLen > id.size()) {
                id.clear();
            } else {
                id.resize(attr.ulValueLen);
            }
        }
    }
    f->C_FindObjectsFinal(session);
    return !id.empty();
}

}  // namespace mgr
