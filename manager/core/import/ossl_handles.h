// Owning handles for the libcrypto objects of the import code, and a byte
// buffer for key material that is wiped before its memory is given back.
#pragma once

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace mgr::ossl {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
    void operator()(char* p) const { OPENSSL_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

using X509Ptr = std::unique_ptr<X509, Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Free>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using BnPtr = std::unique_ptr<BIGNUM, Free>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Free>;
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Free>;
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Free>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free>;
using OsslText = std::unique_ptr<char, Free>;

// Key material: wiped when it goes out of scope or is replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : bytes_(n) {}
    ~SecretBytes() { Wipe(); }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        Wipe();
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    void Wipe()
    {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};

// The DER encoding of `value` with i2d function `encode`; empty on failure.
template <typename T, typename F>
std::vector<unsigned char> Der(const T* value, F encode)
{
    std::vector<unsigned char> out;
    if (value == nullptr) return out;
    const int len = encode(value, nullptr);
    if (len <= 0) return out;
    out.resize(size_t(len));
    unsigned char* p = out.data();
    if (encode(value, &p) != len) out.clear();
    return out;
}

// A number of the key (OSSL_PKEY_PARAM_*) as unsigned big-endian bytes of
// `width` bytes, or of its own length when `width` is 0; empty when absent.
SecretBytes KeyNumber(const EVP_PKEY* key, const char* param, size_t width = 0);

}  // namespace mgr::ossl
