// A certificate taken apart into the byte strings a token certificate object
// holds: its DER value, subject and issuer names, serial number INTEGER, the
// subject's common name and, for RSA keys, the public modulus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace mgr {

// Results of the parsing calls.
enum X509CertResult : unsigned {
    kX509Ok = 0,
    kX509NoCertificate = 4694,
    kX509NotDecodable = 4695,
    kX509NoSubject = 4696,
    kX509NoIssuer = 4697,
    kX509NoSerial = 4698,
    kX509NoCommonName = 4699,
    kX509NoRsaModulus = 4700,
    kX509OutOfMemory = 4701,
};

class CX509Cert {
public:
    CX509Cert() = default;
    virtual ~CX509Cert() = default;

    // From a decoded certificate, which stays the caller's; the public key is
    // not filled. Any failure leaves the object empty.
    unsigned Parse(const X509* cert);
    // From DER bytes, the RSA modulus included. Null or empty input gives
    // kX509NoCertificate and leaves the object as it was; any other failure
    // leaves it empty.
    unsigned Parse(const unsigned char* der, uint32_t len);

    // Single steps; each gives kX509NoCertificate for a null certificate.
    unsigned GetX509SubjectName(const X509* cert);
    unsigned GetX509IssuerName(const X509* cert);
    unsigned GetX509SerialNumber(const X509* cert);
    unsigned GetX509PublicKey(const X509* cert);

    // Value, common name, subject, issuer and serial number all present.
    bool Valid() const;
    void DestroyAllInfo();

    const std::string& GetCnName() const { return m_cnName; }
    const std::vector<unsigned char>& GetCertValue() const { return m_value; }
    const std::vector<unsigned char>& GetSubjectName() const { return m_subject; }
    const std::vector<unsigned char>& GetIssuerName() const { return m_issuer; }
    const std::vector<unsigned char>& GetSerialNumber() const { return m_serial; }
    const std::vector<unsigned char>& GetPublicKey() const { return m_publicKey; }

private:
    std::string m_cnName;
    std::vector<unsigned char> m_value;
    std::vector<unsigned char> m_subject;
    std::vector<unsigned char> m_issuer;
    std::vector<unsigned char> m_serial;
    std::vector<unsigned char> m_publicKey;  // RSA modulus, big-endian, no leading zero bytes
};

// The DER strings of a certificate object without the common-name rule of
// CX509Cert (the PKCS#12 RSA road labels a subject without a common name by
// its organisation). False when any of them cannot be encoded.
struct CertObjectFields {
    std::vector<unsigned char> value, subject, issuer, serial;
};
bool ReadCertObjectFields(const X509* cert, CertObjectFields& out);

// The text of the name's first entry of type `nid` as UTF-8; false when there
// is none or it cannot be converted.
bool NameEntryText(const X509_NAME* name, int nid, std::string& out);

}  // namespace mgr
