// The emulated card's share-key agreement (80 EA): an agreement that fails,
// refused by the card's fault setting or sent a malformed point, leaves no
// key of an earlier agreement behind, so key material written in plain
// afterwards is stored as it came.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kPub = 0x7101, kPrv = 0x7102;

Bytes Fid(uint16_t f) { return Bytes{uint8_t(f >> 8), uint8_t(f)}; }

Bytes KeyFileTemplate(uint8_t descriptor, uint16_t fid)
{
    Bytes t = {0x62, 0x16, 0x82, 0x02, descriptor, 0x00, 0x83, 0x02};
    Append(t, Fid(fid));
    Append(t, Bytes{0x85, 0x02, 0x04, 0x00, 0x86, 0x08, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

// 04 || X || Y of a fresh P-256 key (OpenSSL).
Bytes HostPoint()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes point(65);
    size_t length = 0;
    if (key == nullptr ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1)
        length = 0;
    EVP_PKEY_free(key);
    point.resize(length);
    return point;
}

struct Case {
    const char* name;
    ShareKeyMode mode;
    bool malformedPoint;
};

TEST(CardShareKey, FailedAgreementLeavesNoEarlierKey)
{
    const Case cases[] = {
        {"refused", ShareKeyMode::Refuse, false},
        {"malformed point", ShareKeyMode::Normal, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PlainCard c;
        auto sw = [&](uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
            return SwOf(c.Send(Command(cla, ins, p1, p2, data)));
        };
        ASSERT_EQ(sw(0x00, 0xA4, 0x00, 0x00, Fid(kApplicationFid)), kOk);
        ASSERT_EQ(sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x12, kPub)), kOk);
        ASSERT_EQ(sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x11, kPrv)), kOk);
        ASSERT_EQ(sw(0x00, 0x46, 0, 0, Bytes{0x01, 0x04, 0x00, 0x71, 0x02, 0x71, 0x01}), kOk);

        const Bytes point = HostPoint();
        ASSERT_EQ(point.size(), 65u);
        ASSERT_EQ(sw(0x80, 0xEA, 0, 0, point), kOk);
        ASSERT_EQ(c.card->Session().shareKey.size(), 16u);

        c.card->Faults().shareKey = k.mode;
        Bytes second = point;
        if (k.malformedPoint) second[0] = 0x05;
        EXPECT_NE(sw(0x80, 0xEA, 0, 0, second), kOk);
        EXPECT_TRUE(c.card->Session().shareKey.empty());

        // d = 1 written in plain opens every value to itself: the card took
        // the exponent as it came, not decrypted under the earlier key.
        Bytes d(128, 0);
        d[127] = 1;
        Bytes write = Fid(kPrv);
        Append(write, d);
        ASSERT_EQ(sw(0x80, 0xE7, 0x03, 0x00, write), kOk);
        ASSERT_EQ(sw(0x00, 0x22, 0x41, 0xB8, Bytes{0x80, 0x01, 0x84, 0x81, 0x02, 0x71, 0x02}), kOk);
        Bytes m(128, 0x11);
        m[0] = 0;
        EXPECT_EQ(DataOf(c.Send(Command(0x00, 0x2A, 0x80, 0x86, m))), m);
    }
}

}  // namespace
}  // namespace zemu::test
