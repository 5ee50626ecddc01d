// Certificate parsing and labels on certificates made by the openssl command
// line; expected bytes come from libcrypto's own encoders or are written out.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "manager/core/import/cert_label.h"
#include "manager/core/import/x509_cert.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/support/child_process.h"

namespace {

using importtest::Bytes;

// Deleter for Cert, so the X509 from LoadCert is freed on every exit, including a failed ASSERT
// that returns early.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Gives libcrypto's DER of a name, to compare with the parser's bytes: the first call sizes the
// buffer and the second fills it.
Bytes NameDer(const X509_NAME* name)
{
    Bytes der(size_t(i2d_X509_NAME(name, nullptr)));
    unsigned char* p = der.data();
    i2d_X509_NAME(name, &p);
    return der;
}

TEST(CertParsing, ObjectFormFillsNamesSerialAndCommonNameButNoKey)
{
    struct Row {
        const char* pem;
        Bytes serial;
        const char* cn;
    };
    // Serials are whole DER INTEGERs: tag 0x02, a length, then the content; without the 0x00, a
    // first content byte of 0x80 would read as a negative number.
    const Row rows[] = {
        {"rsa.pem", {0x02, 0x01, 0x01}, "Alice Example"},
        {"ec256.pem", {0x02, 0x02, 0x00, 0x80}, "Bob Curve"},  // serial 128 keeps its leading zero byte
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pem);
        Cert cert(importtest::LoadCert(row.pem));
        ASSERT_TRUE(cert);
        mgr::CX509Cert parsed;
        ASSERT_EQ(parsed.Parse(cert.get()), mgr::kX509Ok);
        EXPECT_TRUE(parsed.Valid());
        EXPECT_EQ(parsed.GetSerialNumber(), row.serial);
        EXPECT_EQ(parsed.GetSubjectName(), NameDer(X509_get_subject_name(cert.get())));
        EXPECT_EQ(parsed.GetIssuerName(), NameDer(X509_get_issuer_name(cert.get())));
        // 0x30 is the DER SEQUENCE tag, so the subject is kept in its encoded form, not as text.
        EXPECT_EQ(parsed.GetSubjectName().at(0), 0x30);
        EXPECT_EQ(parsed.GetCertValue(), importtest::CertDer(row.pem));
        EXPECT_EQ(parsed.GetCnName(), row.cn);
        // The object form never fills the public key; only the byte form reads the RSA modulus, as
        // the next test shows.
        EXPECT_TRUE(parsed.GetPublicKey().empty());
    }
}

TEST(CertParsing, ByteFormReadsTheRsaModulusAndRefusesWhatItCannotFill)
{
    const Bytes rsa = importtest::FileBytes(importtest::Fixture("rsa.cer"));
    mgr::CX509Cert parsed;
    ASSERT_EQ(parsed.Parse(rsa.data(), uint32_t(rsa.size())), mgr::kX509Ok);
    // The modulus as the openssl command line prints it.
    harness::Output modulus =
        harness::RunToEnd({"openssl", "x509", "-in", importtest::Fixture("rsa.pem"), "-noout", "-modulus"});
    // The hex after '=' is the modulus; taking at most 512 characters drops the trailing newline
    // when the modulus is 2048 bits.
    std::string hex = modulus.text.substr(modulus.text.find('=') + 1, 512);
    // The openssl command line prints uppercase hex, and Hex writes lowercase.
    for (char& c : hex) c = char(std::tolower(c));
    EXPECT_EQ(importtest::Hex(parsed.GetPublicKey()), hex);

    // Null input leaves the earlier result in place.
    EXPECT_EQ(parsed.Parse(nullptr, 0), mgr::kX509NoCertificate);
    // A non-null pointer with a length of zero also counts as no certificate.
    EXPECT_EQ(parsed.Parse(rsa.data(), 0), mgr::kX509NoCertificate);
    EXPECT_TRUE(parsed.Valid());
    EXPECT_EQ(parsed.GetCertValue(), rsa);

    struct Row {
        const char* file;
        unsigned code;
    };
    const Row failures[] = {
        {"garbage.p12", mgr::kX509NotDecodable}, {"tiny.cer", mgr::kX509NoRsaModulus},  // an Ed25519 key has no modulus
    };
    for (const Row& row : failures) {
        SCOPED_TRACE(row.file);
        const Bytes bytes = importtest::FileBytes(importtest::Fixture(row.file));
        // Each failure starts from a good parse, so the checks below show that a failed decode
        // clears the earlier result, unlike null input.
        ASSERT_EQ(parsed.Parse(rsa.data(), uint32_t(rsa.size())), mgr::kX509Ok);
        EXPECT_EQ(parsed.Parse(bytes.data(), uint32_t(bytes.size())), row.code);
        EXPECT_FALSE(parsed.Valid());
        EXPECT_TRUE(parsed.GetCertValue().empty());
        EXPECT_TRUE(parsed.GetSubjectName().empty());
        EXPECT_TRUE(parsed.GetPublicKey().empty());
    }
}

TEST(CertParsing, SubjectWithoutCommonNameIsNotValid)
{
    Cert cert(importtest::LoadCert("noname.pem"));
    ASSERT_TRUE(cert);
    mgr::CX509Cert parsed;
    // A subject without a common name fails the parse and leaves every field empty.
    EXPECT_EQ(parsed.Parse(cert.get()), mgr::kX509NoCommonName);
    EXPECT_FALSE(parsed.Valid());
    EXPECT_TRUE(parsed.GetSubjectName().empty());
    EXPECT_TRUE(parsed.GetCertValue().empty());
}

TEST(CertLabel, HolderIssuerAndFallbacks)
{
    struct Row {
        const char* pem;
        int code;
        std::string label;
    };
    // Labels take the form "<subject CN, else O>'s <issuer name> ID", written as UTF-8 bytes.
    const Row rows[] = {
        {"rsa.pem", 0, "Alice Example's Example CA ID"},
        {"noname.pem", 0, "Only Org's Example CA ID"},         // no CN: the subject's O
        {"intl.pem", 0, "\xC5\x81ukasz's Zo\xC3\xAB Org ID"},  // BMPString names as UTF-8
        {"unnamed.pem", 1, ""},                                // neither CN nor O
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pem);
        Cert cert(importtest::LoadCert(row.pem));
        ASSERT_TRUE(cert);
        // Starts non-empty, to show that GetCertLabel overwrites it and leaves it empty when it
        // returns code 1.
        std::string label = "old";
        EXPECT_EQ(mgr::GetCertLabel(cert.get(), label), row.code);
        EXPECT_EQ(label, row.label);
    }
}

}  // namespace
