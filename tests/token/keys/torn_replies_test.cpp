// Key and cipher commands against a card that misbehaves in ways the emulated
// token never does: card-given lengths beyond the reply, replies of the wrong
// size. Nothing is copied past the reply or the caller's buffer.
#include <cstring>

#include <gtest/gtest.h>

#include "tests/token/token_fixture.h"

namespace qxtest {
namespace {

class TornReplies : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        Start(Profile::Plain);
        // Commands of this test's interest answered by `reply`; the rest by the fake card.
        device->handler = [this](const Bytes& c) {
            if (c.size() > 1 && replies.count(c[1])) return replies[c[1]];
            return card->Handle(c);
        };
    }
    std::map<uint8_t, Reply> replies;
};

TEST_F(TornReplies, PublicKeyLengthsBeyondTheReplyAreDeviceErrors)
{
    struct Case {
        const char* reply;
        CK_RV rsa;
        CK_RV ec;
    };
    const Case cases[] = {
        {"", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"81", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {"8103010001", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},      // nothing after e / X
        {"81FF010001", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},      // e longer than the reply
        {"810301000182820100AABB", CKR_DEVICE_ERROR, CKR_OK},    // n of 256 with 2 bytes
        {"8103010001828200020102", CKR_OK, CKR_OK},              // well formed (RSA)
        {"8601AA8702BBCC", CKR_DEVICE_ERROR, CKR_OK},            // well formed (EC)
        {"8601AA8705BBCC", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},  // Y longer than the reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        replies[0xB4] = Reply{Hex(c.reply), 0x9000};
        uint8_t a[8] = {}, b[8] = {};
        CK_ULONG al = sizeof a, bl = sizeof b;
        EXPECT_EQ(token->RSAReadPubKey(0x7001, a, &al, b, &bl), c.rsa);
        al = sizeof a;
        bl = sizeof b;
        const CK_RV ec = token->ECCReadPubKey(0x7001, a, &al, b, &bl);
        // An RSA reply read as EC may parse: only the refusals are checked.
        if (c.ec != CKR_OK) {
            EXPECT_EQ(ec, c.ec);
        }
    }
    // Well formed: the parts land where they belong.
    replies[0xB4] = Reply{Hex("8103010001828200020102"), 0x9000};
    uint8_t n[2] = {}, e[3] = {};
    CK_ULONG nl = sizeof n, el = sizeof e;
    ASSERT_EQ(token->RSAReadPubKey(0x7001, n, &nl, e, &el), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(n, n + nl)), "0102");
    EXPECT_EQ(ToHex(Bytes(e, e + el)), "010001");
    replies[0xB4] = Reply{Hex("8601AA8702BBCC"), 0x9000};
    uint8_t x[1] = {}, y[2] = {};
    CK_ULONG xl = sizeof x, yl = sizeof y;
    ASSERT_EQ(token->ECCReadPubKey(0x7001, x, &xl, y, &yl), CKR_OK);
    EXPECT_EQ(x[0], 0xAA);
    EXPECT_EQ(ToHex(Bytes(y, y + yl)), "BBCC");
}

TEST_F(TornReplies, ReplySizesTheCommandsDefine)
{
    replies[0x22] = Reply{{}, 0x9000};
    // EC deciphering: a reply that is not a quarter of the input.
    replies[0x2A] = Reply{Bytes(15, 1), 0x9000};
    Bytes in(64, 2), out(64, 0xEE);
    CK_ULONG outLen = out.size();
    EXPECT_EQ(token->ECCDecrypt(0x7002, in.data(), in.size(), out.data(), &outLen), CKR_DEVICE_ERROR);
    replies[0x2A] = Reply{Bytes(16, 1), 0x9000};
    outLen = 15;
    EXPECT_EQ(token->ECCDecrypt(0x7002, in.data(), in.size(), out.data(), &outLen), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 16u);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    outLen = out.size();
    EXPECT_EQ(token->ECCDecrypt(0x7002, in.data(), in.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(outLen, 16u);

    // Symmetric: a reply shorter than the data is a device error, not a short result.
    replies[0x2A] = Reply{Bytes(16, 1), 0x9000};
    Bytes data(32, 3), result(32, 0);
    EXPECT_EQ(token->AES_ECB_OP(0x11, data.data(), result.data(), data.size(), true), CKR_DEVICE_ERROR);
    // A reply longer than the caller's data never lands past its buffer.
    replies[0x2A] = Reply{Bytes(48, 1), 0x9000};
    Bytes guarded(48, 0x5C);
    EXPECT_EQ(token->AES_ECB_OP(0x11, data.data(), guarded.data(), data.size(), true), CKR_DEVICE_ERROR);
    EXPECT_EQ(Bytes(guarded.begin() + 32, guarded.end()), Bytes(16, 0x5C));

    // HMAC: exactly 20 bytes.
    replies[0xED] = Reply{Bytes(19, 1), 0x9000};
    uint8_t mac[20];
    CK_ULONG macLen = sizeof mac;
    EXPECT_EQ(token->GetHmacResult(data.data(), 4, mac, &macLen), CKR_DEVICE_ERROR);

    // Hash: a digest shorter than the mechanism's.
    replies[0x2A] = Reply{Bytes(31, 1), 0x9000};
    uint8_t digest[64];
    EXPECT_EQ(token->cmdSetHash(0xA000, data.data(), 4, 0x250, 1, 0, digest), CKR_DEVICE_ERROR);
}

TEST_F(TornReplies, NoKeyAnswerInstallsTheBuiltInKeyOnceThenReportsTheSecondResult)
{
    // The environment keeps answering "no key": one key write, then the second result.
    replies[0x22] = Reply{{}, 0x6984};
    replies[0xE7] = Reply{{}, 0x9000};
    const size_t mark = Mark();
    uint8_t digest[32];
    EXPECT_EQ(token->GetHash(0x250, Bytes(4, 1).data(), 4, digest), CK_RV(0xA5));
    EXPECT_EQ(Count(mark, 0x22), 2);
    // The modulus at least (the exponent follows when the share key is agreed).
    EXPECT_GE(Count(mark, 0xE7), 1);
    EXPECT_EQ(Count(mark, 0x2A), 0);
}

}  // namespace
}  // namespace qxtest
