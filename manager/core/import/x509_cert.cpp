// Certificate parsing into the byte strings of a token certificate object.
#include "manager/core/import/x509_cert.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "manager/core/import/ossl_handles.h"

namespace mgr {

bool NameEntryText(const X509_NAME* name, int nid, std::string& out)
{
    out.clear();
    if (name == nullptr) return false;
    // Starting from -1 finds the first entry of that type.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return false;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the entry has to UTF-8 and gives its length, or a negative
    // value on failure.
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len <= 0) {
        OPENSSL_free(utf8);
        return false;
    }
    // Taken by length, so zero bytes inside the text are kept.
    out.assign(reinterpret_cast<char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
    return true;
}

bool ReadCertObjectFields(const X509* cert, CertObjectFields& out)
{
    // Fields that did encode stay filled when the result is false.
    out = {};
    if (cert == nullptr) return false;
    out.value = ossl::Der(cert, i2d_X509);
    out.subject = ossl::Der(X509_get_subject_name(cert), i2d_X509_NAME);
    out.issuer = ossl::Der(X509_get_issuer_name(cert), i2d_X509_NAME);
    out.serial = ossl::Der(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
    return !out.value.empty() && !out.subject.empty() && !out.issuer.empty() && !out.serial.empty();
}

unsigned CX509Cert::GetX509SubjectName(const X509* cert)
{
    if (cert == nullptr) return kX509NoCertificate;
    m_subject = ossl::Der(X509_get_subject_name(cert), i2d_X509_NAME);
    if (m_subject.empty()) return kX509NoSubject;
    std::string cn;
    // A subject with no common name, or an empty one, counts as missing, and the subject DER is
    // dropped with it.
    if (!NameEntryText(X509_get_subject_name(cert), NID_commonName, cn) || cn.empty()) {
        m_subject.clear();
        return kX509NoCommonName;
    }
    m_cnName = cn;
    return kX509Ok;
}

unsigned CX509Cert::GetX509IssuerName(const X509* cert)
{
    if (cert == nullptr) return kX509NoCertificate;
    m_issuer = ossl::Der(X509_get_issuer_name(cert), i2d_X509_NAME);
    return m_issuer.empty() ? kX509NoIssuer : kX509Ok;
}

unsigned CX509Cert::GetX509SerialNumber(const X509* cert)
{
    if (cert == nullptr) return kX509NoCertificate;
    m_serial = ossl::Der(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
    return m_serial.empty() ? kX509NoSerial : kX509Ok;
}

unsigned CX509Cert::GetX509PublicKey(const X509* cert)
{
    if (cert == nullptr) return kX509NoCertificate;
    m_publicKey.clear();
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    // Only RSA keys have a modulus, so Parse from DER fails for an EC certificate and leaves the
    // object empty.
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return kX509NoRsaModulus;
    // Width 0 gives the modulus at its own length, with no leading zero bytes.
    ossl::SecretBytes n = ossl::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    if (n.empty()) return kX509NoRsaModulus;
    m_publicKey.assign(n.data(), n.data() + n.size());
    return kX509Ok;
}

unsigned CX509Cert::Parse(const X509* cert)
{
    // Cleared before the null check, so a null certificate also empties the object.
    DestroyAllInfo();
    if (cert == nullptr) return kX509NoCertificate;
    m_value = ossl::Der(cert, i2d_X509);
    // Both arms are cast because the enumerators and the unsigned result type must agree in the
    // conditional.
    unsigned rc = m_value.empty() ? unsigned(kX509NotDecodable) : unsigned(kX509Ok);
    if (rc == kX509Ok) rc = GetX509SubjectName(cert);
    if (rc == kX509Ok) rc = GetX509IssuerName(cert);
    if (rc == kX509Ok) rc = GetX509SerialNumber(cert);
    if (rc != kX509Ok) DestroyAllInfo();
    return rc;
}

unsigned CX509Cert::Parse(const unsigned char* der, uint32_t len)
{
    // Checked before DestroyAllInfo, so this case keeps the earlier contents.
    if (der == nullptr || len == 0) return kX509NoCertificate;
    DestroyAllInfo();
    // The caller's bytes are stored as given and not re-encoded, so any bytes after the
    // certificate stay in the value.
    m_value.assign(der, der + len);
    const unsigned char* p = der;
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, long(len)));
    unsigned rc = cert ? unsigned(kX509Ok) : unsigned(kX509NotDecodable);
    if (rc == kX509Ok) rc = GetX509SubjectName(cert.get());
    if (rc == kX509Ok) rc = GetX509IssuerName(cert.get());
    if (rc == kX509Ok) rc = GetX509SerialNumber(cert.get());
    if (rc == kX509Ok) rc = GetX509PublicKey(cert.get());
    if (rc != kX509Ok) DestroyAllInfo();
    return rc;
}

bool CX509Cert::Valid() const
{
    // The public key is left out because Parse from an X509 never fills it.
    return !m_value.empty() && !m_cnName.empty() && !m_subject.empty() && !m_issuer.empty() && !m_serial.empty();
}

void CX509Cert::DestroyAllInfo()
{
    m_cnName.clear();
    m_value.clear();
    m_subject.clear();
    m_issuer.clear();
    m_serial.clear();
    m_publicKey.clear();
}

}  // namespace mgr
