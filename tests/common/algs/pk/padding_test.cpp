// PKCS#1 v1.5, X9.31, MGF1 and template-codec tests: byte layouts written from the
// standards, and the table of malformed blocks that must all fail with one code.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/algs/pk/attr_template.h"
#include "common/algs/pk/pk_hash.h"
#include "common/algs/pk/rsa_padding.h"
#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using pktest::Bytes;
using pktest::Hex;

// A 16-byte block holds 00 02, the filler, a 00 separator and the message, so a 5-byte message
// leaves 16 - 3 - 5 = 8 filler bytes, the least this adder allows.
TEST(Pkcs1Type2, AddFillsNonZeroRandomAndRefusesShortFiller)
{
    // Zero bytes from the source are redrawn one at a time until non-zero.
    pktest::InjectRandom source({0x00, 0x11, 0x00, 0x22, 0x33});
    const Bytes msg = Hex("a1a2a3a4a5");
    Bytes block(16);
    ASSERT_EQ(CKR_OK, RSA_padding_add_PKCS1_before_encrypt(block.data(), 16, msg.data(), 5));
    EXPECT_EQ(0x00, block[0]);
    EXPECT_EQ(0x02, block[1]);
    // Indices 2 to 9 are the eight filler bytes; the injected source offers zeros among them, so
    // any zero here would mean a drawn zero was kept.
    for (int i = 2; i < 10; ++i) EXPECT_NE(0, block[i]) << i;
    EXPECT_EQ(0x00, block[10]);
    EXPECT_EQ(msg, Bytes(block.begin() + 11, block.end()));
    // A 6-byte message would leave only 7 filler bytes, one short of the minimum, so it is refused
    // before anything is written.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, RSA_padding_add_PKCS1_before_encrypt(block.data(), 16, msg.data(), 6));
}

struct MalformedBlock {
    const char* name;
    const char* hex;
};

// Every malformed type-2 block gives CKR_ENCRYPTED_DATA_INVALID, writes nothing and
// leaves the capacity alone: the decryption result says nothing about where it failed.
TEST(Pkcs1Type2, StripRefusesEveryMalformedBlockWithOneCode)
{
    // Every row is 14 bytes long, so only the layout and never the length can make the strip fail.
    const MalformedBlock table[] = {
        {"first byte not zero", "0102 0102030405060708 00 aabbcc"},
        {"block type 01", "0001 ffffffffffffffff 00 aabbcc"},
        {"block type 00", "0000 0102030405060708 00 aabbcc"},
        {"seven filler bytes", "0002 01020304050607 00 aabbccdd"},
        {"no filler", "0002 00 0102030405060708aabbcc"},
        {"no separator", "0002 0102030405060708 0a0b0c0d"},
    };
    for (const MalformedBlock& t : table) {
        const Bytes block = Hex(t.hex);
        Bytes out(block.size(), 0x5A);
        // The strip takes the capacity by reference and rewrites it only on success, which the
        // check after the call relies on.
        int tlen = static_cast<int>(out.size());
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                  RSA_padding_strip_PKCS1_after_decrypt(out.data(), tlen, block.data(), static_cast<int>(block.size())))
            << t.name;
        EXPECT_EQ(static_cast<int>(out.size()), tlen) << t.name;
        EXPECT_EQ(Bytes(out.size(), 0x5A), out) << t.name;
    }
    // A separator in the last byte is a valid decode of the empty message.
    const Bytes empty = Hex("0002 0102030405060708090a0b 00");
    int tlen = 4;
    EXPECT_EQ(CKR_OK, RSA_padding_strip_PKCS1_after_decrypt(nullptr, tlen, empty.data(), 14));
    EXPECT_EQ(0, tlen);
}

TEST(Pkcs1Type2, StripReturnsMessageAndReportsShortCapacityOnlyAfterValidDecode)
{
    const Bytes block = Hex("0002 0102030405060708 00 aabbcc");
    Bytes out(3);
    int tlen = 2;
    // A capacity of 2 below the 3-byte message gives this non-OK code and leaves the capacity at 2
    // instead of reporting the length needed.
    EXPECT_EQ(0x10004u, RSA_padding_strip_PKCS1_after_decrypt(out.data(), tlen, block.data(), 14));
    EXPECT_EQ(2, tlen);
    tlen = 3;
    ASSERT_EQ(CKR_OK, RSA_padding_strip_PKCS1_after_decrypt(out.data(), tlen, block.data(), 14));
    EXPECT_EQ(3, tlen);
    EXPECT_EQ(Hex("aabbcc"), out);
}

TEST(Pkcs1Type1, AddAndStripFollowTheBlockLayout)
{
    const Bytes data = Hex("d1d2");
    Bytes block(14);
    // 14 bytes less 00 01, the 00 separator and 2 data bytes leave 9 FF bytes; with 4 data bytes
    // only 7 would remain, below the eight required.
    ASSERT_EQ(CKR_OK, RSA_padding_add_PKCS1_before_sign(block.data(), 14, data.data(), 2));
    EXPECT_EQ(Hex("0001 ffffffffffffffffff 00 d1d2"), block);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, RSA_padding_add_PKCS1_before_sign(block.data(), 14, data.data(), 4));

    // Unlike the type-2 strip, the verify strip answers with a different code for each kind of
    // failure, and each row pins its own code.
    const struct {
        const char* hex;
        CK_RV rv;
    } table[] = {
        {"0001 ffffffffffffffffffff 00 d1d2", CKR_OK},
        {"0101 ffffffffffffffffffff 00 d1d2", CKR_ARGUMENTS_BAD},
        {"0001 fffffffffffffffffffe 00 d1d2", CKR_GENERAL_ERROR},
        {"0001 ffffffffffffff 00 d1d2d3d4d5", CKR_ARGUMENTS_BAD},
        {"0001 ffffffffffffffffffffffffff", CKR_DATA_LEN_RANGE},
    };
    for (const auto& t : table) {
        const Bytes b = Hex(t.hex);
        Bytes out(16);
        // The 16-byte capacity exceeds every 15-byte block here, so the capacity itself never
        // causes a failure.
        int tlen = 16;
        EXPECT_EQ(t.rv, RSA_padding_strip_PKCS1_after_verify(out.data(), tlen, b.data(), static_cast<int>(b.size())))
            << t.hex;
        if (t.rv == CKR_OK) {
            EXPECT_EQ(2, tlen);
        }
    }
}

TEST(SignatureBlock, StrictDecodingNeedsEightFfBytesAndASeparatorBeforeTheEnd)
{
    // The strict decoder reports only true or false, with the payload's offset and length as
    // outputs; it refuses an empty payload as well as short or foreign filler.
    const struct {
        const char* hex;
        bool ok;
    } table[] = {
        {"0001 ffffffffffffffff 00 d1", true},    {"0001 ffffffffffffff 00 d1d2", false},  // seven FF
        {"0001 00 d1d2d3d4d5d6d7d8d9", false},                                             // no FF at all
        {"0002 0102030405060708 00 d1", false},                                            // encryption block
        {"0001 ffffffffffffffffff 00", false},                                             // separator last
        {"0001 ffffffffffff01ffff 00 d1", false},                                          // foreign filler byte
    };
    for (const auto& t : table) {
        const Bytes b = Hex(t.hex);
        size_t off = 0, len = 0;
        EXPECT_EQ(t.ok, DecodeSignatureBlock(b.data(), b.size(), &off, &len)) << t.hex;
    }
}

TEST(X931Padding, AddAndCheckFollowTheBlockLayout)
{
    const Bytes d = Hex("d1d2d3");
    Bytes block(5);
    // With exactly one spare byte the header is the single byte 6a; with more room it is 6b, then
    // BB bytes, then BA, as the 6- and 8-byte blocks show.
    ASSERT_EQ(CKR_OK, RSA_padding_add_X931(block.data(), 5, d.data(), 3));
    EXPECT_EQ(Hex("6a d1d2d3 cc"), block);
    // Four data bytes in a 4-byte block leave no room for header or trailer, and the adder answers
    // with a non-OK code.
    EXPECT_EQ(0x10004u, RSA_padding_add_X931(block.data(), 4, d.data(), 4));
    Bytes block6(6);
    ASSERT_EQ(CKR_OK, RSA_padding_add_X931(block6.data(), 6, d.data(), 3));
    EXPECT_EQ(Hex("6bba d1d2d3 cc"), block6);
    Bytes block8(8);
    ASSERT_EQ(CKR_OK, RSA_padding_add_X931(block8.data(), 8, d.data(), 3));
    EXPECT_EQ(Hex("6bbbbbba d1d2d3 cc"), block8);

    const struct {
        const char* hex;
        CK_RV rv;
        const char* data;
    } table[] = {
        {"6bbbba d1d2 cc", CKR_OK, "d1d2"},        {"6a d1d2d3 cc", CKR_OK, "d1d2d3"},
        {"6bba d1d2d3 cc", CKR_ARGUMENTS_BAD, ""},  // no BB: as the adder's j = 1 quirk
        {"6bbbba d1d2 cd", CKR_ARGUMENTS_BAD, ""}, {"6bbbbc d1d2 cc", CKR_ARGUMENTS_BAD, ""},
        {"6bbbbbbbbbcc", CKR_ARGUMENTS_BAD, ""},  // all BB, no separator
        {"6c d1d2d3 cc", CKR_ARGUMENTS_BAD, ""},
    };
    for (const auto& t : table) {
        const Bytes b = Hex(t.hex);
        Bytes out(b.size());
        // Starting at -1 makes sure a successful check writes a real length.
        int tlen = -1;
        EXPECT_EQ(t.rv, RSA_padding_check_X931(out.data(), &tlen, b.data(), static_cast<int>(b.size()))) << t.hex;
        if (t.rv == CKR_OK) {
            EXPECT_EQ(Hex(t.data), Bytes(out.begin(), out.begin() + tlen)) << t.hex;
        }
    }
}

TEST(Mgf1, MatchesTheCounterConstructionOverSha1AndSha256)
{
    const Bytes seed = Hex("01020304");
    for (CK_MECHANISM_TYPE mech : {CKM_SHA_1, CKM_SHA256}) {
        const size_t hLen = mech == CKM_SHA_1 ? 20 : 32;
        Bytes expected;
        // Counters 0 and 1 give two digests; the mask asked for is hLen + 5 bytes, so it runs five
        // bytes into the second block (25 bytes for SHA-1, 37 for SHA-256).
        for (uint8_t counter = 0; counter < 2; ++counter) {
            Bytes in = seed;
            in.insert(in.end(), {0, 0, 0, counter});
            Bytes h(hLen);
            if (mech == CKM_SHA_1)
                SHA1(in.data(), in.size(), h.data());
            else
                SHA256(in.data(), in.size(), h.data());
            expected.insert(expected.end(), h.begin(), h.end());
        }
        expected.resize(hLen + 5);
        Bytes mask(hLen + 5);
        ASSERT_EQ(CKR_OK, PKCS1_MGF1(mech, mask.data(), mask.size(), seed.data(), seed.size()));
        EXPECT_EQ(expected, mask);
    }
}

TEST(AttributeTemplate, SelfContainedFormIsGoldenAndTheRawFormIsRefused)
{
    const CK_ULONG cls = CKO_SECRET_KEY;
    const char label[] = "abc";
    // The class value is given as 4 bytes, so only the first four bytes of cls as they lie in
    // memory are encoded, whatever the size of CK_ULONG.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), 4}, {CKA_LABEL, const_cast<char*>(label), 3}};
    std::vector<uint8_t> encoded;
    ASSERT_TRUE(EncodeAttributeTemplate(tmpl, 2, &encoded));
    // "QXT1", then type and length big-endian and the value bytes.
    Bytes golden = {'Q', 'X', 'T', '1', 0, 0, 0, 0, 0, 0, 0, 4};
    // The value bytes are copied unchanged, in host order; only the type and length fields are
    // big-endian.
    const auto* v = reinterpret_cast<const uint8_t*>(&cls);
    golden.insert(golden.end(), v, v + 4);
    golden.insert(golden.end(), {0, 0, 0, 3, 0, 0, 0, 3, 'a', 'b', 'c'});
    EXPECT_EQ(golden, encoded);

    std::vector<TemplateEntry> entries;
    ASSERT_TRUE(DecodeAttributeTemplate(encoded.data(), encoded.size(), &entries));
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(CKA_LABEL, entries[1].type);
    EXPECT_EQ(Hex("616263"), entries[1].value);

    // The bytes of the CK_ATTRIBUTE array itself, pointers included, must not pass as an encoded
    // template.
    const Bytes raw(reinterpret_cast<const uint8_t*>(tmpl), reinterpret_cast<const uint8_t*>(tmpl) + sizeof(tmpl));
    EXPECT_FALSE(DecodeAttributeTemplate(raw.data(), raw.size(), &entries));
    // Dropping the last value byte or cutting to 10 bytes, short of the 12 that the magic, type
    // and length of the first entry need, must both fail rather than read past the end.
    EXPECT_FALSE(DecodeAttributeTemplate(encoded.data(), encoded.size() - 1, &entries));
    EXPECT_FALSE(DecodeAttributeTemplate(encoded.data(), 10, &entries));
    // A null value with a non-zero length cannot be encoded.
    CK_ATTRIBUTE bad = {CKA_LABEL, nullptr, 4};
    EXPECT_FALSE(EncodeAttributeTemplate(&bad, 1, &encoded));
}

}  // namespace
}  // namespace qx
