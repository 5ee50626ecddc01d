// APDU parsing on the card: the host's encodings (five-byte case 1, short and
// extended Lc, one- and three-byte Le, Le after a short Lc) and reader padding.
#include <gtest/gtest.h>

#include "emulator/card/apdu.h"
#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

// One row of the parse table. dataLen, hasLe, le and length are compared only when the expected
// status is Ok.
struct ParseCase {
    const char* what;
    Bytes raw;
    ParseStatus status;
    size_t dataLen;
    bool hasLe;
    uint32_t le;
    // The number of raw bytes taken as the command, without trailing padding. The row "padding
    // after Lc data" has 13 raw bytes (5 + 3 + 5) but expects 9: the first trailing 00 becomes Le
    // 0 and the rest is dropped.
    size_t length;
};

// Puts n filler bytes of A5 between a hex head and a hex tail, so the rows with 300-byte bodies
// need no long literals.
Bytes Filled(const std::string& head, size_t n, const std::string& tail)
{
    Bytes b = H(head);
    b.insert(b.end(), n, 0xA5);
    Append(b, H(tail));
    return b;
}

TEST(CardApduParse, HostEncodingsTable)
{
    // Extended rows: header 00D60000, a 00 marker and Lc 012C (300) make 7 bytes, plus 300 data
    // bytes, giving 307. A three-byte Le 000338 adds Le 824 and brings the length to 310.
    const ParseCase cases[] = {
        {"header only", H("00A40000"), ParseStatus::Ok, 0, false, 0, 4},
        {"no data, no Le: header + 00", H("00E4000000"), ParseStatus::Ok, 0, true, 0, 5},
        {"P3 as Le", H("0084000010"), ParseStatus::Ok, 0, true, 16, 5},
        {"short Lc, no Le", H("00A40000025D17"), ParseStatus::Ok, 2, false, 0, 7},
        {"short Lc, one-byte Le", H("00A40000025D1764"), ParseStatus::Ok, 2, true, 100, 8},
        {"short Lc, three-byte Le 300", Filled("00D600000A", 10, "00012C"), ParseStatus::Ok, 10, true, 300, 18},
        {"extended Lc 300", Filled("00D6000000012C", 300, ""), ParseStatus::Ok, 300, false, 0, 307},
        {"extended Lc, three-byte Le", Filled("00D6000000012C", 300, "000338"), ParseStatus::Ok, 300, true, 824, 310},
        {"extended Le 256 alone", H("00B00000000100"), ParseStatus::Ok, 0, true, 256, 7},
        {"padding after Lc data", Filled("00D6000003", 3, "0000000000"), ParseStatus::Ok, 3, true, 0, 9},
        {"padding after a one-byte Le", Filled("00D6000003", 3, "080000"), ParseStatus::Ok, 3, true, 8, 9},
        {"short data", H("00A40000055D17"), ParseStatus::WrongLength, 0, false, 0, 4},
        {"short extended data", Filled("00D6000000012C", 299, ""), ParseStatus::WrongLength, 0, false, 0, 4},
        {"extended Lc 0", H("00D6000000000011"), ParseStatus::WrongLength, 0, false, 0, 4},
        {"three bytes", H("00A400"), ParseStatus::TooShort, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommandApdu a;
        // ASSERT ends the test at the first row whose status differs, and SCOPED_TRACE names that
        // row.
        ASSERT_EQ(ParseCommand(c.raw, &a), c.status);
        if (c.status != ParseStatus::Ok) continue;
        EXPECT_EQ(a.data.size(), c.dataLen);
        EXPECT_EQ(a.hasLe, c.hasLe);
        EXPECT_EQ(a.le, c.le);
        EXPECT_EQ(a.length, c.length);
    }
}

TEST(CardApduParse, LeBoundsTheReplyOnly)
{
    CommandApdu a;
    ASSERT_EQ(ParseCommand(H("00CA018110"), &a), ParseStatus::Ok);
    // LeBound caps what the card has at Le. Le 0x10 (16) cuts 32 available bytes to 16 but leaves
    // 8 available bytes at 8.
    EXPECT_EQ(LeBound(a, 32), 16u);
    EXPECT_EQ(LeBound(a, 8), 8u);
    ASSERT_EQ(ParseCommand(H("00CA018100"), &a), ParseStatus::Ok);
    EXPECT_EQ(LeBound(a, 4000), 4000u);  // 00: as much as the card has
}

}  // namespace
}  // namespace zemu::test
