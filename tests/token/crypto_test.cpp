// Channel ciphers, secure-messaging wrapping and unwrapping, the plain
// encoding, the status-word table and the random source.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "channel_vectors.h"
#include "token/apdu.h"
#include "token/channel_ciphers.h"
#include "token/random_source.h"
#include "token/secure_messaging.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value so the copy is extended and returned, letting replies be built from
// parts.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Wraps raw bytes in a vector so EXPECT_EQ prints both sides on a mismatch.
Bytes B(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// Drops spaces, then reads each pair of hex digits as one byte, so "87 31 01" gives {0x87, 0x31,
// 0x01}; an odd last digit is ignored.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string d;
    for (char c : text)
        if (c != ' ') d.push_back(c);
    for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(uint8_t(std::stoul(d.substr(i, 2), nullptr, 16)));
    return out;
}

// Token pasting turns CMAC_CASE(7) into {7, kCmacQvMsg7, kCmacQv7, kCmacStd7}.
#define CMAC_CASE(n)                              \
    {                                             \
        n, kCmacQvMsg##n, kCmacQv##n, kCmacStd##n \
    }
// One message with its length, its expected MAC with kCmacIv as start value, and its expected
// standard CMAC.
struct CmacCase {
    size_t length;
    const uint8_t* msg;
    const uint8_t* withIv;
    const uint8_t* standard;
};
// Lengths 0, 7, 16, 20 and 32 cover an empty message, a partial block, one whole block, a block
// plus a part, and two whole blocks.
const CmacCase kCmacCases[] = {CMAC_CASE(0), CMAC_CASE(7), CMAC_CASE(16), CMAC_CASE(20), CMAC_CASE(32)};

// Each length is checked three ways: a zero start value must give the same tag as the plain CMAC
// function, and kCmacIv gives its own vector.
TEST(ChannelCiphers, CmacWithInitialValueIsTheLiteralAlgorithmForEveryLength)
{
    for (const CmacCase& c : kCmacCases) {
        uint8_t out[16];
        ASSERT_EQ(0, qx::aes128_encrypt_cmac_qv(kCmacKey, 128, c.msg, c.length, out, kCmacIv));
        EXPECT_EQ(B(c.withIv, 16), B(out, 16)) << "length " << c.length;
        const uint8_t zero[16] = {};
        ASSERT_EQ(0, qx::aes128_encrypt_cmac_qv(kCmacKey, 128, c.msg, c.length, out, zero));
        EXPECT_EQ(B(c.standard, 16), B(out, 16)) << "zero start equals CMAC, length " << c.length;
        ASSERT_EQ(0, qx::aes128_encrypt_cmac(kCmacKey, 128, c.msg, c.length, out));
        EXPECT_EQ(B(c.standard, 16), B(out, 16));
    }
}

// Each call lacks exactly one argument: cipher info, start value or output; the key doubles as a
// 16-byte message.
TEST(ChannelCiphers, CmacWithInitialValueRefusesMissingArguments)
{
    uint8_t out[16];
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    EXPECT_EQ(MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA,
              qx::mbedtls_cipher_cmac_qv(nullptr, kCmacKey, 128, kCmacKey, 16, out, kCmacIv));
    EXPECT_EQ(MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA,
              qx::mbedtls_cipher_cmac_qv(info, kCmacKey, 128, kCmacKey, 16, out, nullptr));
    EXPECT_EQ(MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA,
              qx::mbedtls_cipher_cmac_qv(info, kCmacKey, 128, kCmacKey, 16, nullptr, kCmacIv));
}

TEST(ChannelCiphers, RetailMacMatchesIndependentValue)
{
    uint8_t out[8];
    ASSERT_EQ(0, qx::des3_retail_mac(kRetailKey, kRetailIv, kRetailIn, sizeof(kRetailIn), out));
    EXPECT_EQ(B(kRetailMac, 8), B(out, 8));
}

// 20 bytes are no AES block multiple and 12 no triple-DES block multiple; both calls fail and all
// 20 output bytes must still be 0xAA.
TEST(ChannelCiphers, CbcHelpersRefusePartialBlocksAndLeaveOutputAlone)
{
    uint8_t key[16] = {1}, iv[16] = {}, in[20] = {}, out[20];
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_NE(0, qx::aes128_encrypt_cbc(key, 16, iv, in, 20, out));
    EXPECT_NE(0, qx::des3_encrypt_cbc(key, 16, iv, in, 12, out));
    for (uint8_t b : out) EXPECT_EQ(0xAA, b);
}

TEST(SecureMessaging, WrappingMatchesIndependentVectors)
{
    // Every vector starts from the same session keys and ICV; the wire bytes and the ICV left
    // behind are both compared.
    for (const WrapVector& v : kWrapVectors) {
        qx::SmState sm;
        std::memcpy(sm.sessionEncKey, kWrapEnc, 16);
        std::memcpy(sm.sessionMacKey, kWrapMac, 16);
        std::memcpy(sm.icv, kWrapIcv, 16);
        sm.cipherKind = v.cipherKind;
        sm.fipsKdf = v.fips;
        qx::APDU apdu(v.cla | 0x0C, v.ins, v.p1, v.p2, v.dataLength, v.data, v.le);
        uint8_t out[4096];
        uint32_t length = 0;
        ASSERT_TRUE(qx::build_Ciphertext_APDU(sm, apdu, out, sizeof(out), &length, v.expect)) << v.name;
        EXPECT_EQ(B(v.wire, v.wireLength), B(out, length)) << v.name;
        EXPECT_EQ(B(v.icvAfter, 16), B(sm.icv, 16)) << v.name;
    }
}

// Layout facts of the wrapped commands, written from the format.
TEST(SecureMessaging, WrappedLayoutEdgeCases)
{
    auto find = [](const char* name) -> const WrapVector& {
        for (const WrapVector& v : kWrapVectors)
            if (std::strcmp(v.name, name) == 0) return v;
        throw std::runtime_error(name);
    };
    // Five data bytes pad to one 8-byte block, so 87 09 carries the indicator and 8 cipher bytes
    // (11 bytes); with 8E 08 and an 8-byte MAC (10 bytes) the body is 21.
    const WrapVector& des5 = find("Des3Data5");
    EXPECT_EQ(Hex("0CD60000 15 870901"), B(des5.wire, 8));  // T = 21, 87 09 01
    EXPECT_EQ(4u + 1 + 21, des5.wireLength);
    const WrapVector& aes16 = find("AesData16");
    // Sixteen data bytes still get a padding block: 32 cipher bytes plus the indicator make 33.
    EXPECT_EQ(Hex("872101"), B(aes16.wire + 5, 3));
    const WrapVector& aes200 = find("AesData200");
    // 200 bytes pad to 208, plus the indicator make 209, written here in the 82 form as 00 D1.
    EXPECT_EQ(Hex("878200D101"), B(aes200.wire + 5, 5));
    const WrapVector& none = find("AesNoDataNoLe");
    // With neither data nor Le the body is only 8E 08 and the MAC: 10 bytes, 15 in all with the
    // header and length.
    EXPECT_EQ(0x0A, none.wire[4]);
    EXPECT_EQ(Hex("8E08"), B(none.wire + 5, 2));
    EXPECT_EQ(15u, none.wireLength);
    const WrapVector& le0 = find("AesLe0Expect");
    // An expected Le of zero still puts 97 01 00 in the body and a final 00 Le byte.
    EXPECT_EQ(Hex("970100"), B(le0.wire + 5, 3));
    EXPECT_EQ(0x00, le0.wire[le0.wireLength - 1]);
    const WrapVector& le300 = find("AesLe300");
    // Le 300 is 01 2C, both inside 97 02 and as the last two bytes.
    EXPECT_EQ(Hex("9702012C"), B(le300.wire + 5, 4));
    EXPECT_EQ(Hex("012C"), B(le300.wire + le300.wireLength - 2, 2));
    const WrapVector& long3des = find("Des3Data300");
    // 300 bytes pad to 304, plus the indicator make 305; 87 82 01 31 with those is 309, with the
    // MAC 319, above 255, so Lc takes 00 01 3F.
    EXPECT_EQ(Hex("0CD60000 00 01 3F"), B(long3des.wire, 7));  // T = 319 needs three bytes
}

TEST(SecureMessaging, CounterCarries)
{
    qx::SmState sm;
    sm.cipherKind = qx::kCipherAes;
    std::memcpy(sm.icv, Hex("000102030405060708090A0B0C0DFFFF").data(), 16);
    qx::AddICV(sm);
    // AES counts over all 16 bytes, so the carry from FF FF reaches 0D.
    EXPECT_EQ(Hex("000102030405060708090A0B0C0E0000"), B(sm.icv, 16));
    sm.cipherKind = qx::kCipherDes3;
    std::memcpy(sm.icv, Hex("00000000FFFFFFFF 1122334455667788").data(), 16);
    qx::AddICV(sm);
    // Triple DES counts only in the first 8 bytes; the second half is untouched.
    EXPECT_EQ(Hex("0000000100000000 1122334455667788"), B(sm.icv, 16)) << "triple DES counts in 8 bytes";
    std::memset(sm.icv, 0xFF, 8);
    qx::AddICV(sm);
    // Eight FF bytes wrap to zero.
    EXPECT_EQ(Bytes(8, 0), B(sm.icv, 8));
}

class Unwrap : public ::testing::Test {
protected:
    // Only the session encryption key and cipher kind are set; the rest of SmState keeps its
    // defaults.
    qx::SmState Aes()
    {
        qx::SmState sm;
        std::memcpy(sm.sessionEncKey, kAesSessionEnc, 16);
        sm.cipherKind = qx::kCipherAes;
        return sm;
    }
    qx::SmState Des3()
    {
        qx::SmState sm;
        std::memcpy(sm.sessionEncKey, kDes3SessionEnc, 16);
        sm.cipherKind = qx::kCipherDes3;
        return sm;
    }
    // Copies the reply into an exactly sized heap buffer so that any read past
    // its end is caught by the address sanitizer.
    int Run(const qx::SmState& sm, const Bytes& reply, Bytes* plain, uint32_t capacity = 256)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[reply.size()]);
        // An empty reply skips the copy and is passed as a null pointer below.
        if (!reply.empty()) std::memcpy(exact.get(), reply.data(), reply.size());
        // length goes in as the capacity; on success plain shrinks to the length returned, on
        // failure it is emptied so it compares with {}.
        plain->assign(capacity, 0);
        uint32_t length = capacity;
        int rc = qx::Build_Plaintext(sm, reply.empty() ? nullptr : exact.get(), uint32_t(reply.size()), plain->data(),
                                     &length);
        plain->resize(rc == 0 ? length : 0);
        return rc;
    }
};

TEST_F(Unwrap, AllThreeLengthFormsGiveTheData)
{
    Bytes plain;
    const Bytes expected = B(kAesReadData, sizeof(kAesReadData));
    // The same data arrive through the one-byte, 81 and 82 length forms, and through triple DES.
    EXPECT_EQ(0, Run(Aes(), B(kAesReplyRead, sizeof(kAesReplyRead)), &plain));
    EXPECT_EQ(expected, plain);
    EXPECT_EQ(0, Run(Aes(), B(kAesReplyRead81Form, sizeof(kAesReplyRead81Form)), &plain));
    EXPECT_EQ(expected, plain);
    EXPECT_EQ(0, Run(Aes(), B(kAesReplyRead82Form, sizeof(kAesReplyRead82Form)), &plain));
    EXPECT_EQ(expected, plain);
    EXPECT_EQ(0, Run(Des3(), B(kDes3ReplyRead, sizeof(kDes3ReplyRead)), &plain));
    EXPECT_EQ(B(kDes3ReadData, sizeof(kDes3ReadData)), plain);
}

TEST_F(Unwrap, MalformedRepliesAreRejectedWithoutReadingPastThem)
{
    const Bytes good = B(kAesReplyRead, sizeof(kAesReplyRead));  // 87 31 01 + 48 bytes + 99 02 90 00
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"empty", {}},
        {"tag only", {0x87}},
        {"two bytes", {0x87, 0x31}},
        {"length beyond the reply", Bytes(good.begin(), good.begin() + 40)},
        {"length 1: no cipher text", Hex("870101")},
        {"not a block multiple", Hex("871101") + Bytes(15, 0)},
        {"82 form beyond the reply", Hex("87820FF101") + Bytes(32, 0)},
        {"81 form truncated", Hex("878131")},
        {"no padding indicator", Hex("873102") + Bytes(48, 0)},
    };
    for (Case& c : cases) {
        Bytes plain;
        // Every case must give kUnwrapBad; Run's exactly sized buffer makes any over-read visible.
        EXPECT_EQ(qx::kUnwrapBad, Run(Aes(), c.reply, &plain)) << c.what;
    }
}

TEST_F(Unwrap, PaddingIsAMarkerFollowedOnlyByZeros)
{
    // One block encrypted under the AES session key: only padding means no
    // data; a byte other than zero after the last 80 means no padding at all.
    const struct {
        const char* what;
        Bytes block;
        int rc;
        Bytes data;
    } cases[] = {
        {"data, marker, zeros", Hex("41428000000000000000000000000000"), qx::kUnwrapOk, Hex("4142")},
        {"marker in the last byte", Hex("4142434445464748494A4B4C4D4E4F80"), qx::kUnwrapOk,
         Hex("4142434445464748494A4B4C4D4E4F")},
        {"data 80 inside, padded", Hex("80418000000000000000000000000000"), qx::kUnwrapOk, Hex("8041")},
        {"only padding", Hex("80000000000000000000000000000000"), qx::kUnwrapBad, {}},
        {"a byte after the marker", Hex("41428000000000000000000000000001"), qx::kUnwrapBad, {}},
        {"data after the marker", Hex("41804243000000000000000000000000"), qx::kUnwrapBad, {}},
        {"no marker", Hex("41424344454647484900000000000000"), qx::kUnwrapBad, {}},
    };
    qx::SmState sm = Aes();
    for (const auto& c : cases) {
        uint8_t iv[16] = {}, enc[16];
        // A zero IV and one 16-byte block; 87 11 01 declares the indicator plus that block.
        ASSERT_EQ(0, qx::aes128_encrypt_cbc(sm.sessionEncKey, 16, iv, c.block.data(), 16, enc));
        Bytes reply = Hex("871101");
        reply.insert(reply.end(), enc, enc + 16);
        Bytes plain;
        EXPECT_EQ(c.rc, Run(sm, reply, &plain)) << c.what;
        EXPECT_EQ(c.data, plain) << c.what;
    }
}

TEST_F(Unwrap, DataLongerThanTheCallersBufferIsRefused)
{
    Bytes plain;
    // The reply carries 32 data bytes: a capacity of 31 is refused, 32 fits exactly.
    EXPECT_EQ(qx::kUnwrapTooLong, Run(Aes(), B(kAesReplyRead, sizeof(kAesReplyRead)), &plain, 31));
    EXPECT_EQ(0, Run(Aes(), B(kAesReplyRead, sizeof(kAesReplyRead)), &plain, 32));
}

TEST(PlainEncoding, Table)
{
    struct Case {
        const char* what;
        qx::APDU apdu;
        std::string wire;
    };
    Bytes d300(300, 0x5A), d10(10, 0x11);
    std::string hex300;
    for (int i = 0; i < 300; ++i) hex300 += "5A";
    // Le 256 takes three bytes 00 01 00; Lc 300 takes 00 01 2C; a short Lc keeps a one-byte Le of
    // 16 as 10 but a Le of 300 as 00 01 2C.
    const Case cases[] = {
        {"no data, no Le: five bytes", qx::APDU(0x00, 0xE4, 0x00, 0x00, 0, nullptr, 0), "00E4000000"},
        {"Le 8", qx::APDU(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8), "0084000008"},
        {"Le 256: three bytes", qx::APDU(0x00, 0xB0, 0x00, 0x00, 0, nullptr, 256), "00B00000000100"},
        {"Lc 2 data", qx::APDU(0x00, 0xA4, 0x00, 0x00, 2, Hex("5D17").data(), 0), "00A40000025D17"},
        {"Lc 300: 00 01 2C", qx::APDU(0x00, 0xD6, 0x00, 0x00, 300, d300.data(), 0), "00D6000000012C" + hex300},
        {"short Lc with three-byte Le", qx::APDU(0x00, 0xB0, 0x00, 0x00, 10, d10.data(), 300),
         "00B000000A11111111111111111111"
         "00012C"},
        {"short Lc with short Le", qx::APDU(0x00, 0xB0, 0x00, 0x00, 10, d10.data(), 16),
         "00B000000A11111111111111111111"
         "10"},
    };
    for (const Case& c : cases) {
        uint8_t out[4096];
        // The test writes the four header bytes itself; the expected wire starts with them.
        out[0] = uint8_t(c.apdu.CLA);
        out[1] = uint8_t(c.apdu.INS);
        out[2] = uint8_t(c.apdu.P1);
        out[3] = uint8_t(c.apdu.P2);
        uint32_t length = 0;
        ASSERT_TRUE(qx::Build_Plaintext_APDU(c.apdu, out, sizeof(out), &length)) << c.what;
        EXPECT_EQ(Hex(c.wire), B(out, length)) << c.what;
    }
    uint8_t small[8];
    uint32_t length = 0;
    // Header, Lc and 10 data bytes need 15 bytes, more than the 8 given.
    EXPECT_FALSE(qx::Build_Plaintext_APDU(qx::APDU(0, 0xD6, 0, 0, 10, d10.data(), 0), small, sizeof(small), &length))
        << "a command larger than the buffer is refused";
    qx::APDU missing(0, 0xD6, 0, 0, 0, nullptr, 0);
    // Lc of 4 with no data pointer is refused.
    missing.Lc = 4;
    EXPECT_FALSE(qx::Build_Plaintext_APDU(missing, small, sizeof(small), &length)) << "Lc without data";
}

TEST(StatusWords, Table)
{
    const std::pair<uint16_t, CK_RV> table[] = {
        {0x9000, 0},    {0x6282, 0x21},       {0x6287, 0x21},       {0x6582, 0x21},       {0x6700, 0x21},
        {0x6B00, 0x21}, {0x6283, 0x80100024}, {0x6986, 0x80100024}, {0x6A82, 0x80100024}, {0x6982, 0x101},
        {0x6983, 0xA4}, {0x6984, 0xA5},       {0x6985, 0x80100026}, {0x6A83, 0x80100023}, {0x6A84, 0x31},
        {0x6988, 0x30}, {0x6D00, 0x30},       {0x63C2, 0x30},       {0xFFFF, 0x30},       {0xFFFE, 0x30},
        {0xFFFD, 0x30},
    };
    // Status words with no row of their own, such as 6D00, 63C2 and FFFD, expect the same value
    // 0x30.
    for (const auto& row : table) EXPECT_EQ(row.second, qx::GetDevErr(row.first)) << std::hex << row.first;
    // CardResult separates FFFE and FFFF, which GetDevErr maps alike.
    EXPECT_EQ(CK_RV(CKR_ARGUMENTS_BAD), qx::CardResult(0xFFFE));
    EXPECT_EQ(CK_RV(CKR_DEVICE_ERROR), qx::CardResult(0xFFFF));
}

TEST(RandomSource, FillsAndRefusesNothingToFill)
{
    uint8_t a[100] = {}, b[100] = {};
    // A null buffer or zero length gives 0 bytes.
    EXPECT_EQ(0u, qx::genrate_random_bytes(nullptr, 10));
    EXPECT_EQ(0u, qx::genrate_random_bytes(a, 0));
    EXPECT_EQ(100u, qx::genrate_random_bytes(a, sizeof(a)));
    EXPECT_EQ(100u, qx::genrate_random_bytes(b, sizeof(b)));
    EXPECT_NE(B(a, 100), B(b, 100));
    std::vector<uint8_t> big(5000);
    // 5000 bytes must all be filled in one call.
    EXPECT_EQ(5000u, qx::genrate_random_bytes(big.data(), big.size())) << "longer than one generator request";
}

TEST(RandomSource, ParentAndForkedChildNeverShareBytes)
{
    uint8_t warm[16];
    // Drawing first makes the parent's generator exist before fork, so the child starts from a
    // copy of it.
    qx::genrate_random_bytes(warm, sizeof(warm));  // the parent's generator exists before the fork
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t mine[32];
        size_t n = qx::genrate_random_bytes(mine, sizeof(mine));
        ssize_t w = write(fds[1], mine, n);
        // _exit skips the test framework's exit handlers in the child; a short write gives exit
        // status 1.
        _exit(w == 32 ? 0 : 1);
    }
    uint8_t parent[32], child[32];
    ASSERT_EQ(32u, qx::genrate_random_bytes(parent, sizeof(parent)));
    ASSERT_EQ(32, read(fds[0], child, sizeof(child)));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(0, status);
    EXPECT_NE(B(parent, 32), B(child, 32));
}

TEST(RandomSource, TestHookGivesFixedBytesUntilRemoved)
{
    const uint8_t pattern[] = {1, 2, 3};
    qx::SetRandomSourceForTest(qx::MakeFixedRandomSource(pattern, sizeof(pattern)));
    uint8_t out[7];
    EXPECT_EQ(7u, qx::genrate_random_bytes(out, sizeof(out)));
    // The fixed source repeats its pattern, so 7 bytes are 01 02 03 01 02 03 01.
    EXPECT_EQ(Hex("01020301020301"), B(out, 7));
    // An empty source removes the hook; drawing still fills all 7 bytes.
    qx::SetRandomSourceForTest({});
    EXPECT_EQ(7u, qx::genrate_random_bytes(out, sizeof(out)));
}

}  // namespace
