// The card RSA and ECDSA classes against the emulated token this binary runs under (one
// run per card variant: the card hashes, the host hashes, the FIPS channel). Keys are
// written to or generated on the card with the token's key commands; every signature and
// plaintext is checked with python3-cryptography (card_pk_check.py).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/algs/alg_factory.h"
#include "tests/token/keys/emulated_token_util.h"
#include "token/mech/alg_factory_hard.h"
#include "token/token_zarq.h"

namespace {

using namespace keys_test;
using qx::AlgMultiPart;
using qx::IObjPtr;

std::string Check(const std::string& request)
{
    // The function-local static is built on the first call, so one client running card_pk_check.py
    // answers every request in the binary. Each reply comes back as a string.
    static harness::LineClient check({"python3", harness::SourcePath("tests/token/mech/card_pk_check.py")}, {}, "exit");
    return check.Ask(request);
}

std::string Upper(std::string s)
{
    // The cast to unsigned char keeps bytes above 0x7F out of toupper's undefined range; Lower
    // does the same.
    for (auto& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string Lower(std::string s)
{
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Any name not listed, "md5" included, maps to CKM_MD5.
CK_MECHANISM_TYPE HashOf(const std::string& name)
{
    if (name == "sha1") return CKM_SHA_1;
    if (name == "sha224") return CKM_SHA224;
    if (name == "sha256") return CKM_SHA256;
    if (name == "sha384") return CKM_SHA384;
    if (name == "sha512") return CKM_SHA512;
    return CKM_MD5;
}

// A control command that must succeed.
void Control(const std::string& command)
{
    const std::string reply = Ctl(command);
    // rfind with position 0 matches only at the start, so a reply counts as failed only when it
    // begins with "error".
    EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << command << ": " << reply;
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    // Byte i is i*13 + seed modulo 256; with seed 5 the data starts 05 12 1F.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
    return b;
}

// Raw private-key operations the card ran (PSO decipher), and hash-and-sign commands.
size_t CardRawOperations()
{
    size_t n = 0;
    for (const auto& c : harness::Emulator::Current().Commands()) {
        const std::string h = Upper(c.Header());
        // The header is compared as uppercase hex. Characters 2 to 7 are the three bytes after the
        // first, and the size check keeps substr inside the string.
        if (h.size() >= 8 && h.substr(2, 6) == "2A8086") ++n;
    }
    return n;
}

// One RSA key as the helper generated it (modulus, public and private exponent), with the card
// file id it was written to and the object handed to the factory.
struct RsaKey {
    Bytes n, e, d;
    uint16_t fid = 0;
    IObjPtr object;
};

// One card-generated EC key. The curve name is sent in helper requests, and x and y are the public
// point read back from the card.
struct EcKey {
    std::string curve;
    Bytes x, y;
    IObjPtr object;
};

// A token private-key object carrying only the attributes the classes read, plus the card file id
// of the key.
IObjPtr TokenKey(CK_KEY_TYPE type, uint16_t fid)
{
    auto key = std::make_shared<qx::IObj>();
    key->SetAttr<CKA_CLASS>(unsigned(CKO_PRIVATE_KEY));
    key->SetAttr<CKA_KEY_TYPE>(unsigned(type));
    key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(1));
    key->SetAttr<CKA_VENDOR_KEY_FID>(unsigned(fid));
    return key;
}

class CardPk : public ::testing::Test {
protected:
    // Runs once for the suite and needs exactly one emulated token. The ADF is selected before any
    // key reference is made.
    static void SetUpTestSuite()
    {
        sink = new harness::TokenSink;
        context = new qx::ReaderContext(sink);
        ASSERT_EQ(context->PopulateAll(), 0u);
        ASSERT_EQ(sink->tokens.size(), 1u);
        token = dynamic_cast<qx::CTokenZarq*>(sink->tokens[0].get());
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->SelectFile(qx::kFidADF), CKR_OK);
        // Each key uses a pair of file ids, the reference at fid and the key at fid + 1:
        // 0x7401/0x7402 for RSA-1024, 0x7403/0x7404 for RSA-2048, then 0x7405/0x7406 and
        // 0x7407/0x7408 for the curves. So rsa[0] has a 128-byte modulus, rsa[1] a 256-byte one,
        // and ec[0] is p256.
        uint16_t fid = 0x7401;
        for (uint32_t bits : {1024u, 2048u}) {
            const auto w = Words(Check("rsa-gen " + std::to_string(bits)));
            ASSERT_EQ(w.size(), 3u);
            RsaKey k{Unhex(w[0]), Unhex(w[1]), Unhex(w[2]), uint16_t(fid + 1), nullptr};
            ASSERT_EQ(token->CreateRSAReference(fid, k.fid, bits), CKR_OK);
            // The write gets a copy, so k.d keeps the helper's value whatever the call does with
            // its argument.
            Bytes d = k.d;
            ASSERT_EQ(token->RSAWritePrvKey(k.fid, k.n, d, k.e, false), CKR_OK);
            k.object = TokenKey(CKK_RSA, k.fid);
            k.object->SetAttr<CKA_MODULUS>(k.n);
            rsa.push_back(k);
            fid += 2;
        }
        const struct {
            const char* name;
            uint32_t bits;
            const char* params;
        } curves[] = {{"p256", 256, "06082A8648CE3D030107"}, {"p192", 192, "06082A8648CE3D030101"}};
        for (const auto& c : curves) {
            ASSERT_EQ(token->CreateECCReference(fid, fid + 1, c.bits), CKR_OK);
            ASSERT_EQ(token->ECCGenerateKeyPair(fid, fid + 1, c.bits), CKR_OK);
            EcKey k{c.name, Bytes(64), Bytes(64), TokenKey(CKK_EC, uint16_t(fid + 1))};
            // The point is read into 64-byte buffers and then cut to the lengths the card reports.
            CK_ULONG xl = 64, yl = 64;
            ASSERT_EQ(token->ECCReadPubKey(fid, k.x.data(), &xl, k.y.data(), &yl), CKR_OK);
            k.x.resize(xl);
            k.y.resize(yl);
            k.object->SetAttr<CKA_EC_PARAMS>(Unhex(c.params));
            ec.push_back(k);
            fid += 2;
        }
    }
    static void TearDownTestSuite()
    {
        rsa.clear();
        ec.clear();
        // The context was built on the sink, so it is deleted first.
        delete context;
        delete sink;
        token = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(token, nullptr);
        // Clears any fault a failed earlier test left injected, so it cannot reach this test.
        Ctl("card-fault inject-clear");
    }

    static bool Fips() { return token->GetFipsCertification() != 0; }

    static std::unique_ptr<AlgMultiPart> Make(uint32_t kind, const CK_MECHANISM& mech, const IObjPtr& key,
                                              CK_RV expected = CKR_OK)
    {
        std::unique_ptr<AlgMultiPart> alg;
        qx::AlgFactory* factory = token->GetAlgFactory();
        // Sign kinds go through CreateSignAlg; every other kind goes through CreateDecAlg. The
        // class is returned only on CKR_OK, otherwise null.
        const CK_RV rv = kind == qx::QX_MECH_FUNC_SIGN ? factory->CreateSignAlg(&mech, key, &alg)
                                                       : factory->CreateDecAlg(&mech, key, &alg);
        EXPECT_EQ(rv, expected) << std::hex << mech.mechanism;
        return rv == CKR_OK ? std::move(alg) : nullptr;
    }

    // One Do with the output rules every class follows: a length query answers `asked`,
    // a buffer one byte short gets 0x10004 with nothing written and the same answer, and
    // the operation then still runs. Returns the output (empty on failure, rv in *rv).
    static Bytes Run(AlgMultiPart* alg, const Bytes& in, uint32_t asked, CK_RV* rv = nullptr)
    {
        // asked must be at least 1, since the short buffer is asked - 1 bytes. All three calls are
        // made on the same object.
        uint32_t len = 0;
        EXPECT_EQ(alg->Do(in.data(), uint32_t(in.size()), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, asked);
        // Filled with 0xEE so the check after the call shows nothing was written into it.
        Bytes small(asked - 1, 0xEE);
        len = uint32_t(small.size());
        EXPECT_EQ(alg->Do(in.data(), uint32_t(in.size()), small.data(), &len), qx::QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, asked);
        EXPECT_EQ(small, Bytes(asked - 1, 0xEE));
        // Eight spare bytes show a larger buffer is accepted; the final len may also be below
        // asked, and out is cut to it.
        Bytes out(asked + 8);
        len = uint32_t(out.size());
        const CK_RV r = alg->Do(in.data(), uint32_t(in.size()), out.data(), &len);
        if (rv != nullptr)
            *rv = r;
        else
            EXPECT_EQ(r, CKR_OK);
        if (r != CKR_OK) return {};
        out.resize(len);
        return out;
    }

    // The same through Update in three parts and Final.
    static Bytes RunParts(AlgMultiPart* alg, const Bytes& in, uint32_t asked)
    {
        // The last part takes the remainder. 300 bytes go in as 100, 100 and 100; 500 bytes go in
        // as 166, 166 and 168.
        const size_t third = in.size() / 3;
        for (size_t off : {size_t(0), third, 2 * third}) {
            const size_t end = off == 2 * third ? in.size() : off + third;
            // Update gets no output buffer; all output comes from Final.
            EXPECT_EQ(alg->Update(in.data() + off, uint32_t(end - off), nullptr, nullptr), CKR_OK);
        }
        uint32_t len = 0;
        EXPECT_EQ(alg->Final(nullptr, &len), CKR_OK);
        EXPECT_EQ(len, asked);
        Bytes small(asked - 1);
        len = uint32_t(small.size());
        EXPECT_EQ(alg->Final(small.data(), &len), qx::QXR_BUFFER_TOO_SMALL);
        Bytes out(asked);
        len = asked;
        EXPECT_EQ(alg->Final(out.data(), &len), CKR_OK);
        out.resize(len);
        return out;
    }

    // The trailing space lets callers append the next field of the helper request directly.
    static std::string Pub(const RsaKey& k) { return Hex(k.n) + " " + Hex(k.e) + " "; }

    static harness::TokenSink* sink;
    static qx::ReaderContext* context;
    static qx::CTokenZarq* token;
    static std::vector<RsaKey> rsa;
    static std::vector<EcKey> ec;
};

harness::TokenSink* CardPk::sink = nullptr;
qx::ReaderContext* CardPk::context = nullptr;
qx::CTokenZarq* CardPk::token = nullptr;
std::vector<RsaKey> CardPk::rsa;
std::vector<EcKey> CardPk::ec;

TEST_F(CardPk, VariantIsTheOneAsked)
{
    // The runner states the variant in environment variables. The card listing CKM_SHA256_RSA_PKCS
    // marks the card-hashes variant.
    EXPECT_EQ(Fips(), Env("CARD_PK_FIPS") == "1");
    EXPECT_EQ(token->IsHardwareSupportAlg(CKM_SHA256_RSA_PKCS), Env("CARD_PK_CARD_HASHES") == "1");
}

struct HashSignCase {
    CK_MECHANISM_TYPE mech;
    const char* hash;
    // sLen 0 asks for the largest salt.
    CK_RSA_PKCS_MGF_TYPE mgf;  // 0: PKCS#1 v1.5
    CK_ULONG sLen;
};

// Every hash-and-sign mechanism, in one Do and in parts, on both key sizes: PKCS#1 v1.5
// signatures verify and, being deterministic, are the same whether the card or the host
// hashed; the card runs a raw operation exactly when it does not list the mechanism.
TEST_F(CardPk, EveryHashAndSignMechanismSignsVerifiablyOnTheCardOrHostPath)
{
    const HashSignCase cases[] = {
        {CKM_MD5_RSA_PKCS, "md5", 0, 0},
        {CKM_SHA1_RSA_PKCS, "sha1", 0, 0},
        {CKM_SHA224_RSA_PKCS, "sha224", 0, 0},
        {CKM_SHA256_RSA_PKCS, "sha256", 0, 0},
        {CKM_SHA384_RSA_PKCS, "sha384", 0, 0},
        {CKM_SHA512_RSA_PKCS, "sha512", 0, 0},
        {CKM_SHA1_RSA_PKCS_PSS, "sha1", CKG_MGF1_SHA1, 20},
        {CKM_SHA224_RSA_PKCS_PSS, "sha224", CKG_MGF1_SHA224, 28},
        {CKM_SHA256_RSA_PKCS_PSS, "sha256", CKG_MGF1_SHA256, 32},
        {CKM_SHA384_RSA_PKCS_PSS, "sha384", CKG_MGF1_SHA384, 0},  // largest salt
        {CKM_SHA512_RSA_PKCS_PSS, "sha512", CKG_MGF1_SHA512, 10},
    };
    for (const RsaKey& key : rsa) {
        const uint32_t k = uint32_t(key.n.size());
        for (const HashSignCase& c : cases) {
            SCOPED_TRACE(std::string(c.hash) + (c.mgf ? " pss " : " pkcs1 ") + std::to_string(k));
            CK_RSA_PKCS_PSS_PARAMS pss{HashOf(c.hash), c.mgf, c.sLen};
            const CK_MECHANISM mech{c.mech, c.mgf ? &pss : nullptr, c.mgf ? CK_ULONG(sizeof pss) : 0};
            const bool cardHashes = token->IsHardwareSupportAlg(c.mech);
            // On the FIPS card with host hashing, creation succeeds but Do is refused with
            // CKR_FUNCTION_NOT_SUPPORTED.
            if (Fips() && !cardHashes) {
                auto alg = Make(qx::QX_MECH_FUNC_SIGN, mech, key.object);
                ASSERT_NE(alg, nullptr);
                Bytes out(k);
                uint32_t len = k;
                EXPECT_EQ(alg->Do(out.data(), 10, out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
                continue;
            }
            const Bytes msg = Pattern(300, uint8_t(c.mech));
            // The hash length is measured by hashing one byte through the helper.
            const size_t hLen = Unhex(Check(std::string("hash ") + c.hash + " 00")).size();
            // The largest salt is k - hLen - 2; for SHA-384 on the 1024-bit key that is 128 - 48 -
            // 2 = 78.
            const std::string salt = std::to_string(c.sLen != 0 ? c.sLen : k - hLen - 2);
            const std::string scheme = c.mgf ? "pss " : "pkcs1 ";
            // The transcript is cleared so CardRawOperations counts only this signature's
            // commands.
            Ctl("transcript-clear");
            auto one = Make(qx::QX_MECH_FUNC_SIGN, mech, key.object);
            ASSERT_NE(one, nullptr);
            const Bytes sig = Run(one.get(), msg, k);
            // Run makes three Do calls, yet on the host path exactly one raw operation is
            // expected, so only the call with a full buffer reaches the card.
            EXPECT_EQ(CardRawOperations(), cardHashes ? 0u : 1u);
            EXPECT_EQ(Check("rsa-verify " + Pub(key) + scheme + c.hash + " " + c.hash + " " + salt + " " + Hex(msg) +
                            " " + Hex(sig)),
                      "ok");
            auto parts = Make(qx::QX_MECH_FUNC_SIGN, mech, key.object);
            ASSERT_NE(parts, nullptr);
            const Bytes sig2 = RunParts(parts.get(), msg, k);
            EXPECT_EQ(Check("rsa-verify " + Pub(key) + scheme + c.hash + " " + c.hash + " " + salt + " " + Hex(msg) +
                            " " + Hex(sig2)),
                      "ok");
            // PSS with a salt is randomized, so only the PKCS#1 v1.5 signatures from Do and from
            // parts are compared.
            if (c.mgf == 0) {
                EXPECT_EQ(sig, sig2);
            }
        }
    }
}

TEST_F(CardPk, MD2SignatureCarriesItsDigestInfo)
{
    if (Fips()) GTEST_SKIP() << "the FIPS card does not sign host-made blocks";
    // No independent MD2 is at hand: the block under the signature is checked for the
    // layout 00 01 FF..FF 00, the MD2 DigestInfo header and a 16-byte hash.
    const RsaKey& key = rsa[0];
    const CK_MECHANISM mech{CKM_MD2_RSA_PKCS, nullptr, 0};
    auto alg = Make(qx::QX_MECH_FUNC_SIGN, mech, key.object);
    ASSERT_NE(alg, nullptr);
    // Signed with rsa[0], whose modulus is 128 bytes.
    const Bytes sig = Run(alg.get(), Pattern(50, 2), 128);
    const std::string block = Check("rsa-raw " + Pub(key) + Hex(sig));
    const std::string info = "3020300C06082A864886F70D020205000410";
    EXPECT_EQ(block.substr(0, 4), "0001");
    // There are 128 - 3 - 18 - 16 = 91 padding bytes: 3 fixed bytes, 18 header bytes and a 16-byte
    // hash leave the rest to FF, which is 182 hex characters from offset 4.
    EXPECT_EQ(Upper(block.substr(4, 2 * (128 - 3 - 18 - 16))), std::string(2 * (128 - 3 - 18 - 16), 'F'));
    // The separator byte sits at 128 - 18 - 16 - 1 = 93, hex offset 186, and is read together with
    // the 18 header bytes (2 + 36 characters).
    EXPECT_EQ(Upper(block.substr(2 * (128 - 18 - 16 - 1), 2 + 36)), "00" + info);
}

// The single-part signers: the block under each signature, opened with the public key,
// is the one the standard lays out around the input.
TEST_F(CardPk, SinglePartSignersSignTheBlocksTheirPaddingsLayOut)
{
    const RsaKey& key = rsa[0];
    const uint32_t k = 128;
    // k - 11 = 117 bytes is the most PKCS#1 v1.5 can carry; the 118-byte input below is refused.
    const Bytes data = Pattern(k - 11, 5);
    {
        auto alg = Make(qx::QX_MECH_FUNC_SIGN, {CKM_RSA_PKCS, nullptr, 0}, key.object);
        ASSERT_NE(alg, nullptr);
        Bytes out(k);
        uint32_t len = k;
        const Bytes tooLong = Pattern(k - 10, 5);
        EXPECT_EQ(alg->Do(tooLong.data(), uint32_t(tooLong.size()), out.data(), &len), CKR_DATA_LEN_RANGE);
        if (!Fips()) {
            const Bytes sig = Run(alg.get(), data, k);
            // The block is 00 01, eight FF, 00 and the 117 data bytes, 128 bytes in all, compared
            // in lower case.
            EXPECT_EQ(Check("rsa-raw " + Pub(key) + Hex(sig)), Lower("0001FFFFFFFFFFFFFFFF00" + Hex(data)));
        } else {
            // The FIPS card signs a DigestInfo it knows, and nothing else.
            const Bytes hash = Unhex(Check("hash sha256 616263"));
            // The DigestInfo header is joined with the helper's SHA-256 hash of three fixed bytes,
            // and the result is verified as a PKCS#1 v1.5 SHA-256 signature over that hash.
            Bytes info = Unhex("3031300D060960864801650304020105000420");
            info.insert(info.end(), hash.begin(), hash.end());
            const Bytes sig = Run(alg.get(), info, k);
            EXPECT_EQ(Check("rsa-verify-hash " + Pub(key) + "pkcs1 sha256 sha256 0 " + Hex(hash) + " " + Hex(sig)),
                      "ok");
        }
    }
    const CK_MECHANISM raws[] = {{CKM_RSA_X_509, nullptr, 0}, {CKM_RSA_X9_31, nullptr, 0}};
    for (const CK_MECHANISM& m : raws) {
        auto alg = Make(qx::QX_MECH_FUNC_SIGN, m, key.object);
        ASSERT_NE(alg, nullptr);
        if (Fips()) {
            Bytes out(k);
            uint32_t len = k;
            // On the FIPS card both raw signers are created, but Do is refused.
            EXPECT_EQ(alg->Do(data.data(), 20, out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
            continue;
        }
        const Bytes in = Pattern(20, 9);
        const Bytes sig = Run(alg.get(), in, k);
        // X.509 left-pads the 20 input bytes with 108 zero bytes. The X9.31 block is 6B, 105 BB,
        // BA, the input, then CC: 1 + 105 + 1 + 20 + 1 = 128 bytes.
        const std::string expected = m.mechanism == CKM_RSA_X_509
                                         ? std::string(2 * (k - 20), '0') + Hex(in)
                                         : "6B" + std::string(2 * (k - 20 - 3), 'B') + "BA" + Hex(in) + "CC";
        EXPECT_EQ(Upper(Check("rsa-raw " + Pub(key) + Hex(sig))), Upper(expected));
    }
    if (Fips()) return;
    // X9.31 over SHA-1: a length query and a short buffer leave the digest alone.
    const Bytes msg = Pattern(100, 1);
    auto alg = Make(qx::QX_MECH_FUNC_SIGN, {CKM_SHA1_RSA_X9_31, nullptr, 0}, key.object);
    ASSERT_NE(alg, nullptr);
    const Bytes sig = Run(alg.get(), msg, k);
    const std::string hash = Upper(Check("hash sha1 " + Hex(msg)));
    // Here the 21 bytes after BA are the 20-byte SHA-1 hash and 33, so the filler is 104 BB: 1 +
    // 104 + 1 + 21 + 1 = 128.
    EXPECT_EQ(Upper(Check("rsa-raw " + Pub(key) + Hex(sig))),
              "6B" + std::string(2 * (k - 21 - 3), 'B') + "BA" + hash + "33CC");
}

// PSS over a caller's hash: any MGF1 digest, stated and largest salts; on the FIPS card
// the card encodes and accepts only MGF1 over the signature's hash.
TEST_F(CardPk, PssOverACallersHashVerifiesWithItsMgfAndSalt)
{
    const RsaKey& key = rsa[1];
    // rsa[1] is the 2048-bit key, so the largest salt with SHA-256 is 256 - 32 - 2 = 222.
    const uint32_t k = 256;
    const Bytes hash = Unhex(Check("hash sha256 0102"));
    const struct {
        CK_RSA_PKCS_MGF_TYPE mgf;
        const char* mgfName;
        CK_ULONG sLen;
        size_t salt;
    } cases[] = {{CKG_MGF1_SHA256, "sha256", 32, 32},
                 {CKG_MGF1_SHA1, "sha1", 0, k - 32 - 2},
                 {CKG_MGF1_SHA256, "sha256", 0, k - 32 - 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mgfName);
        CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, c.mgf, c.sLen};
        auto alg = Make(qx::QX_MECH_FUNC_SIGN, {CKM_RSA_PKCS_PSS, &params, sizeof params}, key.object);
        ASSERT_NE(alg, nullptr);
        // On the FIPS card only MGF1 over SHA-256, the signature's own hash, is encoded; the SHA-1
        // row is refused.
        if (Fips() && c.mgf != CKG_MGF1_SHA256) {
            Bytes out(k);
            uint32_t len = k;
            EXPECT_EQ(alg->Do(hash.data(), 32, out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
            continue;
        }
        const Bytes sig = Run(alg.get(), hash, k);
        EXPECT_EQ(Check("rsa-verify-hash " + Pub(key) + "pss sha256 " + c.mgfName + " " + std::to_string(c.salt) + " " +
                        Hex(hash) + " " + Hex(sig)),
                  "ok");
        Bytes out(k);
        uint32_t len = k;
        // After signing, the same object refuses a 31-byte input for a SHA-256 signature with
        // CKR_ARGUMENTS_BAD.
        EXPECT_EQ(alg->Do(hash.data(), 31, out.data(), &len), CKR_ARGUMENTS_BAD);
    }
}

// Decryption: PKCS#1 v1.5 (one block and two joined), OAEP with and without a label and
// with a separate MGF1 digest, blocks that start with zero bytes, raw X.509 with all k
// bytes; a tampered ciphertext fails with one code and nothing written.
TEST_F(CardPk, DecryptionOfIndependentCiphertexts)
{
    const RsaKey& key = rsa[0];
    const uint32_t k = 128;
    auto pkcs = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_PKCS, nullptr, 0}, key.object);
    auto raw = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_X_509, nullptr, 0}, key.object);
    CK_RSA_PKCS_OAEP_PARAMS plain{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
    auto oaep = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_PKCS_OAEP, &plain, sizeof plain}, key.object);
    ASSERT_TRUE(pkcs && raw && oaep);
    // On the FIPS card all three decrypters are created but refuse Do.
    if (Fips()) {
        const Bytes ct(k, 1);
        for (AlgMultiPart* alg : {pkcs.get(), raw.get(), oaep.get()}) {
            Bytes out(k);
            uint32_t len = k;
            EXPECT_EQ(alg->Do(ct.data(), k, out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
        }
        return;
    }
    // m2 is 117 bytes, the largest PKCS#1 v1.5 plaintext for k = 128.
    const Bytes m1 = Pattern(40, 1), m2 = Pattern(117, 2);
    Bytes two = Unhex(Check("rsa-pkcs1-enc " + Pub(key) + Hex(m1)));
    const Bytes c2 = Unhex(Check("rsa-pkcs1-enc " + Pub(key) + Hex(m2)));
    // asked is k though m1 is 40 bytes: the length query answers the largest plaintext, and the
    // full Do cuts len down to 40.
    EXPECT_EQ(Run(pkcs.get(), two, k), m1);
    two.insert(two.end(), c2.begin(), c2.end());
    Bytes joined = m1;
    joined.insert(joined.end(), m2.begin(), m2.end());
    auto pkcs2 = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_PKCS, nullptr, 0}, key.object);
    // A fresh object takes two 128-byte blocks; the query answers 2 * k and the output is both
    // plaintexts joined.
    EXPECT_EQ(Run(pkcs2.get(), two, 2 * k), joined);

    const Bytes m = Pattern(30, 7);
    // "-" tells the helper there is no label.
    EXPECT_EQ(Run(oaep.get(), Unhex(Check("rsa-oaep-enc " + Pub(key) + "sha1 sha1 - " + Hex(m))), k), m);
    const Bytes label = Pattern(9, 3);
    CK_RSA_PKCS_OAEP_PARAMS labelled{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, (void*)label.data(), 9};
    auto oaep2 = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_PKCS_OAEP, &labelled, sizeof labelled}, key.object);
    EXPECT_EQ(
        Run(oaep2.get(), Unhex(Check("rsa-oaep-enc " + Pub(key) + "sha256 sha256 " + Hex(label) + " " + Hex(m))), k),
        m);
    CK_RSA_PKCS_OAEP_PARAMS mixed{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    auto oaep3 = Make(qx::QX_MECH_FUNC_DECRYPT, {CKM_RSA_PKCS_OAEP, &mixed, sizeof mixed}, key.object);
    // The helper also gets the private exponent; per the test's description, this ciphertext's
    // block starts with zero bytes. The hash here is SHA-256 and MGF1 uses SHA-1.
    const Bytes zeros = Unhex(Check("rsa-oaep-enc-zeros " + Pub(key) + Hex(key.d) + " sha256 sha1 " + Hex(m)));
    EXPECT_EQ(Run(oaep3.get(), zeros, k), m);

    // Raw: a small value comes back with its leading zero bytes.
    Bytes small(k, 0);
    small[k - 1] = 0x42;
    const Bytes cs = Unhex(Check("rsa-raw " + Pub(key) + Hex(small)));
    // The plaintext is 127 zero bytes and 0x42, and raw decryption returns all k bytes, leading
    // zeros included.
    EXPECT_EQ(Run(raw.get(), cs, k), small);

    // Tampered: one code, output untouched.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP}) {
        Bytes ct = Unhex(Check(type == CKM_RSA_PKCS ? "rsa-pkcs1-enc " + Pub(key) + Hex(m)
                                                    : "rsa-oaep-enc " + Pub(key) + "sha1 sha1 - " + Hex(m)));
        // Flipping the low bit of byte 64 spoils the padding. Both schemes must give
        // CKR_ENCRYPTED_DATA_INVALID and leave the 0x5A fill as it was.
        ct[k / 2] ^= 0x01;
        CK_MECHANISM mech{type, type == CKM_RSA_PKCS ? nullptr : &plain,
                          type == CKM_RSA_PKCS ? 0 : CK_ULONG(sizeof plain)};
        auto alg = Make(qx::QX_MECH_FUNC_DECRYPT, mech, key.object);
        Bytes out(k, 0x5A);
        uint32_t len = k;
        EXPECT_EQ(alg->Do(ct.data(), k, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
        EXPECT_EQ(out, Bytes(k, 0x5A));
    }
}

// ECDSA on P-256 and P-192: a caller's hash (20 and 32 bytes; a 48-byte hash cut to 32;
// 28 bytes refused with no card command), and the card-hashed mechanisms in parts.
TEST_F(CardPk, EcdsaOnTheCardVerifies)
{
    for (const EcKey& key : ec) {
        SCOPED_TRACE(key.curve);
        // The signature is r and s at the coordinate length each: 64 bytes on P-256 and 48 on
        // P-192.
        const uint32_t sigLen = uint32_t(2 * key.x.size());
        const std::string pub = key.curve + " " + Hex(key.x) + " " + Hex(key.y) + " ";
        for (const char* h : {"sha1", "sha256", "sha384"}) {
            auto alg = Make(qx::QX_MECH_FUNC_SIGN, {CKM_ECDSA, nullptr, 0}, key.object);
            ASSERT_NE(alg, nullptr);
            const Bytes hash = Unhex(Check(std::string("hash ") + h + " 0a0b0c"));
            const Bytes sig = Run(alg.get(), hash, sigLen);
            EXPECT_EQ(Check("ec-verify-hash " + pub + h + " " + Hex(hash) + " " + Hex(sig)), "ok") << h;
        }
        auto alg = Make(qx::QX_MECH_FUNC_SIGN, {CKM_ECDSA, nullptr, 0}, key.object);
        // The transcript is cleared so the emptiness check below shows the refused 28-byte hash
        // sent no card command.
        Ctl("transcript-clear");
        const Bytes h28(28, 1);
        Bytes out(sigLen);
        uint32_t len = sigLen;
        EXPECT_EQ(alg->Do(h28.data(), 28, out.data(), &len), CKR_DATA_LEN_RANGE);
        EXPECT_TRUE(harness::Emulator::Current().Commands().empty());
        const Bytes msg = Pattern(500, 4);
        // 500 bytes go in whole through Do and as 166, 166 and 168 through Update.
        for (auto m : {std::make_pair(CKM_ECDSA_SHA1, "sha1"), std::make_pair(CKM_ECDSA_SHA256, "sha256")}) {
            auto one = Make(qx::QX_MECH_FUNC_SIGN, {m.first, nullptr, 0}, key.object);
            EXPECT_EQ(Check("ec-verify " + pub + m.second + " " + Hex(msg) + " " + Hex(Run(one.get(), msg, sigLen))),
                      "ok");
            auto parts = Make(qx::QX_MECH_FUNC_SIGN, {m.first, nullptr, 0}, key.object);
            EXPECT_EQ(
                Check("ec-verify " + pub + m.second + " " + Hex(msg) + " " + Hex(RunParts(parts.get(), msg, sigLen))),
                "ok");
        }
    }
}

// A card that refuses the private-key command: CKR_DEVICE_ERROR from every class,
// whatever the card answered.
TEST_F(CardPk, CardFailureIsADeviceError)
{
    const RsaKey& key = rsa[0];
    const Bytes msg = Pattern(20, 1);
    struct Case {
        uint32_t kind;
        CK_MECHANISM mech;
        IObjPtr key;
        Bytes in;
    };
    std::vector<Case> cases = {
        {qx::QX_MECH_FUNC_SIGN, {CKM_SHA256_RSA_PKCS, nullptr, 0}, key.object, msg},
        {qx::QX_MECH_FUNC_SIGN, {CKM_ECDSA_SHA256, nullptr, 0}, ec[0].object, msg},
        {qx::QX_MECH_FUNC_SIGN, {CKM_ECDSA, nullptr, 0}, ec[0].object, msg},
    };
    // Raw X.509 signing and decryption are left out on the FIPS card, where earlier tests show Do
    // refused before any card failure could matter.
    if (!Fips()) {
        cases.push_back({qx::QX_MECH_FUNC_SIGN, {CKM_RSA_X_509, nullptr, 0}, key.object, msg});
        cases.push_back({qx::QX_MECH_FUNC_DECRYPT,
                         {CKM_RSA_PKCS, nullptr, 0},
                         key.object,
                         Unhex(Check("rsa-pkcs1-enc " + Pub(key) + Hex(msg)))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mech.mechanism);
        auto alg = Make(c.kind, c.mech, c.key);
        ASSERT_NE(alg, nullptr);
        // The fault is injected after Make, so creation is unaffected and only Do meets it.
        Control("card-fault inject 0x2A 6A80 1");
        // 256 bytes is enough output for any key in the suite.
        Bytes out(256);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(alg->Do(c.in.data(), uint32_t(c.in.size()), out.data(), &len), CKR_DEVICE_ERROR);
        // The fault is cleared after each case so it cannot reach the next one.
        Ctl("card-fault inject-clear");
    }
}

}  // namespace
