// Card key, hash, HMAC and symmetric cipher commands of the token against the
// emulated token (this binary runs under "zarq-emu run" with the card profile
// of its variant); every card result is checked with python3-cryptography and
// the command chunking on the card's transcript.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "token/token_zarq.h"
#include "emulated_token_util.h"

namespace {

using namespace keys_test;

// Hex for a crosscheck argument ("-" for no bytes), and its answers in upper case.
std::string Arg(const Bytes& b) { return b.empty() ? "-" : Hex(b); }
// Goes through unsigned char because toupper of a negative char value is undefined; card results
// from Hex are upper case, so crosscheck answers are compared through this.
std::string Upper(std::string s)
{
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Deterministic test bytes: i*7 plus the seed, plus one for each 256 bytes so that bytes 256 apart
// differ. With seed 0, b[1] = 7 and b[256] = 1, since 256·7 wraps to 0.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
    return b;
}

// A command as the card saw it: the class byte as sent, the rest unwrapped
// when it came under secure messaging.
struct Seen {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
};

// Reads the emulator's transcript: an apdu line's last word is the wire command, and a following
// card line marks a command the card handled, where a plain= word gives the unwrapped form. The
// class comes from the wire, so secure-messaging bits stay visible; INS, P1, P2 and data come from
// the unwrapped form when there is one.
std::vector<Seen> CardCommands()
{
    std::vector<Seen> out;
    std::istringstream in(Ctl("transcript"));
    std::string line, lastApdu;
    while (std::getline(in, line)) {
        auto w = Words(line);
        if (w.empty()) continue;
        if (w[0] == "apdu") {
            lastApdu = w.back();
            continue;
        }
        if (w[0] != "card") continue;
        const Bytes wire = Unhex(lastApdu);
        std::string plain;
        for (auto& x : w)
            if (x.rfind("plain=", 0) == 0) plain = x.substr(6);
        const Bytes a = plain.empty() ? wire : Unhex(plain);
        // Commands with fewer than four header bytes, or a card line with no apdu before it, are
        // skipped.
        if (a.size() < 4 || wire.empty()) continue;
        Seen s{wire[0], a[1], a[2], a[3], {}};
        if (!plain.empty()) {
            s.data.assign(a.begin() + 4, a.end());  // unwrapped: header and data
        } else if (a.size() > 7 && a[4] == 0) {
            size_t lc = size_t(a[5]) << 8 | a[6];
            if (a.size() >= 7 + lc) s.data.assign(a.begin() + 7, a.begin() + 7 + lc);
        } else if (a.size() > 5) {
            size_t lc = a[4];
            if (a.size() >= 5 + lc) s.data.assign(a.begin() + 5, a.begin() + 5 + lc);
        }
        out.push_back(s);
    }
    return out;
}

// FIDs created once in SetUpTestSuite and shared by every test.
constexpr uint16_t kKeyFile = 0x3F02;
constexpr uint16_t kHashKeyFile = 0xA000;
// The kind passed to cmdInstallSecretKey for every slot key in this file.
constexpr uint8_t kKindSecretSlot = 5;
struct Slot {
    uint8_t id;
    const char* alg;
    Bytes key;
};

// Six keys, installed once: DES of 8, 16 and 24 bytes at ids 01-03 and AES of 16, 24 and 32 bytes
// at 11-13, each a Pattern with its own seed so the software check can rebuild the same key bytes.
const std::vector<Slot>& Slots()
{
    static const std::vector<Slot> slots = {
        {0x01, "des", Pattern(8, 1)},  {0x02, "des", Pattern(16, 2)}, {0x03, "des", Pattern(24, 3)},
        {0x11, "aes", Pattern(16, 4)}, {0x12, "aes", Pattern(24, 5)}, {0x13, "aes", Pattern(32, 6)},
    };
    return slots;
}

// One token from the emulated reader serves the whole suite, so card state carries over from test
// to test in the order written.
class KeysOnEmulator : public ::testing::Test {
protected:
    // Runs once for the suite: exactly one token must be found, and the token pointer is borrowed
    // from the sink, which keeps it.
    static void SetUpTestSuite()
    {
        sink = new harness::TokenSink;
        context = new qx::ReaderContext(sink);
        ASSERT_EQ(context->PopulateAll(), 0u);
        ASSERT_EQ(sink->tokens.size(), 1u);
        token = dynamic_cast<qx::CTokenZarq*>(sink->tokens[0].get());
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->SelectFile(qx::kFidADF), CKR_OK);
        ASSERT_EQ(token->cmdCreateSecretFile(kKeyFile, 0x60, 0x90, 0x9F), CKR_OK);
        // The card digest service's key file, as initialisation makes it.
        ASSERT_EQ(token->cmdCreateAsymKeyPriFile(kHashKeyFile, 1, token->FipsKdf() ? 2048 : 1024, 0x96, 0x90, 0xBF),
                  CKR_OK);
        for (const auto& s : Slots())
            ASSERT_EQ(token->cmdInstallSecretKey(kKindSecretSlot, s.id, 0x90, 0x90, s.key.data(),
                                                 uint32_t(s.key.size()), 0, 0x00),
                      CKR_OK);
    }
    // The context, which was built with the sink, is deleted before the sink.
    static void TearDownTestSuite()
    {
        delete context;
        delete sink;
        token = nullptr;
    }
    void SetUp() override
    {
        // SetUpTestSuite may have stopped early, so each test rechecks the token and reselects the
        // application DF, making FIDs resolve there whatever the previous test selected.
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->SelectFile(qx::kFidADF), CKR_OK);
    }

    struct RsaPublic {
        Bytes n, e;
    };
    // Capacities of 512 and 8 bytes go in, the read writes the real lengths back, and the vectors
    // are cut to them; EXPECT is used because gtest's ASSERT works only in functions returning
    // void.
    static RsaPublic ReadRsa(uint16_t fid)
    {
        RsaPublic k;
        k.n.resize(512);
        k.e.resize(8);
        CK_ULONG nl = k.n.size(), el = k.e.size();
        EXPECT_EQ(token->RSAReadPubKey(fid, k.n.data(), &nl, k.e.data(), &el), CKR_OK);
        k.n.resize(nl);
        k.e.resize(el);
        return k;
    }
    // The same pattern for EC coordinates, offering 64 bytes for each.
    static std::pair<Bytes, Bytes> ReadEc(uint16_t fid)
    {
        Bytes x(64), y(64);
        CK_ULONG xl = x.size(), yl = y.size();
        EXPECT_EQ(token->ECCReadPubKey(fid, x.data(), &xl, y.data(), &yl), CKR_OK);
        x.resize(xl);
        y.resize(yl);
        return {x, y};
    }

    // Shared by all tests; set in SetUpTestSuite and cleared in TearDownTestSuite.
    static harness::TokenSink* sink;
    static qx::ReaderContext* context;
    static qx::CTokenZarq* token;
};

harness::TokenSink* KeysOnEmulator::sink = nullptr;
qx::ReaderContext* KeysOnEmulator::context = nullptr;
qx::CTokenZarq* KeysOnEmulator::token = nullptr;

TEST_F(KeysOnEmulator, VariantIsTheOneAsked)
{
    // The environment names the expected variant: secure messaging on unless KEYS_EXPECT_SM is
    // other than "1", and FIPS off unless KEYS_EXPECT_FIPS is "1".
    const std::string sm = Env("KEYS_EXPECT_SM", "1");
    EXPECT_EQ(token->SmOn(), sm == "1");
    EXPECT_EQ(token->FipsKdf(), Env("KEYS_EXPECT_FIPS", "0") == "1");
}

// Without secure messaging: a tampered key agreement stops the write before
// the exponent is sent; a card that refuses the agreement gets it as it is.
// The token keeps an agreed key for later writes, so this test runs before
// any other key write of the run (tests run in the order written).
TEST_F(KeysOnEmulator, ShareKeyFailuresWithoutSecureMessaging)
{
    if (token->SmOn()) GTEST_SKIP() << "under secure messaging no share key is agreed";
    // The crosscheck answers n, e and d as three hex words.
    const auto parts = Words(Py("rsa-gen 1024"));
    ASSERT_EQ(parts.size(), 3u);
    const Bytes n = Unhex(parts[0]), e = Unhex(parts[1]);
    Bytes d = Unhex(parts[2]);
    const uint16_t pub = 0x7321, prv = 0x7322;
    ASSERT_EQ(token->CreateRSAReference(pub, prv, 1024), CKR_OK);

    // First agreement of the run on a card that refuses it: the exponent goes as it is.
    Ctl("card-fault share-key refuse");
    Ctl("transcript-clear");
    EXPECT_EQ(token->RSAWritePrvKey(prv, n, d, e, false), CKR_OK);
    bool clear = false;
    // clear is decided by the last E7 command with P1 03, the exponent write, whose data must
    // contain d's hex.
    for (const auto& c : CardCommands())
        if (c.ins == 0xE7 && c.p1 == 0x03) clear = Hex(c.data).find(Hex(d)) != std::string::npos;
    EXPECT_TRUE(clear);
    const Bytes msg = Pattern(20, 1);
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    // Signing and then verifying in software shows that the key written in clear works.
    ASSERT_EQ(token->RSASign(prv, msg.data(), msg.size(), sig.data(), &sigLen, 0x40, 0), CKR_OK);
    EXPECT_EQ(Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig)), "ok");

    // A wrong key confirmation: nothing of the exponent is sent.
    Ctl("card-fault share-key wrong");
    Ctl("transcript-clear");
    // The write fails with CKR_DEVICE_ERROR, and the loop below counts exponent writes in the
    // transcript.
    EXPECT_EQ(token->RSAWritePrvKey(prv, n, d, e, false), CKR_DEVICE_ERROR);
    int exponentWrites = 0;
    for (const auto& c : CardCommands()) exponentWrites += c.ins == 0xE7 && c.p1 == 0x03;
    EXPECT_EQ(exponentWrites, 0);
    // The next write agrees a new key.
    Ctl("card-fault share-key normal");
    EXPECT_EQ(token->RSAWritePrvKey(prv, n, d, e, false), CKR_OK);
    // After a successful agreement, the share key state is Ready again.
    EXPECT_EQ(token->GetShareKeyState(), qx::ShareKeyState::Ready);
    sigLen = sig.size();
    ASSERT_EQ(token->RSASign(prv, msg.data(), msg.size(), sig.data(), &sigLen, 0x40, 0), CKR_OK);
    EXPECT_EQ(Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig)), "ok");
}

// ---- RSA: generation, public key read, signatures ----

struct SignCase {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
    CK_ULONG salt;         // cut to a byte: FE maximum, FF hash length
    size_t messageLength;  // below and above the short-form limit
};

// For both key sizes the same eight mechanisms and message lengths are tried, with the pair
// regenerated in the same two FIDs for each size.
TEST_F(KeysOnEmulator, RsaPairsGeneratedOnTheCardSignVerifiably)
{
    const SignCase cases[] = {
        {0x06, "pkcs1-sha1", 0, 100},    {0x40, "pkcs1-sha256", 0, 2000},      {0x41, "pkcs1-sha384", 0, 895},
        {0x42, "pkcs1-sha512", 0, 1280}, {0x0E, "pss-sha1", CK_ULONG(-1), 50}, {0x43, "pss-sha256", CK_ULONG(-2), 1500},
        {0x44, "pss-sha384", 20, 10},    {0x45, "pss-sha512", 0, 3000},
    };
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const uint16_t pub = 0x7101, prv = 0x7102;
        ASSERT_EQ(token->CreateRSAReference(pub, prv, bits), CKR_OK);
        ASSERT_EQ(token->RSAGenerateKeyPair(pub, prv, bits), CKR_OK);
        RsaPublic k = ReadRsa(pub);
        ASSERT_EQ(k.n.size(), bits / 8);
        EXPECT_EQ(Hex(k.e), "010001");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes msg = Pattern(c.messageLength, uint8_t(c.mechanism));
            Bytes sig(512);
            CK_ULONG sigLen = sig.size();
            ASSERT_EQ(token->RSASign(prv, msg.data(), msg.size(), sig.data(), &sigLen, c.mechanism, c.salt), CKR_OK);
            // The signature length must equal the modulus length even when the value has leading
            // zero bytes.
            ASSERT_EQ(sigLen, bits / 8);  // leading zeros kept
            sig.resize(sigLen);
            // The hash length comes from the mechanism name: 20, 32, 48 or 64 bytes.
            const size_t hLen = std::string(c.name).find("sha1") != std::string::npos     ? 20
                                : std::string(c.name).find("sha256") != std::string::npos ? 32
                                : std::string(c.name).find("sha384") != std::string::npos ? 48
                                                                                          : 64;
            const uint8_t saltByte = uint8_t(c.salt);
            // Salt byte FF means the hash length and FE means the largest PSS salt, modulus bytes
            // − hash length − 2. E.g. pss-sha256 at 1024 bits gives 128 − 32 − 2 = 94, and at 2048
            // bits 222.
            const size_t salt = saltByte == 0xFF ? hLen : saltByte == 0xFE ? bits / 8 - hLen - 2 : saltByte;
            EXPECT_EQ(Py("rsa-verify " + Hex(k.n) + " " + Hex(k.e) + " " + c.name + " " + std::to_string(salt) + " " +
                         Arg(msg) + " " + Hex(sig)),
                      "ok");
        }
        // A buffer one byte short: told the length, nothing signed into it.
        const Bytes msg = Pattern(10, 1);
        // A buffer one byte under the modulus length is refused, and the needed length, 128 or
        // 256, is written back.
        Bytes small(bits / 8 - 1);
        CK_ULONG smallLen = small.size();
        EXPECT_EQ(token->RSASign(prv, msg.data(), msg.size(), small.data(), &smallLen, 0x40, 0),
                  qx::QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(smallLen, bits / 8);
    }
}

TEST_F(KeysOnEmulator, PublicKeyReadAnswersLengthQueriesAndShortBuffers)
{
    const uint16_t pub = 0x7111, prv = 0x7112;
    ASSERT_EQ(token->CreateRSAReference(pub, prv, 1024), CKR_OK);
    ASSERT_EQ(token->RSAGenerateKeyPair(pub, prv, 1024), CKR_OK);
    CK_ULONG nl = 0, el = 0;
    // Null buffers ask only for the lengths: 128 modulus bytes, and 3 exponent bytes for 010001.
    EXPECT_EQ(token->RSAReadPubKey(pub, nullptr, &nl, nullptr, &el), CKR_OK);
    EXPECT_EQ(nl, 128u);
    EXPECT_EQ(el, 3u);
    Bytes n(127), e(3);
    nl = n.size();
    el = e.size();
    // 127 bytes is too small, and nl reports the 128 needed.
    EXPECT_EQ(token->RSAReadPubKey(pub, n.data(), &nl, e.data(), &el), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nl, 128u);
    // A null modulus length pointer is refused.
    EXPECT_EQ(token->RSAReadPubKey(pub, nullptr, nullptr, nullptr, &el), CKR_ARGUMENTS_BAD);
    // No key in a fresh file: the card's "no key" answer.
    ASSERT_EQ(token->CreateRSAReference(0x7113, 0x7114, 1024), CKR_OK);
    nl = el = 0;
    // The card's answer for a file holding no key comes back unchanged as the return value.
    EXPECT_EQ(token->RSAReadPubKey(0x7113, nullptr, &nl, nullptr, &el), CK_RV(0xA5));
}

TEST_F(KeysOnEmulator, RawDecipherGivesExactlyTheModulusLength)
{
    if (token->FipsKdf()) GTEST_SKIP() << "a FIPS card signs instead (FipsRawCipherSignsHashes)";
    const uint16_t pub = 0x7121, prv = 0x7122;
    ASSERT_EQ(token->CreateRSAReference(pub, prv, 1024), CKR_OK);
    ASSERT_EQ(token->RSAGenerateKeyPair(pub, prv, 1024), CKR_OK);
    RsaPublic k = ReadRsa(pub);
    // A small value (leading zero bytes after deciphering) and a padded message.
    Bytes small(128, 0);
    // The value's first 100 bytes are zero, so the result must keep all 128 bytes, leading zeros
    // included.
    small[127] = 0x42;
    small[100] = 0x17;
    // Encrypted in software with the public key, then deciphered on the card.
    const Bytes c1 = Unhex(Py("rsa-raw " + Hex(k.n) + " " + Hex(k.e) + " " + Hex(small)));
    Bytes out(128);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(token->RSAPrvRawCipher(prv, 0, c1.data(), c1.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(outLen, 128u);
    EXPECT_EQ(out, small);

    const Bytes msg = Pattern(40, 9);
    const Bytes c2 = Unhex(Py("rsa-pkcs1-enc " + Hex(k.n) + " " + Hex(k.e) + " " + Hex(msg)));
    outLen = out.size();
    ASSERT_EQ(token->RSAPrvRawCipher(prv, 0, c2.data(), c2.size(), out.data(), &outLen), CKR_OK);
    ASSERT_EQ(outLen, 128u);
    // A PKCS#1 v1.5 encryption block keeps its 00 02 start, with the 40-byte message at the end.
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(Bytes(out.end() - 40, out.end()), msg);

    // The caller's capacity bounds the copy.
    Bytes shortOut(127, 0xEE);
    // With 127 bytes offered, the call reports the 128 needed and leaves every byte at EE.
    outLen = shortOut.size();
    EXPECT_EQ(token->RSAPrvRawCipher(prv, 0, c2.data(), c2.size(), shortOut.data(), &outLen), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 128u);
    EXPECT_EQ(shortOut, Bytes(127, 0xEE));
}

TEST_F(KeysOnEmulator, FipsRawCipherSignsHashes)
{
    if (!token->FipsKdf()) GTEST_SKIP() << "only FIPS cards take this path";
    const uint16_t pub = 0x7131, prv = 0x7132;
    ASSERT_EQ(token->CreateRSAReference(pub, prv, 2048), CKR_OK);
    ASSERT_EQ(token->RSAGenerateKeyPair(pub, prv, 2048), CKR_OK);
    RsaPublic k = ReadRsa(pub);
    Bytes out(256);
    CK_ULONG outLen = 0;
    // 32/48/64 bytes: a hash signed with PSS (salt byte FF: the hash length).
    for (const char* name : {"sha256", "sha384", "sha512"}) {
        SCOPED_TRACE(name);
        const Bytes hash = Unhex(Py(std::string("hash ") + name + " 616263"));
        outLen = out.size();
        // Salt argument FF asks for the hash length as the PSS salt; the 256-byte output is then
        // verified in software as a PSS signature of that hash.
        ASSERT_EQ(token->RSAPrvRawCipher(prv, 0xFF, hash.data(), hash.size(), out.data(), &outLen), CKR_OK);
        ASSERT_EQ(outLen, 256u);
        EXPECT_EQ(Py("rsa-verify-hash " + Hex(k.n) + " " + Hex(k.e) + " pss-" + name + " " +
                     std::to_string(hash.size()) + " " + Hex(hash) + " " + Hex(out)),
                  "ok");
    }
    // A PKCS#1 type-1 block: its DigestInfo names the hash the card signs.
    const Bytes hash = Unhex(Py("hash sha256 616263"));
    Bytes block = {0x00, 0x01};
    // 256 − 3 − 19 − 32 = 202 FF bytes, so 00 01, the padding, the 00 separator, the 19-byte
    // prefix and the 32-byte hash make exactly 256 bytes.
    block.insert(block.end(), 256 - 3 - 19 - 32, 0xFF);
    block.push_back(0x00);
    const Bytes info = Unhex("3031300D060960864801650304020105000420");
    block.insert(block.end(), info.begin(), info.end());
    block.insert(block.end(), hash.begin(), hash.end());
    outLen = out.size();
    ASSERT_EQ(token->RSAPrvRawCipher(prv, 0, block.data(), block.size(), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Py("rsa-verify-hash " + Hex(k.n) + " " + Hex(k.e) + " pkcs1-sha256 0 " + Hex(hash) + " " + Hex(out)),
              "ok");
    // A type-2 block, a block without separator, an unknown DigestInfo.
    Bytes type2 = block;
    type2[1] = 0x02;
    outLen = out.size();
    // Block type 02 instead of 01 is refused with CKR_GENERAL_ERROR.
    EXPECT_EQ(token->RSAPrvRawCipher(prv, 0, type2.data(), type2.size(), out.data(), &outLen), CKR_GENERAL_ERROR);
    // 200 bytes of FF after 00 01 have no zero separator, which is also refused with
    // CKR_GENERAL_ERROR.
    Bytes noZero(200, 0xFF);
    noZero[0] = 0x00;
    noZero[1] = 0x01;
    EXPECT_EQ(token->RSAPrvRawCipher(prv, 0, noZero.data(), noZero.size(), out.data(), &outLen), CKR_GENERAL_ERROR);
    Bytes sha1Block = block;
    // The separator sits at 256 − 32 − 19 − 1 = 204; changing the byte two past it alters the
    // prefix's second byte, and the call refuses the result with CKR_FUNCTION_NOT_SUPPORTED.
    const size_t separator = 256 - 32 - 19 - 1;
    sha1Block[separator + 2] = 0x21;
    EXPECT_EQ(token->RSAPrvRawCipher(prv, 0, sha1Block.data(), sha1Block.size(), out.data(), &outLen),
              CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- EC ----

TEST_F(KeysOnEmulator, EcPairsGeneratedOnTheCardSignVerifiably)
{
    struct Curve {
        uint32_t bits;
        const char* name;
    };
    for (const Curve& curve : {Curve{256, "p256"}, Curve{192, "p192"}}) {
        SCOPED_TRACE(curve.name);
        // Both curves reuse the same two FIDs, created again for each curve.
        const uint16_t pub = 0x7201, prv = 0x7202;
        ASSERT_EQ(token->CreateECCReference(pub, prv, curve.bits), CKR_OK);
        ASSERT_EQ(token->ECCGenerateKeyPair(pub, prv, curve.bits), CKR_OK);
        auto xy = ReadEc(pub);
        // Each coordinate comes back at full curve size: 32 or 24 bytes.
        ASSERT_EQ(xy.first.size(), curve.bits / 8);
        ASSERT_EQ(xy.second.size(), curve.bits / 8);
        const std::string key = std::string(curve.name) + " " + Hex(xy.first) + " " + Hex(xy.second) + " ";
        // Message lengths 0, 100 and 2000 with both hashing mechanisms; the second name of each
        // pair tells the crosscheck which hash was used.
        for (size_t len : {size_t(0), size_t(100), size_t(2000)}) {
            for (auto m : {std::make_pair(CK_MECHANISM_TYPE(0x1044), "sha256"),
                           std::make_pair(CK_MECHANISM_TYPE(0x1042), "sha1")}) {
                const Bytes msg = Pattern(len, 3);
                Bytes sig(64);
                CK_ULONG sigLen = sig.size();
                ASSERT_EQ(token->ECCSign(prv, msg.data(), msg.size(), sig.data(), &sigLen, m.first), CKR_OK);
                // The signature is r and s, each at full curve size: 64 or 48 bytes in all.
                ASSERT_EQ(sigLen, 2 * curve.bits / 8);
                sig.resize(sigLen);
                EXPECT_EQ(Py("ec-verify " + key + m.second + " " + Arg(msg) + " " + Hex(sig)), "ok");
            }
        }
        // Raw ECDSA of a 20- or 32-byte hash; 48 bytes are refused before any command.
        for (const char* h : {"sha1", "sha256"}) {
            const Bytes hash = Unhex(Py(std::string("hash ") + h + " 01020304"));
            Bytes sig(64);
            CK_ULONG sigLen = sig.size();
            // Mechanism 0x1041 signs the given bytes directly as a hash.
            ASSERT_EQ(token->ECCSign(prv, hash.data(), hash.size(), sig.data(), &sigLen, 0x1041), CKR_OK);
            sig.resize(sigLen);
            EXPECT_EQ(Py("ec-verify-hash " + key + h + " " + Hex(hash) + " " + Hex(sig)), "ok");
        }
        Bytes hash48(48, 1), sig(64);
        CK_ULONG sigLen = sig.size();
        EXPECT_EQ(token->ECCSign(prv, hash48.data(), hash48.size(), sig.data(), &sigLen, 0x1041), CKR_GENERAL_ERROR);

        // Deciphering: the card's reply is a quarter of the input.
        const Bytes secret = Pattern(curve.bits / 8, 0x5A);
        // The crosscheck encrypts the secret to the card's public key, and the card must give back
        // exactly the secret.
        const Bytes input = Unhex(Py("ec-encrypt " + key + Hex(secret)));
        Bytes plain(64);
        CK_ULONG plainLen = plain.size();
        ASSERT_EQ(token->ECCDecrypt(prv, input.data(), input.size(), plain.data(), &plainLen), CKR_OK);
        plain.resize(plainLen);
        EXPECT_EQ(plain, secret);
    }
}

// ---- component writes ----

TEST_F(KeysOnEmulator, RsaComponentsWrittenByTheHostWork)
{
    const auto parts = Words(Py("rsa-gen 1024"));
    ASSERT_EQ(parts.size(), 3u);
    const Bytes n = Unhex(parts[0]), e = Unhex(parts[1]);
    Bytes d = Unhex(parts[2]);
    // A copy kept to show afterwards that the caller's d is unchanged.
    const Bytes dBefore = d;
    const uint16_t pub = 0x7301, prv = 0x7302;
    ASSERT_EQ(token->CreateRSAReference(pub, prv, 1024), CKR_OK);
    Ctl("transcript-clear");
    ASSERT_EQ(token->RSAWritePrvKey(prv, n, d, e, true), CKR_OK);
    // The private exponent is protected in a copy, never in the caller's buffer.
    EXPECT_EQ(d, dBefore);
    // Without secure messaging the exponent travels under the share key: the
    // card's commands never carry it in clear. Under secure messaging the card
    // sees it once unwrapped.
    bool dSeen = false;
    // dSeen reflects only the last exponent write, and must be true exactly when secure messaging
    // is on.
    for (const auto& c : CardCommands())
        if (c.ins == 0xE7 && c.p1 == 0x03) dSeen = Hex(c.data).find(Hex(d)) != std::string::npos;
    EXPECT_EQ(dSeen, token->SmOn());
    if (!token->SmOn()) {
        // Without secure messaging, d must not appear anywhere in the wire transcript.
        EXPECT_EQ(Ctl("transcript").find(Hex(d)), std::string::npos);
    }
    // The public part is written after the private key, then read back and compared.
    ASSERT_EQ(token->RSAWritePubKey(pub, n, e), CKR_OK);
    RsaPublic k = ReadRsa(pub);
    EXPECT_EQ(k.n, n);
    EXPECT_EQ(k.e, e);
    const Bytes msg = Pattern(300, 4);
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token->RSASign(prv, msg.data(), msg.size(), sig.data(), &sigLen, 0x40, 0), CKR_OK);
    EXPECT_EQ(Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig)), "ok");

    // Length rules.
    EXPECT_EQ(token->RSAWritePubKey(pub, Bytes(63, 0xC1), e), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->RSAWritePubKey(pub, Bytes(257, 0xC1), e), CKR_ARGUMENTS_BAD);
    // 64 and 256 modulus bytes are accepted where 63 and 257 were refused; a one-byte exponent 03
    // is accepted, but the two-byte 01 00 is refused.
    EXPECT_EQ(token->RSAWritePubKey(pub, Bytes(64, 0xC1), e), CKR_OK);
    EXPECT_EQ(token->RSAWritePubKey(pub, Bytes(256, 0xC1), Bytes{3}), CKR_OK);
    EXPECT_EQ(token->RSAWritePubKey(pub, Bytes(256, 0xC1), Bytes{1, 0}), CKR_ARGUMENTS_BAD);
    Bytes d2 = d;
    // An empty exponent, and a 127-byte d for a 128-byte modulus, are both refused.
    EXPECT_EQ(token->RSAWritePrvKey(prv, n, d2, Bytes(), true), CKR_ARGUMENTS_BAD);
    Bytes shortD(127, 1);
    EXPECT_EQ(token->RSAWritePrvKey(prv, n, shortD, e, false), CKR_ARGUMENTS_BAD);
    // The private key still signs after the refused public part.
    sigLen = sig.size();
    ASSERT_EQ(token->RSASign(prv, msg.data(), msg.size(), sig.data(), &sigLen, 0x40, 0), CKR_OK);
    EXPECT_EQ(Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig)), "ok");
}

TEST_F(KeysOnEmulator, EcComponentsWrittenByTheHostWork)
{
    for (const char* curve : {"p256", "p192"}) {
        SCOPED_TRACE(curve);
        const auto parts = Words(Py(std::string("ec-gen ") + curve));
        ASSERT_EQ(parts.size(), 3u);
        const Bytes priv = Unhex(parts[0]);
        Bytes xy = Unhex(parts[1]);
        const Bytes y = Unhex(parts[2]);
        // x and y joined into one buffer, as ECCWritePubKey takes them.
        xy.insert(xy.end(), y.begin(), y.end());
        // Curve bits come from the private scalar's length: 32 bytes give 256 and 24 give 192.
        const uint32_t bits = uint32_t(priv.size() * 8);
        const uint16_t pub = 0x7311, prv = 0x7312;
        ASSERT_EQ(token->CreateECCReference(pub, prv, bits), CKR_OK);
        ASSERT_EQ(token->ECCWritePrvKey(prv, priv.data(), priv.size()), CKR_OK);
        ASSERT_EQ(token->ECCWritePubKey(pub, xy.data(), xy.size()), CKR_OK);
        auto back = ReadEc(pub);
        EXPECT_EQ(Hex(back.first), parts[1].size() ? Hex(Unhex(parts[1])) : "");
        EXPECT_EQ(back.second, y);
        const Bytes msg = Pattern(77, 8);
        Bytes sig(64);
        CK_ULONG sigLen = sig.size();
        ASSERT_EQ(token->ECCSign(prv, msg.data(), msg.size(), sig.data(), &sigLen, 0x1044), CKR_OK);
        sig.resize(sigLen);
        // Verified against the crosscheck's own public key words, not the values read back.
        EXPECT_EQ(Py(std::string("ec-verify ") + curve + " " + parts[1] + " " + parts[2] + " sha256 " + Hex(msg) + " " +
                     Hex(sig)),
                  "ok");
    }
}

TEST_F(KeysOnEmulator, KeyReferenceReplacesAnExistingFileAndSkipsFidZero)
{
    // Created and generated first, so both files exist and hold a key.
    ASSERT_EQ(token->CreateRSAReference(0x7401, 0x7402, 1024), CKR_OK);
    ASSERT_EQ(token->RSAGenerateKeyPair(0x7401, 0x7402, 1024), CKR_OK);
    // Both exist: each is deleted and made again (empty).
    ASSERT_EQ(token->CreateRSAReference(0x7401, 0x7402, 1024), CKR_OK);
    CK_ULONG nl = 0, el = 0;
    // The remade public file gives the card's no-key answer 0xA5, showing the old key is gone.
    EXPECT_EQ(token->RSAReadPubKey(0x7401, nullptr, &nl, nullptr, &el), CK_RV(0xA5));
    // FID 0 for the public file: only the private file 7403 is created.
    ASSERT_EQ(token->CreateRSAReference(0, 0x7403, 1024), CKR_OK);
    std::vector<uint16_t> fids;
    ASSERT_EQ(token->GetFileList(fids), CKR_OK);
    EXPECT_NE(std::find(fids.begin(), fids.end(), 0x7403), fids.end());
    EXPECT_EQ(std::find(fids.begin(), fids.end(), 0x0000), fids.end());
}

// ---- card hash ----

struct HashCase {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
    size_t length;
    // continued: sent with P2 A0 after the host hashed whole blocks, rather than P2 80 with the
    // whole message.
    bool continued;
    // hostBlocks: blocks the host compressed before the card gets the rest; tail: the bytes left
    // for the card.
    uint32_t hostBlocks;
    size_t tail;
};

TEST_F(KeysOnEmulator, CardHashEqualsTheWholeMessageDigest)
{
    // The buffer size the emulator profile declares, 1024 by default, must be the one the token
    // reports.
    ASSERT_EQ(token->BufSize(), uint32_t(std::stoul(Env("KEYS_EXPECT_BUFFER", "1024"))));
    // The short-form limit is the buffer minus 128, rounded down to 64-byte blocks: 896 for a
    // 1024-byte buffer.
    const uint32_t limit = (token->BufSize() - 128) / 64 * 64;
    // Short-form boundary and continued forms around it, per digest.
    std::vector<HashCase> cases = {
        {0x250, "sha256", 0, false, 0, 0},
        {0x250, "sha256", limit - 1, false, 0, 0},
        {0x250, "sha256", limit, true, limit / 64 - 1, 64},
        {0x220, "sha1", limit + 5, true, limit / 64, 5},
        {0x260, "sha384", limit + 128, true, limit / 128, 128},
        {0x270, "sha512", 1280, true, 9, 128},
        {0x270, "sha512", 64 * 300 + 3, true, 150, 3},
        {0x040, "sha256", 64 * 300 + 10, true, 300, 10},  // block count past one byte
    };
    // When the limit passes 1280, a 1280-byte sha512 message would go in short form, so that case
    // becomes limit + 1280, with limit/128 + 9 host blocks and a 128-byte tail.
    if (limit > 1280) cases[5] = {0x270, "sha512", limit + 1280, true, limit / 128 + 9, 128};
    // With limit 896, 896 bytes of sha256 go as 13 host blocks and a 64-byte tail, so the card's
    // tail is never empty; 901 bytes of sha1 go as 14 blocks and 5 bytes; 1024 of sha384 as 7
    // blocks of 128 and 128 bytes; 64·300 + 3 of sha512 as 150 blocks and 3 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length));
        const Bytes msg = Pattern(c.length, uint8_t(c.length));
        Bytes digest(64, 0);
        Ctl("transcript-clear");
        ASSERT_EQ(token->GetHash(c.mechanism, msg.data(), msg.size(), digest.data()), CKR_OK) << Ctl("transcript");
        const std::string want = Py(std::string("hash ") + c.name + " " + Arg(msg));
        // The digest buffer is cut to the hash length taken from the crosscheck's hex, two digits
        // per byte.
        digest.resize(want.size() / 2);
        EXPECT_EQ(Hex(digest), Upper(want));
        bool found = false;
        for (const auto& s : CardCommands()) {
            // Only commands with INS 2A and P1 90 are checked here.
            if (s.ins != 0x2A || s.p1 != 0x90) continue;
            found = true;
            EXPECT_EQ(s.p2, c.continued ? 0xA0 : 0x80);
            if (!c.continued) {
                // The short form carries the whole message as data.
                EXPECT_EQ(s.data.size(), c.length);
                continue;
            }
            ASSERT_GE(s.data.size(), 8u);
            // Bytes 2-5 hold the host block count, big-endian, so counts past 255 fit; byte 7 is a
            // length sl, and byte 9 + sl gives the tail length, whose bytes must equal the
            // message's last bytes.
            const uint32_t blocks = uint32_t(s.data[2]) << 24 | uint32_t(s.data[3]) << 16 | s.data[4] << 8 | s.data[5];
            EXPECT_EQ(blocks, c.hostBlocks);
            const size_t sl = s.data[7];
            ASSERT_GE(s.data.size(), 10 + sl);
            EXPECT_EQ(s.data[9 + sl], c.tail);
            EXPECT_EQ(Bytes(s.data.end() - c.tail, s.data.end()), Bytes(msg.end() - c.tail, msg.end()));
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(KeysOnEmulator, DigestServiceInstallsItsKeyOnce)
{
    // A fresh A000 without a key: the first digest writes the built-in key.
    ASSERT_EQ(token->DeleteFile(kHashKeyFile), CKR_OK);
    // Recreated empty, so the file holds no key before the first digest.
    ASSERT_EQ(token->cmdCreateAsymKeyPriFile(kHashKeyFile, 1, 1024, 0x96, 0x90, 0xBF), CKR_OK);
    const Bytes msg = Pattern(33, 2);
    Bytes digest(32);
    Ctl("transcript-clear");
    ASSERT_EQ(token->GetHash(0x250, msg.data(), msg.size(), digest.data()), CKR_OK);
    EXPECT_EQ(Hex(digest), Upper(Py("hash sha256 " + Hex(msg))));
    int writes = 0;
    for (const auto& s : CardCommands()) writes += s.ins == 0xE7;
    EXPECT_EQ(writes, 2);  // modulus and private exponent
    Ctl("transcript-clear");
    // A second digest on the same file writes nothing, because the key is installed only once.
    ASSERT_EQ(token->GetHash(0x250, msg.data(), msg.size(), digest.data()), CKR_OK);
    writes = 0;
    for (const auto& s : CardCommands()) writes += s.ins == 0xE7;
    EXPECT_EQ(writes, 0);
}

TEST_F(KeysOnEmulator, MiddleHashValueIsTheRawCompressionState)
{
    uint8_t state[64];
    // 65 input bytes, a 31-byte output buffer and the unknown mechanism 0x999 are each refused
    // with CKR_GENERAL_ERROR.
    EXPECT_EQ(token->GetMiddleHashValue(0x250, Pattern(65, 0).data(), 65, state, sizeof state), CKR_GENERAL_ERROR);
    EXPECT_EQ(token->GetMiddleHashValue(0x250, nullptr, 0, state, 31), CKR_GENERAL_ERROR);
    EXPECT_EQ(token->GetMiddleHashValue(0x999, nullptr, 0, state, sizeof state), CKR_GENERAL_ERROR);
    // No data: the standard initial values (FIPS 180-4).
    ASSERT_EQ(token->GetMiddleHashValue(0x250, nullptr, 0, state, sizeof state), CKR_OK);
    EXPECT_EQ(Hex(state, 32), "6A09E667BB67AE853C6EF372A54FF53A510E527F9B05688C1F83D9AB5BE0CD19");
    ASSERT_EQ(token->GetMiddleHashValue(0x220, nullptr, 0, state, sizeof state), CKR_OK);
    EXPECT_EQ(Hex(state, 20), "67452301EFCDAB8998BADCFE10325476C3D2E1F0");
    ASSERT_EQ(token->GetMiddleHashValue(0x260, nullptr, 0, state, sizeof state), CKR_OK);
    EXPECT_EQ(Hex(state, 16), "CBBB9D5DC1059ED8629A292A367CD507");
}

// ---- HMAC ----

TEST_F(KeysOnEmulator, CardHmacEqualsHmacSha1UnderTheCardKey)
{
    // The crosscheck derives the card's HMAC key from the OEM id and serial read from the token.
    uint8_t oem[4], serial[8];
    ASSERT_EQ(token->GetOEM_ID(oem), CKR_OK);
    ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
    const std::string key = Py("card-hmac-key " + Hex(oem, 4) + " " + Hex(serial, 8));
    // Messages of 1, 64 and 700 bytes.
    for (size_t len : {size_t(1), size_t(64), size_t(700)}) {
        const Bytes msg = Pattern(len, 0x33);
        Bytes mac(20);
        CK_ULONG macLen = mac.size();
        Ctl("transcript-clear");
        ASSERT_EQ(token->GetHmacResult(msg.data(), msg.size(), mac.data(), &macLen), CKR_OK);
        ASSERT_EQ(macLen, 20u);
        EXPECT_EQ(Hex(mac), Upper(Py("hmac " + key + " " + Hex(msg))));
        // Proprietary class, with the secure-messaging bits only when in use.
        for (const auto& s : CardCommands())
            if (s.ins == 0xED) {
                EXPECT_EQ(s.cla, token->SmOn() ? 0x8C : 0x80);
            }
    }
    // A 19-byte buffer is too small, and the 20 bytes needed are reported.
    Bytes small(19);
    CK_ULONG smallLen = small.size();
    EXPECT_EQ(token->GetHmacResult(Pattern(5, 0).data(), 5, small.data(), &smallLen), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallLen, 20u);
}

// ---- symmetric ciphers ----

TEST_F(KeysOnEmulator, EcbAndCbcEqualSoftwareCiphersOverChunks)
{
    // Data per cipher command: the buffer minus 128.
    const uint32_t chunk = token->BufSize() - 128;
    // Lengths around the chunk size: one block, just under a chunk, exactly one, just over, two
    // and a bit, and three whole chunks.
    const size_t lengths[] = {16, chunk - 16, chunk, chunk + 16, 2 * chunk + 112, 3 * chunk};
    for (const auto& slot : Slots()) {
        const bool aes = std::string(slot.alg) == "aes";
        const uint32_t block = aes ? 16 : 8;
        for (size_t len : lengths) {
            SCOPED_TRACE(std::string(slot.alg) + " key " + std::to_string(slot.key.size()) + " length " +
                         std::to_string(len));
            const Bytes plain = Pattern(len, uint8_t(len + slot.id));
            const std::string base = std::string("cipher ") + slot.alg + " ";
            // ECB both ways.
            Bytes out(len), back(len);
            ASSERT_EQ(aes ? token->AES_ECB_OP(slot.id, plain.data(), out.data(), len, true)
                          : token->DES_ECB_OP(slot.id, plain.data(), out.data(), len, true),
                      CKR_OK);
            EXPECT_EQ(Hex(out), Upper(Py(base + "ecb " + Hex(slot.key) + " 00 " + Hex(plain) + " 1")));
            ASSERT_EQ(aes ? token->AES_ECB_OP(slot.id, out.data(), back.data(), len, false)
                          : token->DES_ECB_OP(slot.id, out.data(), back.data(), len, false),
                      CKR_OK);
            EXPECT_EQ(back, plain);
            // CBC with a host IV; the IV ends as the last ciphertext block.
            Bytes iv = Pattern(block, 0xA5), ivStart = iv;
            ASSERT_EQ(aes ? token->AES_Encrypt_CBC(slot.id, iv.data(), plain.data(), out.data(), len)
                          : token->DES_Encrypt_CBC(slot.id, iv.data(), plain.data(), out.data(), len),
                      CKR_OK);
            EXPECT_EQ(Hex(out),
                      Upper(Py(base + "cbc " + Hex(slot.key) + " " + Hex(ivStart) + " " + Hex(plain) + " 1")));
            // The IV is updated in place to the last ciphertext block, so a following call chains
            // on.
            EXPECT_EQ(iv, Bytes(out.end() - block, out.end()));
            // Decrypting in place keeps the chaining right.
            Bytes inPlace = out;
            iv = ivStart;
            ASSERT_EQ(aes ? token->AES_Decrypt_CBC(slot.id, iv.data(), inPlace.data(), inPlace.data(), len)
                          : token->DES_Decrypt_CBC(slot.id, iv.data(), inPlace.data(), inPlace.data(), len),
                      CKR_OK);
            EXPECT_EQ(inPlace, plain);
            // Decryption likewise leaves the IV at the last ciphertext block.
            EXPECT_EQ(iv, Bytes(out.end() - block, out.end()));
        }
    }
}

TEST_F(KeysOnEmulator, CbcChunksAreWholeCommandsEachAfterItsEnvironment)
{
    const uint32_t chunk = token->BufSize() - 128;
    const size_t len = 2 * chunk + 112;
    const Bytes plain = Pattern(len, 1);
    Bytes out(len), iv(16, 0x11);
    Ctl("transcript-clear");
    ASSERT_EQ(token->AES_Encrypt_CBC(0x11, iv.data(), plain.data(), out.data(), len), CKR_OK);
    std::vector<size_t> sizes;
    bool environmentFirst = true;
    // previous points into seen, which the loop never changes, so the pointer stays valid.
    const Seen* previous = nullptr;
    auto seen = CardCommands();
    for (const auto& s : seen) {
        if (s.ins == 0x2A) {
            EXPECT_EQ(s.p1, 0x86);
            EXPECT_EQ(s.p2, 0x80);
            sizes.push_back(s.data.size());
            // Each chunk's 2A 86 80 command must come directly after a 22 81 B8 command with data
            // 800104830111.
            environmentFirst = environmentFirst && previous != nullptr && previous->ins == 0x22 &&
                               previous->p1 == 0x81 && previous->p2 == 0xB8 && Hex(previous->data) == "800104830111";
        }
        previous = &s;
    }
    // With len = 2·chunk + 112, the result is two full chunks and then 112 bytes.
    EXPECT_EQ(sizes, (std::vector<size_t>{chunk, chunk, 112}));
    EXPECT_TRUE(environmentFirst);

    // Whole chunks only: no empty remainder command.
    Ctl("transcript-clear");
    // Exactly two chunks give two commands, with no empty third.
    ASSERT_EQ(token->AES_ECB_OP(0x11, plain.data(), out.data(), 2 * chunk, true), CKR_OK);
    sizes.clear();
    for (const auto& s : CardCommands())
        if (s.ins == 0x2A) sizes.push_back(s.data.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{chunk, chunk}));

    // Refused before any command: not whole blocks, null buffers; empty input does nothing.
    Ctl("transcript-clear");
    // 15 bytes of AES and 12 of DES are not whole blocks, and a null IV is refused.
    EXPECT_EQ(token->AES_ECB_OP(0x11, plain.data(), out.data(), 15, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->DES_ECB_OP(0x01, plain.data(), out.data(), 12, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->AES_Encrypt_CBC(0x11, nullptr, plain.data(), out.data(), 16), CKR_ARGUMENTS_BAD);
    const Bytes ivBefore = iv;
    // Zero length returns CKR_OK and leaves the IV as it was.
    EXPECT_EQ(token->AES_Encrypt_CBC(0x11, iv.data(), plain.data(), out.data(), 0), CKR_OK);
    EXPECT_EQ(iv, ivBefore);
    int commands = 0;
    // None of these calls may have sent a 2A or 22 command.
    for (const auto& s : CardCommands()) commands += s.ins == 0x2A || s.ins == 0x22;
    EXPECT_EQ(commands, 0);
}

TEST_F(KeysOnEmulator, SecretKeyUpdateTakesEffect)
{
    struct Update {
        uint8_t id;
        const char* alg;
        size_t length;  // 16: under the share key without secure messaging; 8, 24 as they are
    };
    // Ids 21-24 are distinct from the suite's slot keys, so each install starts from an empty
    // slot.
    for (const Update& u :
         {Update{0x21, "aes", 16}, Update{0x22, "aes", 32}, Update{0x23, "des", 24}, Update{0x24, "des", 8}}) {
        SCOPED_TRACE(int(u.id));
        const Bytes oldKey = Pattern(u.length, 0x10), newKey = Pattern(u.length, 0x77);
        ASSERT_EQ(token->cmdInstallSecretKey(kKindSecretSlot, u.id, 0x90, 0x90, oldKey.data(), uint32_t(oldKey.size()),
                                             0, 0x00),
                  CKR_OK);
        // The same id again is refused.
        EXPECT_NE(token->cmdInstallSecretKey(kKindSecretSlot, u.id, 0x90, 0x90, oldKey.data(), uint32_t(oldKey.size()),
                                             0, 0x00),
                  CKR_OK);
        Ctl("transcript-clear");
        ASSERT_EQ(token->UpdateKey(u.id, newKey.data(), newKey.size()), CKR_OK);
        // When the key is a multiple of 16 bytes and secure messaging is off, it goes under the
        // share key and must not appear in the transcript.
        if (!token->SmOn() && u.length % 16 == 0) {
            EXPECT_EQ(Ctl("transcript").find(Hex(newKey)), std::string::npos);
        }
        const Bytes plain = Pattern(32, 5);
        Bytes out(32);
        const bool aes = std::string(u.alg) == "aes";
        // ECB under the updated slot must match software encryption with the new key, not the old
        // one.
        ASSERT_EQ(aes ? token->AES_ECB_OP(u.id, plain.data(), out.data(), 32, true)
                      : token->DES_ECB_OP(u.id, plain.data(), out.data(), 32, true),
                  CKR_OK);
        EXPECT_EQ(Hex(out),
                  Upper(Py(std::string("cipher ") + u.alg + " ecb " + Hex(newKey) + " 00 " + Hex(plain) + " 1")));
    }
}

}  // namespace
