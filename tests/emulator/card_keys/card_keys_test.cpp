// The emulated card's key, security-environment, hash, cipher and HMAC
// commands seen directly: status words of refused commands, the salt byte's
// meanings, share-key decryption of key material, persistence of keys and the
// volatility of environments. Signatures are checked through the public key
// the card reports; the module-side tests cross-check everything with
// python3-cryptography.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "emulator/card/card_crypto.h"
#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

constexpr uint16_t kOk = 0x9000;

Bytes Fid(uint16_t f) { return Bytes{uint8_t(f >> 8), uint8_t(f)}; }

// CREATE FILE of an asymmetric key file (descriptor 11..14) with access bytes.
Bytes KeyFileTemplate(uint8_t descriptor, uint16_t fid, uint16_t bits, uint8_t use = 0x90)
{
    Bytes t = {0x62, 0x16, 0x82, 0x02, descriptor, 0x00, 0x83, 0x02};
    Append(t, Fid(fid));
    Append(t, Bytes{0x85, 0x02, uint8_t(bits >> 8), uint8_t(bits)});
    Append(t, Bytes{0x86, 0x08, 0x90, 0x90, use, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes SecretFileTemplate(uint16_t fid)
{
    Bytes t = {0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02};
    Append(t, Fid(fid));
    Append(t, Bytes{0x85, 0x01, 0x60, 0x86, 0x08, 0xFF, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
}

// s^e mod n with the card's reported public key.
Bytes PublicOp(const Bytes& n, const Bytes& e, const Bytes& s)
{
    BIGNUM *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
           *bs = BN_bin2bn(s.data(), int(s.size()), nullptr), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, bs, be, bn, ctx);
    Bytes out(n.size());
    BN_bn2binpad(r, out.data(), int(out.size()));
    BN_free(bn), BN_free(be), BN_free(bs), BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

class CardKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SwOf(c.Send(Command(0x00, 0xA4, 0x00, 0x00, Fid(kApplicationFid)))), kOk);
        ASSERT_EQ(Sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x12, 0x7001, 1024)), kOk);
        ASSERT_EQ(Sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x11, 0x7002, 1024)), kOk);
    }
    uint16_t Sw(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data)
    {
        return SwOf(c.Send(Command(cla, ins, p1, p2, data)));
    }
    Bytes Data(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t* sw = nullptr)
    {
        Bytes r = c.Send(Command(cla, ins, p1, p2, data));
        if (sw) *sw = SwOf(r);
        return DataOf(r);
    }
    void GenerateRsa()
    {
        ASSERT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x01, 0x04, 0x00}, Fid(0x7002), Fid(0x7001)})), kOk);
        Bytes pub = Data(0x80, 0xB4, 0, 0, Fid(0x7001));
        // 81 03 e 82 82 0080 n
        ASSERT_EQ(pub.size(), 2u + 3 + 4 + 128);
        e = Bytes(pub.begin() + 2, pub.begin() + 5);
        n = Bytes(pub.begin() + 9, pub.end());
    }
    Bytes SignEnv(uint8_t alg, uint16_t fid, int salt = -1)
    {
        Bytes t = Cat({Bytes{0x80, 0x01, alg, 0x81, 0x02}, Fid(fid)});
        if (salt >= 0) Append(t, Bytes{0x84, 0x01, uint8_t(salt)});
        return t;
    }
    PlainCard c;
    Bytes n, e;
};

TEST_F(CardKeys, GeneratedRsaSignatureOpensToTheDigestInfo)
{
    GenerateRsa();
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x82, 0x7002)), kOk);
    const Bytes msg = {'a', 'b', 'c'};
    Bytes digest = Data(0x00, 0x2A, 0x90, 0x80, msg);
    EXPECT_EQ(digest, crypto::Sha256(msg));
    uint16_t sw = 0;
    Bytes sig = Data(0x00, 0x2A, 0x9E, 0x9A, Bytes(), &sw);
    ASSERT_EQ(sw, kOk);
    Bytes block = PublicOp(n, e, sig);
    const Bytes tail = Cat({HexBytes("3031300D060960864801650304020105000420"), digest});
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(Bytes(block.end() - tail.size(), block.end()), tail);
    // The digest is used once: another signature needs another hash.
    EXPECT_EQ(Sw(0x00, 0x2A, 0x9E, 0x9A, Bytes()), 0x6985);
}

// The PSS salt byte: FF the hash length, FE the largest salt, else literal.
// The encoded block shows the salt length through the position of its 01.
TEST_F(CardKeys, PssSaltByteMeanings)
{
    GenerateRsa();
    struct Case {
        int saltByte;
        size_t salt;
    };
    const size_t emLen = 128, hLen = 32;
    for (const Case& k : {Case{0xFF, hLen}, Case{0xFE, emLen - hLen - 2}, Case{0, 0}, Case{7, 7}}) {
        SCOPED_TRACE(k.saltByte);
        ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x88, 0x7002, k.saltByte)), kOk);
        const Bytes hash = crypto::Sha256(Bytes{1, 2, 3});
        uint16_t sw = 0;
        Bytes sig = Data(0x00, 0x2A, 0x9E, 0x9A, hash, &sw);
        ASSERT_EQ(sw, kOk);
        Bytes em = PublicOp(n, e, sig);
        ASSERT_EQ(em.back(), 0xBC);
        const Bytes h(em.end() - 1 - hLen, em.end() - 1);
        // MGF1-SHA256 unmasking of DB.
        const size_t dbLen = emLen - hLen - 1;
        Bytes mask;
        for (uint32_t counter = 0; mask.size() < dbLen; ++counter) {
            Bytes in = h;
            PutU32(in, counter);
            Append(mask, crypto::Sha256(in));
        }
        Bytes db(em.begin(), em.begin() + dbLen);
        for (size_t i = 0; i < dbLen; ++i) db[i] ^= mask[i];
        db[0] &= 0x7F;
        size_t one = 0;
        while (one < dbLen && db[one] == 0) ++one;
        ASSERT_LT(one, dbLen);
        EXPECT_EQ(db[one], 0x01);
        EXPECT_EQ(dbLen - one - 1, k.salt);
        // H = SHA-256(00 x8 || mHash || salt)
        Bytes mPrime(8, 0);
        Append(mPrime, hash);
        mPrime.insert(mPrime.end(), db.begin() + one + 1, db.end());
        EXPECT_EQ(crypto::Sha256(mPrime), h);
    }
}

TEST_F(CardKeys, RefusalsAnswerTheirStatusWords)
{
    // Environment: no such file, file without a key, unknown algorithm, wrong kind.
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x82, 0x7FFF)), 0x6A88);
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x82, 0x7002)), 0x6984);
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x55, 0x7002)), 0x6A81);
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x91, 0x7002)), 0x6984);
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, Bytes{0x80, 0x05, 0x82}), 0x6A80);
    // No environment: hash, sign and decipher refused.
    EXPECT_EQ(Sw(0x00, 0x2A, 0x90, 0x80, Bytes{1}), 0x6985);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x9E, 0x9A, Bytes()), 0x6985);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Bytes(128, 1)), 0x6985);
    // Generation: unsupported sizes, missing files, files of the other algorithm.
    EXPECT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x01, 0x01, 0x00}, Fid(0x7002), Fid(0x7001)})), 0x6A80);
    EXPECT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x01, 0x04, 0x00}, Fid(0x7009), Fid(0x7001)})), 0x6A82);
    EXPECT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x02, 0x01, 0x00}, Fid(0x7002), Fid(0x7001)})), 0x6A80);
    EXPECT_EQ(Sw(0x00, 0x46, 0, 0, Bytes{0x01, 0x04}), 0x6700);
    // Public key of an empty file; private exponent into a public file.
    EXPECT_EQ(Sw(0x80, 0xB4, 0, 0, Fid(0x7001)), 0x6984);
    EXPECT_EQ(Sw(0x80, 0xE7, 0x03, 0x00, Cat({Fid(0x7001), Bytes(128, 5)})), 0x6A80);
    EXPECT_EQ(Sw(0x80, 0xE9, 0x01, 0x00, Cat({Fid(0x7002), Bytes(32, 5)})), 0x6A80);
    // Secret keys: no key file yet; then a duplicate id.
    const Bytes install = Cat({Bytes{0x05, 0x11, 0x90, 0x90, 0, 0, 0, 0, 0xFF, 0}, Bytes(16, 0x42)});
    EXPECT_EQ(Sw(0x80, 0xE3, 0x00, 0x00, install), 0x6A82);
    ASSERT_EQ(Sw(0x00, 0xE0, 0, 0, SecretFileTemplate(0x3F02)), kOk);
    EXPECT_EQ(Sw(0x80, 0xE3, 0x00, 0x00, install), kOk);
    EXPECT_EQ(Sw(0x80, 0xE3, 0x07, 0x00, install), 0x6A89);
    EXPECT_EQ(Sw(0x80, 0xE5, 0x05, 0x12, Bytes{0x00, 1, 2}), 0x6A88);
    // Symmetric: absent slot, AES algorithm on a 16-byte slot is fine, DES on it too.
    EXPECT_EQ(Sw(0x00, 0x22, 0x81, 0xB8, Bytes{0x80, 0x01, 0x03, 0x83, 0x01, 0x19}), 0x6A88);
    EXPECT_EQ(Sw(0x00, 0x22, 0x81, 0xB8, Bytes{0x80, 0x01, 0x03, 0x83, 0x01, 0x11}), kOk);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x86, 0x80, Bytes(15, 0)), 0x6700);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x86, 0x80, Bytes()), 0x6700);
    // An encipher environment does not decipher.
    EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Bytes(16, 0)), 0x6985);
}

TEST_F(CardKeys, RawDecipherIsExactlyModulusLengthAndRefusedOnFipsCards)
{
    GenerateRsa();
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB8, SignEnv(0x84, 0x7002)), kOk);
    Bytes m(128, 0);
    m[127] = 2;
    const Bytes cipher = PublicOp(n, e, m);
    uint16_t sw = 0;
    EXPECT_EQ(Data(0x00, 0x2A, 0x80, 0x86, cipher, &sw), m);
    EXPECT_EQ(sw, kOk);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Bytes(127, 1)), 0x6700);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Bytes(128, 0xFF)), 0x6A80);  // not below n

    CardProfile fips = PlainCard::NoSm();
    fips.sm = SmKind::AesFips;
    fips.smRequired = false;
    c.card->SetProfile(fips);
    EXPECT_EQ(Sw(0x00, 0x22, 0x41, 0xB8, SignEnv(0x84, 0x7002)), 0x6A81);
}

TEST_F(CardKeys, ContinuedHashResumesFromTheHostState)
{
    ASSERT_EQ(Sw(0x80, 0xE7, 0x02, 0x00, Cat({Fid(0x7002), Bytes(128, 0xC3)})), kOk);
    ASSERT_EQ(Sw(0x80, 0xE7, 0x03, 0x00, Cat({Fid(0x7002), Bytes(128, 0x01)})), kOk);
    // 300 blocks of SHA-256 on the host (block count beyond one byte), then a 10-byte tail.
    Bytes msg(300 * 64 + 10);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 31);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, msg.data(), 300 * 64);
    Bytes state;
    for (int i = 0; i < 8; ++i) PutU32(state, ctx.h[i]);
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x82, 0x7002)), kOk);
    Bytes body = {0x81, 0x04};
    PutU32(body, 300);
    Append(body, Bytes{0x90, 0x20});
    Append(body, state);
    Append(body, Bytes{0x80, 0x0A});
    body.insert(body.end(), msg.end() - 10, msg.end());
    EXPECT_EQ(Data(0x00, 0x2A, 0x90, 0xA0, body), crypto::Sha256(msg));
    // A state of the wrong length, a tail longer than a block, a torn template.
    Bytes badState = body;
    badState[7] = 0x1F;
    EXPECT_EQ(Sw(0x00, 0x2A, 0x90, 0xA0, badState), 0x6A80);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x90, 0xA0, Bytes(body.begin(), body.end() - 1)), 0x6A80);
}

TEST_F(CardKeys, PrivateExponentUnderTheShareKeyIsDecrypted)
{
    GenerateRsa();
    // The key pair's own d is unknown to the host: write a key from its parts.
    // d = 1 opens every value to itself, which makes the write visible.
    Bytes d(128, 0);
    d[127] = 1;
    const Bytes share = crypto::RandomBytes(16);
    c.card->Session().shareKey = share;
    const Bytes wrapped = crypto::AesCbcEncrypt(share, Bytes(16, 0), d);
    ASSERT_EQ(Sw(0x80, 0xE7, 0x03, 0x00, Cat({Fid(0x7002), wrapped})), kOk);
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB8, SignEnv(0x84, 0x7002)), kOk);
    Bytes m(128, 0x11);
    m[0] = 0;
    EXPECT_EQ(Data(0x00, 0x2A, 0x80, 0x86, m), m);
}

TEST_F(CardKeys, KeysSurviveTheStateAndEnvironmentsDoNot)
{
    GenerateRsa();
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x81, 0x7002)), kOk);
    Bytes saved = c.card->SaveState();
    c.card->PowerOff();
    c.card->PowerOn();
    ASSERT_TRUE(c.card->LoadState(saved));
    ASSERT_EQ(SwOf(c.Send(Command(0x00, 0xA4, 0x00, 0x00, Fid(kApplicationFid)))), kOk);
    EXPECT_EQ(Sw(0x00, 0x2A, 0x90, 0x80, Bytes{1}), 0x6985);
    ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x81, 0x7002)), kOk);
    const Bytes digest = Data(0x00, 0x2A, 0x90, 0x80, Bytes{1});
    Bytes sig = Data(0x00, 0x2A, 0x9E, 0x9A, Bytes());
    const Bytes block = PublicOp(n, e, sig);
    EXPECT_EQ(Bytes(block.end() - 20, block.end()), digest);
}

TEST_F(CardKeys, EcKeysAndHmac)
{
    ASSERT_EQ(Sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x14, 0x7011, 256)), kOk);
    ASSERT_EQ(Sw(0x00, 0xE0, 0, 0, KeyFileTemplate(0x13, 0x7012, 256)), kOk);
    for (uint16_t bits : {256, 192}) {
        ASSERT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x02, uint8_t(bits >> 8), uint8_t(bits)}, Fid(0x7012), Fid(0x7011)})),
                  kOk);
        Bytes pub = Data(0x80, 0xB4, 0, 0, Fid(0x7011));
        const size_t cs = bits / 8;
        ASSERT_EQ(pub.size(), 4 + 2 * cs);
        EXPECT_EQ(pub[1], cs);
        EXPECT_EQ(pub[2 + cs + 1], cs);
        ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB6, SignEnv(0x92, 0x7012)), kOk);
        uint16_t sw = 0;
        Bytes sig = Data(0x00, 0x2A, 0x9E, 0x9A, Bytes(32, 9), &sw);
        EXPECT_EQ(sw, kOk);
        EXPECT_EQ(sig.size(), 2 * cs);
        // A hash of the other digest's length does not fit the environment.
        EXPECT_EQ(Sw(0x00, 0x2A, 0x9E, 0x9A, Bytes(20, 9)), 0x6700);
        // Deciphering: a quarter of the input; a wrong check value is refused.
        ASSERT_EQ(Sw(0x00, 0x22, 0x41, 0xB8, SignEnv(0x93, 0x7012)), kOk);
        Bytes point(pub.begin() + 2, pub.begin() + 2 + cs);
        point.insert(point.end(), pub.end() - cs, pub.end());
        EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Cat({point, Bytes(2 * cs, 0)})), 0x6A80);
        EXPECT_EQ(Sw(0x00, 0x2A, 0x80, 0x86, Bytes(4 * cs - 1, 0)), 0x6700);
        // A refused size leaves the pair as it was.
        EXPECT_EQ(Sw(0x00, 0x46, 0, 0, Cat({Bytes{0x02, 0x01, 0x01}, Fid(0x7012), Fid(0x7011)})), 0x6A80);
        EXPECT_EQ(Data(0x80, 0xB4, 0, 0, Fid(0x7011)), pub);
    }
    // HMAC-SHA-1 under the card key, proprietary class with or without SM bits.
    const Bytes data = {1, 2, 3};
    Bytes seed = {'H', 'M', 'A', 'C'};
    Append(seed, c.card->Persistent().profile.oemId);
    Append(seed, c.card->Persistent().profile.serial);
    const Bytes key = crypto::Sha1(seed);
    Bytes expect(20);
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), expect.data(), &len);
    EXPECT_EQ(Data(0x80, 0xED, 0, 0, data), expect);
}

}  // namespace
}  // namespace zemu::test
