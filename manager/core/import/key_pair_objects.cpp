// Templates of the key pair and certificate of a PKCS#12 import.
#include "manager/core/import/key_pair_objects.h"

#include <openssl/core_names.h>

#include "manager/core/import/object_template.h"

namespace mgr {

// The same bytes go into CKA_EC_PARAMS of both the EC public and the EC private key.
const std::vector<unsigned char> kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

namespace {

// Both EC keys get this fixed label, while the EC certificate and every RSA object take src.label.
const char kEcKeyLabel[] = "acan";

// The RSA numbers of the private-key template, in template order.
struct RsaPart {
    CK_ATTRIBUTE_TYPE type;
    const char* param;
};
// Each entry pairs a PKCS#11 attribute with the OpenSSL parameter read into it; SavePriKey walks
// them in order and stops at the first missing number, so a stored key holds all eight.
constexpr RsaPart kRsaPrivateParts[] = {
    {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
    {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
    {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
    {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
    {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
    {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
    {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
};

}  // namespace

CK_RV SavePriKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    *h = 0;
    // A non-RSA key is not an error here: CKR_OK with a zero handle tells the caller no object was
    // made.
    if (!EVP_PKEY_is_a(src.key, "RSA")) return CKR_OK;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, src.label)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_ID, src.id)
        .Bool(CKA_LOCAL, false)
        .Bytes(CKA_SUBJECT, src.fields.subject);
    for (const RsaPart& part : kRsaPrivateParts) {
        const ossl::SecretBytes number = ossl::KeyNumber(src.key, part.param);
        // Without the private exponent (or a CRT part) there is no key to store.
        if (number.empty()) return CKR_OK;
        t.Bytes(part.type, number.data(), number.size());
    }
    return t.Create(f, s, h);
}

CK_RV SaveCert(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, src.label)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, src.fields.subject)
        .Bytes(CKA_ISSUER, src.fields.issuer)
        .Bytes(CKA_SERIAL_NUMBER, src.fields.serial)
        .Bytes(CKA_VALUE, src.fields.value)
        .Text(CKA_ID, src.id);
    return t.Create(f, s, h);
}

CK_RV SavePubKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    *h = 0;
    // The public numbers are read from the certificate, not from src.key; a certificate without an
    // RSA key makes no object and returns CKR_OK.
    const EVP_PKEY* pub = X509_get0_pubkey(src.cert);
    if (pub == nullptr || !EVP_PKEY_is_a(pub, "RSA")) return CKR_OK;
    const ossl::SecretBytes n = ossl::KeyNumber(pub, OSSL_PKEY_PARAM_RSA_N);
    const ossl::SecretBytes e = ossl::KeyNumber(pub, OSSL_PKEY_PARAM_RSA_E);
    if (n.empty() || e.empty()) return CKR_OK;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, src.label)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Text(CKA_ID, src.id)
        .Bool(CKA_LOCAL, false)
        .Bytes(CKA_SUBJECT, src.fields.subject)
        .Bytes(CKA_MODULUS, n.data(), n.size())
        .Bytes(CKA_PUBLIC_EXPONENT, e.data(), e.size());
    return t.Create(f, s, h);
}

bool IsP256Key(const EVP_PKEY* key)
{
    char group[64] = {};
    size_t len = 0;
    // The group name must fit the 64-byte buffer and equal "prime256v1" exactly; any other curve,
    // a non-EC key or null gives false.
    return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
           std::string(group, len) == "prime256v1";
}

std::vector<unsigned char> EcPointOctetString(const EVP_PKEY* key)
{
    unsigned char point[133];
    size_t len = 0;
    if (key == nullptr ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1 ||
        len == 0 || len > 127)
        return {};
    // A short-form DER length byte holds at most 127, hence the bound above; a 65-byte
    // uncompressed P-256 point becomes 67 bytes: 04, 41 hex, then the point.
    std::vector<unsigned char> der = {0x04, static_cast<unsigned char>(len)};
    der.insert(der.end(), point, point + len);
    return der;
}

CK_RV ImportECPublicKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    *h = 0;
    // An empty ecPoint, as EcPointOctetString returns for a key without a readable point, skips
    // the object with CKR_OK.
    if (src.ecPoint.empty()) return CKR_OK;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, kEcKeyLabel)
        .Ulong(CKA_KEY_TYPE, CKK_EC)
        .Text(CKA_ID, src.id)
        .Bytes(CKA_SUBJECT, src.fields.subject)
        .Bytes(CKA_EC_PARAMS, kP256Params)
        .Bytes(CKA_EC_POINT, src.ecPoint)
        .Bool(CKA_ENCRYPT, true)
        .Bool(CKA_VERIFY, true);
    return t.Create(f, s, h);
}

CK_RV ImportECPrivateKey(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    *h = 0;
    // 32 is the byte length of a P-256 private scalar; without the scalar or the point the step
    // gives up before calling the module.
    const ossl::SecretBytes scalar = ossl::KeyNumber(src.key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    if (scalar.empty() || src.ecPoint.empty()) return CKR_OK;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Text(CKA_LABEL, kEcKeyLabel)
        .Ulong(CKA_KEY_TYPE, CKK_EC)
        .Text(CKA_ID, src.id)
        .Bytes(CKA_SUBJECT, src.fields.subject)
        .Bool(CKA_DERIVE, true)
        .Bytes(CKA_EC_POINT, src.ecPoint)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bytes(CKA_EC_PARAMS, kP256Params)
        .Bytes(CKA_VALUE, scalar.data(), scalar.size());
    return t.Create(f, s, h);
}

CK_RV ImportECCert(const KeyPairSource& src, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    *h = 0;
    CX509Cert parsed;
    // The fields come from a fresh CX509Cert parse rather than src.fields; a failed or invalid
    // parse skips the certificate with CKR_OK and a zero handle.
    if (parsed.Parse(src.cert) != kX509Ok || !parsed.Valid()) return CKR_OK;
    ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, src.label)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, parsed.GetSubjectName())
        .Bytes(CKA_ISSUER, parsed.GetIssuerName())
        .Bytes(CKA_SERIAL_NUMBER, parsed.GetSerialNumber())
        .Bytes(CKA_VALUE, parsed.GetCertValue())
        .Text(CKA_ID, src.id);
    return t.Create(f, s, h);
}

}  // namespace mgr
