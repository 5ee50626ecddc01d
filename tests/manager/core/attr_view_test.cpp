// The attribute viewer's logic without a window: the value dump against
// hand-written lines and against an independent computation in python3, the
// rows each class lists (order, names, booleans) and the certificate's key
// description for certificates made by the openssl command line.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/core/attr_view.h"
#include "manager/core/value_dump.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/support/child_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Dump(const Bytes& b, unsigned g = 1, unsigned l = 16)
{
    return nByteToStr(static_cast<unsigned>(b.size()), b.data(), g, l);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ValueDump, HandWrittenLines)
{
    // 17 bytes: a blank stays a blank, control and high bytes become dots,
    // and the one-byte last line is padded so its bar lines up.
    Bytes b = Text("Hello, world! ~\x01\x7F");
    ASSERT_EQ(b.size(), 17u);
    const std::string want =
        "48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 20 7E 01   |  Hello, world! ~.\r\n"
        "7F                                                |  .\r\n";
    EXPECT_EQ(Dump(b), want);
    EXPECT_EQ(Dump({}), "");
    std::string full;
    for (int i = 0; i < 16; ++i) full += "41 ";
    EXPECT_EQ(Dump(Bytes(16, 0x41)), full + "  |  AAAAAAAAAAAAAAAA\r\n");
    // Groups of 4 on lines of 6: a whole group then two loose bytes.
    EXPECT_EQ(Dump({0, 1, 2, 3, 4, 5, 0xAB}, 4, 6),
              "00010203 0405  |  ......\r\n"
              "AB             |  .\r\n");
    // No line length: one line without a break.
    EXPECT_EQ(Dump(Text("ab\xFF"), 1, 0), "61 62 FF   |  ab.");
    // A group of 0 counts as 1.
    EXPECT_EQ(Dump(Text("A"), 0, 16), Dump(Text("A"), 1, 16));
}

TEST(ValueDump, MatchesAnIndependentComputation)
{
    // Lengths around the line boundaries, random bytes, every line checked.
    const char* script =
        "import sys\n"
        "data = bytes.fromhex(sys.argv[1])\n"
        "out = ''\n"
        "for i in range(0, len(data), 16):\n"
        "    line = data[i:i+16]\n"
        "    hexpart = ''.join('%02X ' % c for c in line)\n"
        "    out += hexpart.ljust(48) + '  |  ' + ''.join(chr(c) if 32 <= c <= 126 else '.' for c in line) + '\\r\\n'\n"
        "sys.stdout.write(out.replace('\\r\\n', '<CRLF>'))\n";
    std::mt19937 rng(7);
    for (size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 200u}) {
        Bytes b(n);
        std::string hex;
        for (auto& c : b) {
            c = static_cast<unsigned char>(rng());
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        const harness::Output out = harness::RunToEnd({"/usr/bin/python3", "-c", script, hex});
        ASSERT_EQ(out.exit, 0);
        std::string want = out.text;
        for (size_t at; (at = want.find("<CRLF>")) != std::string::npos;) want.replace(at, 6, "\r\n");
        EXPECT_EQ(Dump(b), want) << n;
    }
}

std::vector<mgr::AttrValue> Values(const std::vector<CK_ATTRIBUTE_TYPE>& types, const Bytes& each)
{
    std::vector<mgr::AttrValue> v;
    for (CK_ATTRIBUTE_TYPE t : types) v.push_back({t, each});
    return v;
}

std::vector<std::string> Names(const std::vector<mgr::AttrRow>& rows)
{
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    return names;
}

TEST(AttributeRows, EachClassListsItsTemplateNewestOnTop)
{
    // The data object's seven rows, top to bottom, booleans as TRUE/FALSE.
    std::vector<mgr::AttrValue> data = Values(mgr::DataTemplate(), {1});
    data[2].bytes = {0};  // CKA_PRIVATE false
    const auto rows = mgr::ListRows(mgr::kViewData, data);
    EXPECT_EQ(Names(rows), (std::vector<std::string>{"CKA_VALUE", "CKA_APPLICATION", "CKA_LABEL", "CKA_MODIFIABLE",
                                                     "CKA_PRIVATE", "CKA_TOKEN", "CKA_CLASS"}));
    const std::vector<std::string> shown = {"", "", "", "TRUE", "FALSE", "TRUE", ""};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].shown, shown[i]) << rows[i].name;

    struct Case {
        int kind;
        std::vector<CK_ATTRIBUTE_TYPE> tmpl;
        size_t count;
        std::vector<std::string> top;
    };
    std::vector<CK_ATTRIBUTE_TYPE> cert = mgr::CertificateTemplate();
    cert.push_back(CKA_MODULUS_BITS);  // the key description entry
    const Case cases[] = {
        {mgr::kViewCertificate, cert, 13, {"PUBLIC KEY", "CKA_CONTAINER_NAME", "CKA_VALUE"}},
        {mgr::kViewPublicKey,
         mgr::PublicKeyTemplate(false),
         17,
         {"CKA_PUBLIC_EXPONENT", "CKA_MODULUS_BITS", "CKA_MODULUS"}},
        {mgr::kViewPublicKey, mgr::PublicKeyTemplate(true), 16, {"CKA_EC_POINT", "CKA_ECDSA_PARAMS", "CKA_WRAP"}},
        {mgr::kViewPrivateKey,
         mgr::PrivateKeyTemplate(false),
         20,
         {"CKA_PUBLIC_EXPONENT", "CKA_MODULUS", "CKA_NEVER_EXTRACTABLE"}},
        {mgr::kViewPrivateKey,
         mgr::PrivateKeyTemplate(true),
         20,
         {"CKA_EC_POINT", "CKA_ECDSA_PARAMS", "CKA_NEVER_EXTRACTABLE"}},
    };
    for (const Case& c : cases) {
        const auto r = mgr::ListRows(c.kind, Values(c.tmpl, {0}));
        ASSERT_EQ(r.size(), c.count) << c.top[0];
        for (size_t i = 0; i < c.top.size(); ++i) EXPECT_EQ(r[i].name, c.top[i]);
        EXPECT_EQ(r.back().name, "CKA_CLASS");
    }
    // A type the kind's table does not list gets no row; an empty boolean
    // value shows nothing rather than a byte it does not have.
    EXPECT_TRUE(mgr::ListRows(mgr::kViewData, {{CKA_MODULUS, {1}}}).empty());
    const auto empty = mgr::ListRows(mgr::kViewData, {{CKA_TOKEN, {}}});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].shown, "");
}

TEST(AttributeRows, NameTables)
{
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        int kind;
        const char* name;  // null: not listed
        bool boolean;
    };
    const Case cases[] = {
        {CKA_MODULUS_BITS, mgr::kViewCertificate, "PUBLIC KEY", false},
        {CKA_MODULUS_BITS, mgr::kViewPublicKey, "CKA_MODULUS_BITS", false},
        {CKA_MODULUS_BITS, mgr::kViewPrivateKey, nullptr, false},
        {CKA_EC_PARAMS, mgr::kViewPrivateKey, "CKA_ECDSA_PARAMS", false},
        {mgr::kAttrContainerName, mgr::kViewCertificate, "CKA_CONTAINER_NAME", false},
        {mgr::kAttrContainerName, mgr::kViewPublicKey, nullptr, false},
        {CKA_START_DATE, mgr::kViewPublicKey, "CKA_START_DATE", false},
        {CKA_SENSITIVE, mgr::kViewPrivateKey, "CKA_SENSITIVE", true},
        {CKA_ENCRYPT, mgr::kViewPrivateKey, nullptr, false},
        {CKA_APPLICATION, mgr::kViewData, "CKA_APPLICATION", false},
        {CKA_VALUE, mgr::kViewPublicKey, nullptr, false},
        {CKA_MODIFIABLE, mgr::kViewCertificate, "CKA_MODIFIABLE", true},
        {CKA_VALUE, 9, nullptr, false},
    };
    for (const Case& c : cases) {
        const mgr::AttrItemText t = mgr::ItemTextOf(c.kind, c.type);
        EXPECT_EQ(t.shown, c.name != nullptr) << c.type << " " << c.kind;
        if (c.name == nullptr) continue;
        EXPECT_STREQ(t.name, c.name);
        EXPECT_EQ(t.boolean, c.boolean) << c.name;
    }
}

TEST(AttributeRows, CertificateKeyDescription)
{
    EXPECT_EQ(mgr::CertKeyDescription(importtest::CertDer("rsa.pem")), "RSA (2048 bits)");
    EXPECT_EQ(mgr::CertKeyDescription(importtest::CertDer("ec256.pem")), "UnKnown");
    EXPECT_EQ(mgr::CertKeyDescription({}), "UnKnown");
    EXPECT_EQ(mgr::CertKeyDescription({0x30, 0x82, 0x01}), "UnKnown");
}

TEST(AttributeRows, NoModuleGivesTheTitleOnly)
{
    const struct {
        CK_OBJECT_CLASS cls;
        const char* title;
    } cases[] = {{CKO_CERTIFICATE, "Certificate"},
                 {CKO_DATA, "Data"},
                 {CKO_PUBLIC_KEY, "Public Key"},
                 {CKO_PRIVATE_KEY, "Private Key"},
                 {CKO_SECRET_KEY, "Another Data"}};
    for (const auto& c : cases) {
        const mgr::ObjectView v = mgr::ReadObjectView(nullptr, 1, 2, c.cls);
        EXPECT_EQ(v.title, c.title);
        EXPECT_TRUE(v.rows.empty());
    }
}

}  // namespace
