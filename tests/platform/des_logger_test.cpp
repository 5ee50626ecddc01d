// The DES and MAC utility (vectors from python3-cryptography and FIPS 81) and
// the console logger utility.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/des_util.h"
#include "platform/msg_logger.h"

using namespace qx;

namespace {

// Reads two hex digits at a time. An odd trailing digit is dropped, so "ABC" gives {0xAB}.
std::vector<uint8_t> H(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A 16-byte triple DES key, used as its two 8-byte halves.
const std::vector<uint8_t> kKey16 = H("0123456789ABCDEFFEDCBA9876543210");

}  // namespace

// Each vector is checked both ways: encrypted to the expected block, then decrypted back to the
// plaintext.
TEST(Des, BlockVectorsBothWays)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    };
    for (const Case& c : cases) {
        uint8_t out[8], back[8];
        endes(H(c.plain).data(), H(c.key).data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), H(c.cipher)) << c.plain;
        undes(out, H(c.key).data(), back);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 8), H(c.plain));
    }
}

TEST(Des, TripleDesAndChainedModes)
{
    std::vector<uint8_t> plain = H("00112233445566778899AABBCCDDEEFF"), out(16), back(16);
    // The return value is the number of bytes processed.
    EXPECT_EQ(TripleDesEnc(out.data(), plain.data(), 16, kKey16.data()), 16u);
    EXPECT_EQ(out, H("31A7364CAC91CA39C0489F69BEC54FA2"));
    EXPECT_EQ(TripleDesDec(back.data(), out.data(), 16, kKey16.data()), 16u);
    EXPECT_EQ(back, plain);
    // K1 == K2 is single DES.
    std::vector<uint8_t> same = H("0123456789ABCDEF0123456789ABCDEF"), single(16);
    TripleDesEnc(out.data(), plain.data(), 16, same.data());
    DesEnc(single.data(), plain.data(), 16, same.data());
    EXPECT_EQ(out, single);
    // The 8-byte-key chained forms take whole blocks only: 15 bytes are refused. The two forms
    // agree on the first block and differ from the second block on.
    ASSERT_TRUE(CommDesEnc(plain.data(), out.data(), H("0123456789ABCDEF").data(), 16));
    EXPECT_EQ(out, H("CADB6782EE2B48237E6484E8961847ED"));
    ASSERT_TRUE(CommDesEncRet(plain.data(), out.data(), H("0123456789ABCDEF").data(), 16));
    EXPECT_EQ(out, H("CADB6782EE2B48238E640EFCA89A275E"));
    EXPECT_FALSE(CommDesEnc(plain.data(), out.data(), H("0123456789ABCDEF").data(), 15));
    // The 16 bytes derived from the key and an 8-byte input are pinned to a known result.
    GetDriverKey(kKey16.data(), H("1122334455667788").data(), out.data());
    EXPECT_EQ(out, H("3EB3B72576BBBE831355AB0EE3123AE8"));
}

TEST(Des, PaddingTable)
{
    uint8_t buffer[32] = {};
    size_t length = 8;
    // pad80 always adds at least one byte. Length 8 grows a whole block to 16 with 0x80 at index
    // 8, length 7 grows to 8, and length 32 in a 32-byte buffer is refused.
    ASSERT_TRUE(pad80(buffer, &length, sizeof(buffer)));
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(buffer[8], 0x80);
    length = 7;
    ASSERT_TRUE(pad80(buffer, &length, sizeof(buffer)));
    EXPECT_EQ(length, 8u);
    length = 32;
    EXPECT_FALSE(pad80(buffer, &length, sizeof(buffer)));
    // Five data bytes in 8-byte blocks get three pad bytes of value 3. Stripping then gives back
    // the length 5.
    EXPECT_TRUE(AddPKCSPadding(buffer, 8, 5, 16));
    EXPECT_EQ(buffer[5], 3);
    EXPECT_EQ(buffer[7], 3);
    size_t stripped = 0;
    EXPECT_TRUE(StripPKCSPadding(buffer, 8, 8, &stripped));
    EXPECT_EQ(stripped, 5u);
    EXPECT_FALSE(AddPKCSPadding(buffer, 8, 16, 16));  // a full block would not fit
    EXPECT_FALSE(AddPKCSPadding(nullptr, 8, 0, 16));
    // A last byte of 9 is larger than the 8-byte block, so stripping is refused. A length of 0 is
    // refused as well.
    buffer[7] = 9;
    EXPECT_FALSE(StripPKCSPadding(buffer, 8, 8, &stripped));
    EXPECT_FALSE(StripPKCSPadding(buffer, 8, 0, &stripped));
}

// The same 19-byte message gives 4-byte MACs. mac_des with kKey16 matches mac_3des with a key
// whose halves both equal kKey16's first half.
TEST(Des, MacsMatchRetailAndAlgorithmOne)
{
    std::vector<uint8_t> message = H("0102030405060708090A0B0C0D0E0F10111213");
    uint8_t iv[8] = {}, mac[4];
    ASSERT_TRUE(mac_3des(kKey16.data(), iv, message.data(), mac, message.size()));
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 4), H("E505F9E4"));
    ASSERT_TRUE(mac_des(kKey16.data(), iv, message.data(), mac, message.size()));
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 4), H("E5E0D2E4"));
    std::vector<uint8_t> same = H("0123456789ABCDEF0123456789ABCDEF");
    uint8_t mac3[4];
    mac_3des(same.data(), iv, message.data(), mac3, message.size());
    EXPECT_EQ(std::vector<uint8_t>(mac3, mac3 + 4), H("E5E0D2E4"));
}

// Inputs that would not fit the fixed working copies are refused, not copied.
TEST(Des, OverlongInputsAreRefused)
{
    std::vector<uint8_t> big(2048, 0x55), out(2048);
    uint8_t iv[8] = {}, mac[4];
    EXPECT_EQ(DesEnc(out.data(), big.data(), kDesInputLimit, kKey16.data()), kDesInputLimit);
    EXPECT_EQ(DesEnc(out.data(), big.data(), kDesInputLimit + 1, kKey16.data()), 0u);
    EXPECT_EQ(TripleDesEnc(out.data(), big.data(), kTripleDesInputLimit + 1, kKey16.data()), 0u);
    EXPECT_TRUE(mac_des(kKey16.data(), iv, big.data(), mac, kMacInputLimit - 1));
    EXPECT_FALSE(mac_des(kKey16.data(), iv, big.data(), mac, kMacInputLimit));
    EXPECT_FALSE(mac_3des(kKey16.data(), iv, big.data(), mac, 2000));
    EXPECT_FALSE(Xor(out.data(), big.data(), 256));
    EXPECT_TRUE(Xor(out.data(), big.data(), 255));
    EXPECT_FALSE(TurnString(big.data(), kTurnStringLimit + 1, 1));
}

TEST(Des, ByteHelpers)
{
    uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // TurnString reverses the order of 2-byte units: {1,2,3,4,5,6} becomes {5,6,3,4,1,2}.
    ASSERT_TRUE(TurnString(data, 6, 2));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
    uint8_t be[4];
    arr_inttohex(0x01020304, be, 4);
    EXPECT_EQ(arr_hextoint(be, 4), 0x01020304u);
    // arr_HexCompare returns 1 for equal bytes.
    EXPECT_EQ(arr_HexCompare(be, be, 4), 1);
    uint8_t digits[4];
    arr_int2TyteArr(1234, digits, 4, 10, true);
    EXPECT_EQ(std::vector<uint8_t>(digits, digits + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(arr_TyteArr2int(digits, 4, 10, true), 1234u);
    uint8_t bytes[2];
    // asc_to_hex returns 1 on success and 0 on a non-hex character. hex_to_asc writes uppercase
    // digits.
    EXPECT_EQ(asc_to_hex("0aFF", bytes, 4), 1);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(asc_to_hex("0G", bytes, 2), 0);
    char text[5];
    hex_to_asc(bytes, text, 2);
    EXPECT_STREQ(text, "0AFF");
    uint8_t xored[8];
    // KeyXors combines the two halves of the key. Each byte of kKey16's second half is the
    // complement of the first half's byte, so every result byte is 0xFF.
    KeyXors(kKey16.data(), xored);
    EXPECT_EQ(std::vector<uint8_t>(xored, xored + 8), H("FFFFFFFFFFFFFFFF"));
}

// A line holds 16 bytes: four leading blanks, a dash between the eighth and ninth bytes, then ": "
// and the text, ending in CRLF. A shorter last line is padded so its colon lines up. The 5000
// bytes are cut to 4096, which makes 256 full lines, and bytes that are not printable show as
// dots.
TEST(MessageLogger, HexDumpLayout)
{
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x41 + i);
    std::string dump = msglog_BinaryToHexStr(data.data(), data.size());
    std::string first = "    41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50   : ABCDEFGHIJKLMNOP\r\n";
    std::string second = std::string("    51 52 53 54 ") + std::string(54 - 16, ' ') + ": QRST\r\n";
    EXPECT_EQ(dump, first + second);
    std::vector<uint8_t> big(5000, 0x01);
    std::string bigDump = msglog_BinaryToHexStr(big.data(), big.size());
    EXPECT_EQ(bigDump.size(), (4096 / 16) * first.size());
    EXPECT_NE(bigDump.find(".........."), std::string::npos);
}

// A new logger writes nothing to either stream until Enable. After that, the "%s" and "%n" in an
// argument come out as plain text. An error line goes to the error stream wrapped in colour
// escapes. Enabling this instance leaves the shared logger switched off.
TEST(MessageLogger, SwitchedOffWritesNothingAndTextIsNeverAFormat)
{
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    MessageLogger logger;
    logger.SetStreams(out, err);
    logger.LogString("hidden %d", 1);
    logger.LogBinary("t", reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(std::ftell(out), 0);
    EXPECT_EQ(std::ftell(err), 0);
    logger.Enable(true);
    logger.LogString(2, "%s", "100%s%n");
    logger.SetLevel(kLogLevelError);
    logger.LogString("bad");
    std::fflush(out);
    std::fflush(err);
    char line[512] = {};
    std::rewind(out);
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    EXPECT_NE(std::string(line).find("]         100%s%n\n"), std::string::npos) << line;
    std::rewind(err);
    ASSERT_NE(std::fgets(line, sizeof(line), err), nullptr);
    EXPECT_NE(std::string(line).find("\x1B[1;33;41m["), std::string::npos);
    EXPECT_NE(std::string(line).find("ERR: bad\x1B[0m"), std::string::npos);
    std::fclose(out);
    std::fclose(err);
    EXPECT_FALSE(get_msg_logger()->IsEnabled());
}

// The guard builds its lines without printing them. A null name gets a placeholder, the nested
// guard is indented further, and the exit line shows the result in hex, so 5 gives 0x5.
TEST(MessageLogger, TraceGuardBuildsLinesItDoesNotPrint)
{
    uint32_t result = 5;
    MessageLoggerFuncInOut outer(nullptr);
    EXPECT_NE(outer.EntryLine().find("FUNC -> Function_Name_Not_Define()\n"), std::string::npos);
    MessageLoggerFuncInOut inner("C_Sign", &result, 0, true);
    EXPECT_NE(inner.EntryLine().find("FUNC     -> C_Sign()"), std::string::npos);
    inner.BuildExit();
    EXPECT_NE(inner.ExitLine().find("FUNC     <- C_Sign(),dwRet=0x5\n"), std::string::npos);
}
