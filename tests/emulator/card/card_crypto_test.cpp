// The card's primitives against published vectors (RFC 4493 AES-CMAC, the DES
// all-zero block) and the properties the channel relies on.
#include <gtest/gtest.h>

#include "emulator/card/card_crypto.h"
#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

using namespace crypto;

// Each RFC 4493 prefix (0, 16, 40 and 64 bytes) must give the published tag both through AesCmac
// and through AesCmacWithIv with a zero 16-byte initial value.
TEST(CardCrypto, AesCmacRfc4493)
{
    const Bytes key = H("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg =
        H("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct {
        size_t len;
        const char* tag;
    } vectors[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto& v : vectors) {
        // The first v.len bytes of the message. The 40-byte case ends in a partial block and the
        // 0-byte case has no block at all.
        Bytes m(msg.begin(), msg.begin() + v.len);
        EXPECT_EQ(AesCmac(key, m), H(v.tag)) << v.len;
        EXPECT_EQ(AesCmacWithIv(key, m, Bytes(16, 0)), H(v.tag)) << v.len;
    }
}

TEST(CardCrypto, CmacInitialValueIsNotXorForShortInput)
{
    // The literal chaining value and "xor it into the first block" agree only on whole blocks.
    const Bytes key = H("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = H("000102030405060708090a0b0c0d0e0f");
    // The message is 7 bytes, shorter than one AES block, so only the first seven IV bytes get
    // XORed in and the two results differ. On the full 16-byte block further down they must match.
    Bytes shortMsg = H("0C820181970100");
    Bytes xored = shortMsg;
    for (size_t i = 0; i < xored.size(); ++i) xored[i] ^= iv[i];
    EXPECT_NE(AesCmacWithIv(key, shortMsg, iv), AesCmac(key, xored));
    Bytes block = H("6bc1bee22e409f96e93d7e117393172a");
    Bytes blockXored = block;
    for (size_t i = 0; i < 16; ++i) blockXored[i] ^= iv[i];
    EXPECT_EQ(AesCmacWithIv(key, block, iv), AesCmac(key, blockXored));
}

TEST(CardCrypto, DesKnownAnswersAndTwoKeyTripleDes)
{
    EXPECT_EQ(DesEcbEncrypt(Bytes(8, 0), Bytes(8, 0)), H("8CA64DE9C1B123A7"));
    const Bytes k = H("0123456789ABCDEF");
    // A two-key triple-DES key with equal halves makes encrypt-decrypt-encrypt collapse to single
    // DES, which the last check relies on.
    Bytes kk = k;
    Append(kk, k);
    const Bytes block = H("4E6F772069732074");
    EXPECT_EQ(DesEcbEncrypt(k, block), H("3FA40E8A984D4815"));  // FIPS 81 example
    EXPECT_EQ(Des3EcbEncrypt(kk, block), DesEcbEncrypt(k, block));
}

TEST(CardCrypto, RetailMacEqualsDesCbcMacWhenKeysMatch)
{
    const Bytes k = H("0123456789ABCDEF");
    Bytes kk = k;
    Append(kk, k);
    const Bytes msg = H("4E6F77206973207468652074696D6520");
    Bytes cbc = Des3CbcEncrypt(kk, Bytes(8, 0), msg);
    // With equal key halves, the retail MAC must equal the last 8-byte block of triple-DES CBC
    // from a zero IV.
    EXPECT_EQ(RetailMac(kk, Bytes(8, 0), msg), Bytes(cbc.end() - 8, cbc.end()));
}

TEST(CardCrypto, IsoPadding)
{
    // Pad80 appends 80 and then zeros up to the block size. A 7-byte input needs only the 80, and
    // an empty input still gets a full 16-byte block.
    EXPECT_EQ(Pad80(H("0102030405"), 8), H("0102030405800000"));
    EXPECT_EQ(Pad80(H("01020304050607"), 8), H("0102030405060780"));
    EXPECT_EQ(Pad80(Bytes(), 16).size(), 16u);
    Bytes d = H("0102800000");
    // Unpad80 strips the trailing zeros and the 80 marker. It fails on all zeros (no 80 is found)
    // and on data ending in other bytes, such as 01020304.
    ASSERT_TRUE(Unpad80(&d));
    EXPECT_EQ(d, H("0102"));
    d = H("80000000");
    ASSERT_TRUE(Unpad80(&d));
    EXPECT_TRUE(d.empty());
    d = H("00000000");
    EXPECT_FALSE(Unpad80(&d));
    d = H("01020304");
    EXPECT_FALSE(Unpad80(&d));
}

}  // namespace
}  // namespace zemu::test
