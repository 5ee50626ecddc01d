// Name keys, attribute widths, hex and text helpers, the PIN hash and the
// configuration record. Known answers from Python's zlib and hashlib.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/oem_config.h"
#include "platform/pin_hash.h"
#include "platform/str_util.h"

using namespace qx;

namespace {
// Each pair of hex digits becomes one byte; a trailing odd digit is ignored.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
}  // namespace

TEST(StringToKey, KnownCrcAndNoKeyCases)
{
    CCRC32 crc;
    EXPECT_EQ(crc.GetCRC32("abc"), 0x352441C2u);
    // "123456789" is the standard CRC-32 check input.
    EXPECT_EQ(crc.GetCRC32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc.GetCRC32(""), 0u);
    EXPECT_EQ(StringToKey("abc"), 0x352441C2);
    // The empty string, whose CRC is 0, maps to QX_NO_KEY rather than to 0.
    EXPECT_EQ(StringToKey(""), QX_NO_KEY);
    // "QX" followed by B1 AD 10 EA has CRC-32 0 (zlib.crc32).
    EXPECT_EQ(StringToKey(std::string("QX\xB1\xAD\x10\xEA", 6)), QX_NO_KEY);
}

// Only a length of exactly 8 shrinks to 4, and only for the listed ulong-valued types. Byte
// attributes such as CKA_LABEL and CKA_VALUE keep 8, and a length of 2 stays 2.
TEST(AttributeWidth, ResizeOnlyTheEightUlongAttributesFrom8)
{
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG in;
        CK_ULONG out;
    } cases[] = {
        {CKA_KEY_TYPE, 8, 4},
        {CKA_KEY_TYPE, 4, 4},
        {CKA_LABEL, 8, 8},
        {CKA_CLASS, 8, 4},
        {CKA_CERTIFICATE_TYPE, 8, 4},
        {CKA_CERTIFICATE_CATEGORY, 8, 4},
        {CKA_MODULUS_BITS, 8, 4},
        {CKA_VALUE_BITS, 8, 4},
        {CKA_VALUE_LEN, 8, 4},
        {CKA_VENDOR_KEY_FID, 8, 4},
        {CKA_VALUE, 8, 8},
        {CKA_CLASS, 2, 2},
    };
    for (const Case& c : cases) {
        CK_ULONG length = c.in;
        ResizeLength(c.type, &length);
        EXPECT_EQ(length, c.out) << std::hex << c.type;
    }
}

TEST(AttributeWidth, RestoreWidensToUlongAndZeroExtends)
{
    CK_ULONG keyClass;
    // Every byte starts as 0xAB, so equality with 3 below proves the upper bytes were cleared, not
    // just left alone.
    std::memset(&keyClass, 0xAB, sizeof(keyClass));
    const uint32_t four = 3;  // CKO_PRIVATE_KEY as the object holds it
    std::memcpy(&keyClass, &four, 4);
    char label[8] = "abcd";
    // The third attribute has no value buffer, which shows the length is widened even without data
    // to extend.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, 4}, {CKA_LABEL, label, 4}, {CKA_KEY_TYPE, nullptr, 4}};
    RestoreInitialLength(attributes, 3);
    EXPECT_EQ(attributes[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(keyClass, 3u);
    // A byte attribute keeps its length of 4.
    EXPECT_EQ(attributes[1].ulValueLen, 4u);
    EXPECT_EQ(attributes[2].ulValueLen, sizeof(CK_ULONG));
}

TEST(Hex, UpperCaseBothWaysAndInversion)
{
    const uint8_t bytes[] = {0x0A, 0xFF};
    // Room for four digits and the terminating NUL that HexToAsc writes; the returned 4 counts the
    // digits only.
    char text[5];
    EXPECT_EQ(HexToAsc(text, bytes, 2), 4u);
    EXPECT_STREQ(text, "0AFF");
    EXPECT_EQ(u1_2_hex_str(bytes, 2), "0AFF");
    // Both lower- and upper-case input decode to the same bytes.
    for (const char* in : {"0aff", "0AFF"}) {
        uint8_t out[2] = {};
        EXPECT_EQ(AscToHex(out, in, 4), 2u);
        EXPECT_EQ(out[0], 0x0A);
        EXPECT_EQ(out[1], 0xFF);
    }
    EXPECT_TRUE(IsHexText("09afAF", 6));
    EXPECT_FALSE(IsHexText("0G", 2));
    uint8_t buffer[] = {1, 2, 3, 4, 5};
    InvertBuffer(buffer, 5);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
}

TEST(Itoa, RadixTable)
{
    struct Case {
        long value;
        int radix;
        const char* text;
    } cases[] = {
        {-255, 16, "-ff"}, {255, 16, "ff"}, {0, 10, "0"}, {5, 2, "101"},
        {-5, 2, "-101"},   {35, 36, "z"},   {123, 1, ""}, {123, 37, ""},
    };
    for (const Case& c : cases) {
        char out[80];
        EXPECT_STREQ(itoa(c.value, out, c.radix), c.text) << c.value << " radix " << c.radix;
    }
}

TEST(TextConversion, RoundTripAndUnconvertibleGivesEmpty)
{
    EXPECT_EQ(ToStringA(L"token"), "token");
    EXPECT_EQ(ToStringW("token"), L"token");
    EXPECT_EQ(ToStdString("x"), "x");
    // In the C locale a character beyond ASCII cannot be represented.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    // The name is copied because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string kept = previous != nullptr ? previous : "C";
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(ToStringA(L"ab\u00e9"), "");
    EXPECT_EQ(ToStringW("ab\xff"), L"");
    // The caller's locale is restored so later tests are unaffected.
    std::setlocale(LC_CTYPE, kept.c_str());
}

// The expected hash is 24 bytes: the 20-byte SHA-1 of the PIN followed by its length as four
// big-endian bytes.
TEST(PinHash, ShaOneThenLengthBigEndian)
{
    struct Case {
        const char* pin;
        const char* sha1;
        const char* length;
    } cases[] = {
        {"1234", "7110eda4d09e062aa5e4a390b0a572ac0d2c0220", "00000004"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "00000000"},
        {"12345678", "7c222fb2927d828af22f592134e8932480637c0d", "00000008"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> hash = GetPinHash(reinterpret_cast<const uint8_t*>(c.pin), std::strlen(c.pin));
        EXPECT_EQ(hash, FromHex(std::string(c.sha1) + c.length)) << c.pin;
    }
    // A null PIN gives an empty vector even with a non-zero length.
    EXPECT_TRUE(GetPinHash(nullptr, 4).empty());
    // This expectation holds on a little-endian host, where H2BE swaps the byte order.
    EXPECT_EQ(H2BE(0x01020304u), 0x04030201u);
}

TEST(OemConfig, BuiltInDefaults)
{
    const OemConfig& d = DefaultOemConfig();
    EXPECT_STREQ(d.configId, "5F0A7C2D-91B4-4E63-A8D7-3C6B2E904F18");
    EXPECT_STREQ(d.libraryDescription, "Varnstone PKCS#11 Library.");
    EXPECT_STREQ(d.manufacturer, "Quorvex Technologies Co., Ltd.");
    EXPECT_STREQ(d.tokenModel, "aRuneZarq");
    EXPECT_EQ(d.userPinMinLen, 8u);
    EXPECT_EQ(d.userPinMaxLen, 255u);
    EXPECT_EQ(d.soPinMinLen, 8u);
    EXPECT_EQ(d.soPinMaxLen, 255u);
    // The active configuration's identifier plus its terminating NUL must fit in the field.
    EXPECT_EQ(std::strlen(g_Config->configId) + 1 <= sizeof(g_Config->configId), true);
}
