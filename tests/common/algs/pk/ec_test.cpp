// ECDSA on P-192 and P-256: the NIST SigGen vectors reproduced with an injected nonce,
// signature-length negatives, key loading rules, key-pair generation, and signatures
// checked both ways with python3-cryptography.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/ecdsa.h"
#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using namespace pktest;

// The first 10 bytes of curve_der256 and curve_der192 are the CKA_EC_PARAMS values for P-256 and
// P-192 in every test. KeyLoadingRules shows that only 8 of them are refused.
const Bytes kP256(curve_der256, curve_der256 + 10);
const Bytes kP192(curve_der192, curve_der192 + 10);
// The P-256 group order n. The tests use it as an out-of-range scalar, as an out-of-range nonce
// and to build s + n.
const Bytes kP256Order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// Hashes msg with the named SHA variant. Any name not matched earlier falls through to SHA-512.
Bytes Digest(const std::string& sha, const Bytes& msg)
{
    Bytes d;
    if (sha == "SHA-1") {
        d.resize(20);
        SHA1(msg.data(), msg.size(), d.data());
    } else if (sha == "SHA-224") {
        d.resize(28);
        SHA224(msg.data(), msg.size(), d.data());
    } else if (sha == "SHA-256") {
        d.resize(32);
        SHA256(msg.data(), msg.size(), d.data());
    } else if (sha == "SHA-384") {
        d.resize(48);
        SHA384(msg.data(), msg.size(), d.data());
    } else {
        d.resize(64);
        SHA512(msg.data(), msg.size(), d.data());
    }
    return d;
}

// Signs in two calls: a length query with no buffer, then the real signature. On a failed create
// or query it returns empty and leaves the code in *rv.
Bytes Sign(CK_MECHANISM_TYPE type, const IObjPtr& key, const Bytes& data, CK_RV* rv)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    auto alg = MakeAlg(mech, QX_MECH_FUNC_SIGN, key, rv);
    if (*rv != CKR_OK) return {};
    uint32_t len = 0;
    *rv = alg->Do(data.data(), static_cast<uint32_t>(data.size()), nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes sig(len);
    *rv = alg->Do(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len);
    sig.resize(len);
    return sig;
}

// sig is taken by value so its non-const data() can be passed to Do; len carries the signature
// length in.
CK_RV Verify(CK_MECHANISM_TYPE type, const IObjPtr& key, const Bytes& data, Bytes sig)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    CK_RV rv;
    auto alg = MakeAlg(mech, QX_MECH_FUNC_VERIFY, key, &rv);
    if (rv != CKR_OK) return rv;
    uint32_t len = static_cast<uint32_t>(sig.size());
    return alg->Do(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len);
}

TEST(EcdsaVectors, InjectedNonceReproducesNistSigGenOnP192AndP256)
{
    int count = 0;
    // Vectors are grouped by section: the curve is found from "P-256" in the name and the hash
    // from after the comma. Example: "[P-256,SHA-256]" has its comma at 6, so the substr takes 7
    // characters from index 7, giving "SHA-256".
    ForEachVector("ecdsa_siggen.txt", "S", [&](const std::map<std::string, std::string>& v) {
        const std::string section = v.at("section");
        const bool p256 = section.find("P-256") != std::string::npos;
        const size_t bs = p256 ? 32 : 24;
        const std::string sha = section.substr(section.find(',') + 1, section.size() - section.find(',') - 2);
        const Bytes params = p256 ? kP256 : kP192;
        const Bytes msg = Hex(v.at("Msg"));
        const Bytes digest = Digest(sha, msg);
        const IObjPtr prv = EcPrivateKey(params, Hex(v.at("d")));
        // Qx and Qy, each brought to bs bytes, are joined as X||Y, the public point form
        // EcPublicKey receives here.
        Bytes xy = Pad(Hex(v.at("Qx")), bs);
        const Bytes qy = Pad(Hex(v.at("Qy")), bs);
        xy.insert(xy.end(), qy.begin(), qy.end());
        const IObjPtr pub = EcPublicKey(params, xy);
        Bytes expected = Pad(Hex(v.at("R")), bs);
        const Bytes s = Pad(Hex(v.at("S")), bs);
        expected.insert(expected.end(), s.begin(), s.end());

        CK_RV rv;
        {
            // The injected source supplies the vector's k as the nonce for this Sign only; leaving
            // the scope removes it before Verify.
            InjectRandom k(Pad(Hex(v.at("k")), bs));
            EXPECT_EQ(expected, Sign(CKM_ECDSA, prv, digest, &rv)) << section << " " << count;
        }
        EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, digest, expected));
        // Only SHA-1 and SHA-256 have combined hash-and-sign mechanisms here. Other sections check
        // the raw-digest path only, and their hash mechanism is 0.
        const CK_MECHANISM_TYPE hashMech = sha == "SHA-1" ? CKM_ECDSA_SHA1 : sha == "SHA-256" ? CKM_ECDSA_SHA256 : 0;
        if (hashMech != 0) {
            InjectRandom k(Pad(Hex(v.at("k")), bs));
            EXPECT_EQ(expected, Sign(hashMech, prv, msg, &rv)) << section;
            EXPECT_EQ(CKR_OK, Verify(hashMech, pub, msg, expected));
        }
        ++count;
    });
    // 150 vectors are expected, so a parser that silently skips sections fails here.
    EXPECT_EQ(150, count);
}

TEST(EcdsaVectors, NistSigVerVerdictsMatchOnP192AndP256)
{
    int count = 0;
    ForEachVector("ecdsa_sigver.rsp", "Result", [&](const std::map<std::string, std::string>& v) {
        const std::string section = v.at("section");
        const bool p256 = section.find("P-256") != std::string::npos;
        const size_t bs = p256 ? 32 : 24;
        const std::string sha = section.substr(section.find(',') + 1, section.size() - section.find(',') - 2);
        Bytes xy = Pad(Hex(v.at("Qx")), bs);
        const Bytes qy = Pad(Hex(v.at("Qy")), bs);
        xy.insert(xy.end(), qy.begin(), qy.end());
        Bytes sig = Pad(Hex(v.at("R")), bs);
        const Bytes s = Pad(Hex(v.at("S")), bs);
        sig.insert(sig.end(), s.begin(), s.end());
        // A changed public point may lie off the curve: then the key itself is refused.
        const CK_RV rv = Verify(CKM_ECDSA, EcPublicKey(p256 ? kP256 : kP192, xy), Digest(sha, Hex(v.at("Msg"))), sig);
        // A result starting with "P" is a pass; any other result must fail.
        const bool pass = v.at("Result").rfind("P", 0) == 0;
        EXPECT_EQ(pass, rv == CKR_OK) << section << " " << count << " " << v.at("Result");
        if (!pass) {
            // A failure must be either a bad signature or a refused key, never some other error.
            EXPECT_TRUE(rv == CKR_SIGNATURE_INVALID || rv == CKR_GENERAL_ERROR) << rv;
        }
        ++count;
    });
    EXPECT_EQ(150, count);
}

class EcdsaKeyTest : public ::testing::Test {
protected:
    // A fixed 32-byte P-256 scalar; Python derives its X||Y so the public key does not come from
    // the code under test.
    void SetUp() override
    {
        d_ = Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
        std::string xy;
        ASSERT_EQ(0, Oracle({"ec-public", "p256", ToHex(d_)}, &xy));
        xy_ = Hex(xy);
    }
    Bytes d_, xy_;
};

// A public key object keeps the point loaded for its first verification; a
// changed point or curve is followed at the next one. The second key and its
// signature come from OpenSSL.
TEST_F(EcdsaKeyTest, KeptPublicPointFollowsChangedAttributes)
{
    const Bytes digest = Digest("SHA-256", Hex("616263"));
    CK_RV rv;
    const Bytes sigA = Sign(CKM_ECDSA, EcPrivateKey(kP256, d_), digest, &rv);
    ASSERT_EQ(CKR_OK, rv);
    // A second P-256 key from OpenSSL. Its encoded public key is 65 bytes, 04||X||Y, and it signs
    // the same digest as DER.
    EVP_PKEY* other = EVP_EC_gen("P-256");
    ASSERT_NE(other, nullptr);
    uint8_t encoded[65];
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(other, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &len));
    ASSERT_EQ(65u, len);
    unsigned char der[80];
    size_t derLen = sizeof der;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(other, nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, der, &derLen, digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(other);
    const unsigned char* p = der;
    // The DER signature is split into r and s, each left-padded to 32 bytes, to form the 64-byte
    // r||s that Verify takes.
    ECDSA_SIG* parsed = ::d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(parsed, nullptr);
    Bytes sigB(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), sigB.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sigB.data() + 32, 32);
    ECDSA_SIG_free(parsed);

    const IObjPtr pub = EcPublicKey(kP256, xy_);
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, digest, sigA));
    // The second verification runs on the point the key object kept from the first.
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, digest, sigA));
    // moved is built only to get CKA_EC_POINT in its stored encoding, which is then copied onto
    // pub. Dropping encoded[0] turns 04||X||Y into X||Y.
    const IObjPtr moved = EcPublicKey(kP256, Bytes(encoded + 1, encoded + 65));
    ByteVector point;
    ASSERT_EQ(CKR_OK, moved->GetAttr<CKA_EC_POINT>(point));
    ASSERT_EQ(CKR_OK, pub->SetAttr<CKA_EC_POINT>(point));
    // After the point change, the old signature fails and the new key's signature passes, so the
    // kept point was reloaded.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_ECDSA, pub, digest, sigA));
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, digest, sigB));
    // The same point bytes on another curve are no point of it.
    ASSERT_EQ(CKR_OK, pub->SetAttr<CKA_EC_PARAMS>(kP192));
    EXPECT_NE(CKR_OK, Verify(CKM_ECDSA, pub, digest, sigB));
}

// Only exactly 2 x 32 bytes can be a P-256 signature; other forms of the same numbers fail.
TEST_F(EcdsaKeyTest, SignatureLengthOtherThanTwiceTheFieldIsInvalid)
{
    const Bytes digest = Digest("SHA-256", Hex("616263"));
    CK_RV rv;
    const Bytes sig = Sign(CKM_ECDSA, EcPrivateKey(kP256, d_), digest, &rv);
    ASSERT_EQ(64u, sig.size());
    const IObjPtr pub = EcPublicKey(kP256, xy_);
    ASSERT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, digest, sig));
    Bytes appended = sig;
    appended.push_back(0x00);
    // The same r and s, each left-padded to 64 bytes: a 128-byte signature with the same numbers.
    Bytes halvesPadded = Pad(Bytes(sig.begin(), sig.begin() + 32), 64);
    const Bytes s64 = Pad(Bytes(sig.begin() + 32, sig.end()), 64);
    halvesPadded.insert(halvesPadded.end(), s64.begin(), s64.end());
    // s + n in 33 bytes: the same residue, but no canonical signature.
    Bytes sPlusN(33);
    unsigned carry = 0;
    // Adds n to s byte by byte from the least significant end. Example: s byte 0xff plus n's last
    // byte 0x51 gives 0x150; 0x50 is stored and a carry of 1 goes on. A final carry becomes the
    // 33rd leading byte.
    for (int i = 31; i >= 0; --i) {
        const unsigned sum = sig[32 + i] + kP256Order[i] + carry;
        sPlusN[i + 1] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    sPlusN[0] = static_cast<uint8_t>(carry);
    Bytes wide = Pad(Bytes(sig.begin(), sig.begin() + 32), 33);
    wide.insert(wide.end(), sPlusN.begin(), sPlusN.end());
    // The rejected forms: 63 bytes, 65 bytes, 128 padded bytes, 66 wide bytes with s + n, 64 zero
    // bytes and an empty signature. Each must give CKR_SIGNATURE_INVALID.
    const Bytes table[] = {Bytes(sig.begin(), sig.end() - 1), appended, halvesPadded, wide, Bytes(64, 0), Bytes()};
    for (const Bytes& bad : table) EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_ECDSA, pub, digest, bad)) << bad.size();
}

TEST_F(EcdsaKeyTest, RawSigningTakesOneToSixtyFourBytesAndAnswersLengthFirst)
{
    CK_RV rv;
    const IObjPtr prv = EcPrivateKey(kP256, d_);
    const IObjPtr pub = EcPublicKey(kP256, xy_);
    // Raw CKM_ECDSA takes the data as already hashed, so any length from 1 to 64 bytes is signed.
    for (size_t len : {1u, 20u, 32u, 64u}) {
        const Bytes data(len, 0xA5);
        const Bytes sig = Sign(CKM_ECDSA, prv, data, &rv);
        ASSERT_EQ(CKR_OK, rv) << len;
        EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA, pub, data, sig));
        // 20 and 32 bytes are SHA-1 and SHA-256 digest sizes, so Python can verify them as
        // prehashed input.
        if (len == 20 || len == 32) {
            EXPECT_EQ(0, Oracle({"ec-verify", "p256", ToHex(xy_), len == 20 ? "pre-sha1" : "pre-sha256", ToHex(data),
                                 ToHex(sig)}));
        }
    }
    // 65 bytes and empty input are both outside the accepted range.
    Sign(CKM_ECDSA, prv, Bytes(65, 1), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    Sign(CKM_ECDSA, prv, Bytes(), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    // Length query and short buffer before any hashing; the retry signs the whole message.
    CK_MECHANISM mech = {CKM_ECDSA_SHA256, nullptr, 0};
    auto alg = MakeAlg(mech, QX_MECH_FUNC_SIGN, prv, &rv);
    ASSERT_EQ(CKR_OK, rv);
    const Bytes msg = Hex("6d657373616765");
    // A buffer of 63 bytes, one short of a P-256 signature.
    uint32_t len = 63;
    Bytes sig(64);
    // The short buffer gives 0x10004 with len set to 64. The retry on the same object must still
    // verify over the whole message, so the failed call consumed nothing.
    EXPECT_EQ(0x10004u, alg->Do(msg.data(), static_cast<uint32_t>(msg.size()), sig.data(), &len));
    EXPECT_EQ(64u, len);
    ASSERT_EQ(CKR_OK, alg->Do(msg.data(), static_cast<uint32_t>(msg.size()), sig.data(), &len));
    EXPECT_EQ(0, Oracle({"ec-verify", "p256", ToHex(xy_), "sha256", ToHex(msg), ToHex(sig)}));
    // Two signatures of the same data differ and both verify.
    const Bytes a = Sign(CKM_ECDSA_SHA256, prv, msg, &rv);
    const Bytes b = Sign(CKM_ECDSA_SHA256, prv, msg, &rv);
    EXPECT_NE(a, b);
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA_SHA256, pub, msg, a));
    EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA_SHA256, pub, msg, b));
}

TEST_F(EcdsaKeyTest, PythonSignaturesVerify)
{
    const Bytes msg = Hex("4543445341207465737420");
    for (const char* curve : {"p256", "p192"}) {
        const Bytes params = std::string(curve) == "p256" ? kP256 : kP192;
        // P-192 takes only the first 20 bytes of d_, which keeps the scalar below 2^160 and so
        // below that curve's order.
        const Bytes d = Bytes(d_.begin(), d_.begin() + (params == kP256 ? 32 : 20));
        std::string xy, sig;
        ASSERT_EQ(0, Oracle({"ec-public", curve, ToHex(d)}, &xy));
        const IObjPtr pub = EcPublicKey(params, Hex(xy));
        for (const char* h : {"sha1", "sha256"}) {
            ASSERT_EQ(0, Oracle({"ec-sign", curve, ToHex(d), h, ToHex(msg)}, &sig));
            EXPECT_EQ(CKR_OK, Verify(std::string(h) == "sha1" ? CKM_ECDSA_SHA1 : CKM_ECDSA_SHA256, pub, msg, Hex(sig)))
                << curve << " " << h;
        }
        // SHA-256 on P-192 signs the leftmost 24 bytes of the digest, as every verifier expects.
        CK_RV rv;
        const Bytes ours = Sign(CKM_ECDSA_SHA256, EcPrivateKey(params, d), msg, &rv);
        ASSERT_EQ(CKR_OK, rv);
        // r||s is 2 x 32 bytes on P-256 and 2 x 24 on P-192.
        EXPECT_EQ(params == kP256 ? 64u : 48u, ours.size());
        EXPECT_EQ(0, Oracle({"ec-verify", curve, xy, "sha256", ToHex(msg), ToHex(ours)})) << curve;
    }
}

TEST_F(EcdsaKeyTest, KeyLoadingRules)
{
    CK_RV rv;
    CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
    const Bytes other = Hex("06052b81040022");  // P-384: not served
    // Each row creates an ECDSA algorithm for one key and checks only the code. Token private
    // keys, scalars 0 and n, and points off the curve give CKR_GENERAL_ERROR. Unsupported curves,
    // short params and a private key used to verify give CKR_ARGUMENTS_BAD.
    const struct {
        const char* name;
        IObjPtr key;
        uint32_t kind;
        CK_RV rv;
    } table[] = {
        {"other curve, private", EcPrivateKey(other, d_), QX_MECH_FUNC_SIGN, CKR_ARGUMENTS_BAD},
        {"8-byte params", EcPublicKey(Bytes(kP256.begin(), kP256.begin() + 8), xy_), QX_MECH_FUNC_VERIFY,
         CKR_ARGUMENTS_BAD},
        {"token private key", EcPrivateKey(kP256, d_, true), QX_MECH_FUNC_SIGN, CKR_GENERAL_ERROR},
        {"scalar zero", EcPrivateKey(kP256, Bytes(32, 0)), QX_MECH_FUNC_SIGN, CKR_GENERAL_ERROR},
        {"scalar equal to n", EcPrivateKey(kP256, kP256Order), QX_MECH_FUNC_SIGN, CKR_GENERAL_ERROR},
        {"point off the curve", EcPublicKey(kP256, Bytes(64, 1)), QX_MECH_FUNC_VERIFY, CKR_GENERAL_ERROR},
        {"private key for verify", EcPrivateKey(kP256, d_), QX_MECH_FUNC_VERIFY, CKR_ARGUMENTS_BAD},
    };
    for (const auto& t : table) {
        MakeAlg(mech, t.kind, t.key, &rv);
        EXPECT_EQ(t.rv, rv) << t.name;
    }
    // A token public key is accepted for verification, unlike the token private key in the table.
    IObjPtr tokenPub = EcPublicKey(kP256, xy_);
    SetBool(tokenPub, CKA_TOKEN, true);
    MakeAlg(mech, QX_MECH_FUNC_VERIFY, tokenPub, &rv);
    EXPECT_EQ(CKR_OK, rv);
    // An algorithm made for CKM_ECDSA_SHA1 must refuse an Init that hands it the CKM_ECDSA
    // mechanism.
    CK_MECHANISM sha1 = {CKM_ECDSA_SHA1, nullptr, 0};
    std::unique_ptr<Alg> made;
    ASSERT_EQ(CKR_OK, AlgFactory::CreateSoftAlg(&sha1, QX_MECH_FUNC_SIGN, &made));
    EXPECT_EQ(CKR_MECHANISM_INVALID, dynamic_cast<AlgMultiPart*>(made.get())->Init(&mech, EcPrivateKey(kP256, d_)));
}

TEST(EcKeyGen, PairsHavePaddedPointsAndSignForTheIndependentVerifier)
{
    // Generates a pair with CKA_TOKEN set on each template as asked; only the public template gets
    // the curve. The code is left in *rv, and the pair is returned even on failure.
    auto generate = [](const Bytes& params, bool pubToken, bool prvToken, CK_RV* rv) {
        IObjPtr pub = Object(CKO_PUBLIC_KEY, CKK_EC);
        IObjPtr prv = Object(CKO_PRIVATE_KEY, CKK_EC);
        SetBool(pub, CKA_TOKEN, pubToken);
        SetBool(prv, CKA_TOKEN, prvToken);
        pub->SetAttr<CKA_EC_PARAMS>(params);
        CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        std::unique_ptr<Alg> made;
        *rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_GENERATE_KEY_PAIR, &made);
        auto* gen = dynamic_cast<AlgGenerateKeyPair*>(made.get());
        if (*rv == CKR_OK) *rv = gen->Init(&mech, pub, prv);
        if (*rv == CKR_OK) *rv = gen->Do(nullptr, 0, nullptr, nullptr);
        return std::make_pair(pub, prv);
    };
    CK_RV rv;
    for (const Bytes& params : {kP256, kP192}) {
        const bool p256 = params == kP256;
        const char* curve = p256 ? "p256" : "p192";
        Bytes previous;
        for (int i = 0; i < 2; ++i) {
            // A token public key is generated on the second pass only; the private key stays a
            // session key in the loop.
            auto [pub, prv] = generate(params, i == 1, false, &rv);
            ASSERT_EQ(CKR_OK, rv);
            ByteVector d, xy;
            prv->GetAttr<CKA_VALUE>(d);
            pub->GetAttr<CKA_EC_POINT>(xy);
            // The point is X||Y at full width (64 or 48 bytes), even when a coordinate has leading
            // zeros.
            EXPECT_EQ(p256 ? 64u : 48u, xy.size());
            EXPECT_LE(d.size(), p256 ? 32u : 24u);
            // The private scalar is stored minimal, so its first byte is never zero and it can be
            // shorter than the field.
            EXPECT_NE(0, d[0]);  // minimal: no leading zero byte
            // Two generations in a row must give different scalars.
            EXPECT_NE(previous, d);
            previous = d;
            std::string expectXy;
            // Python recomputes the point from d and must get the same X||Y.
            ASSERT_EQ(0, Oracle({"ec-public", curve, ToHex(d)}, &expectXy));
            EXPECT_EQ(expectXy, ToHex(xy));
            prv->SetAttr<CKA_EC_PARAMS>(params);
            const Bytes msg = Hex("0102");
            const Bytes sig = Sign(CKM_ECDSA_SHA1, prv, msg, &rv);
            ASSERT_EQ(CKR_OK, rv);
            EXPECT_EQ(0, Oracle({"ec-verify", curve, ToHex(xy), "sha1", ToHex(msg), ToHex(sig)}));
            // And with the openssl command line.
            const std::string dir = TempDir();
            ASSERT_EQ(0, Oracle({"ec-files", curve, ToHex(xy), ToHex(sig), dir}));
            WriteFile(dir + "/msg", msg);
            std::string out;
            EXPECT_EQ(0, Shell("openssl dgst -sha1 -verify " + dir + "/pub.pem -signature " + dir + "/sig.der " + dir +
                                   "/msg 2>&1",
                               &out))
                << out;
        }
    }
    // Both halves as token objects are refused.
    generate(kP256, true, true, &rv);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
    // The P-384 parameters are refused for generation, as they are for signing.
    generate(Hex("06052b81040022"), false, false, &rv);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
}

// A nonce from the random source outside 1..n-1 is drawn again, never used.
TEST(EcdsaCore, NonceIsRedrawnUntilInRange)
{
    // d and k are fixed 32-byte scalars below n.
    const Bytes d = Hex("0101010101010101010101010101010101010101010101010101010101010101");
    const IObjPtr prv = EcPrivateKey(kP256, d);
    const Bytes k = Hex("0202020202020202020202020202020202020202020202020202020202020202");
    Bytes stream(32, 0x00);                                             // zero: refused
    stream.insert(stream.end(), kP256Order.begin(), kP256Order.end());  // n: refused
    stream.insert(stream.end(), k.begin(), k.end());
    CK_RV rv;
    Bytes withRedraw, direct;
    {
        // The stream offers zero, then n, then k, 32 bytes each. Only k is in range, so the
        // signature must match the one made when k is offered directly.
        InjectRandom source(stream);
        withRedraw = Sign(CKM_ECDSA, prv, Bytes(32, 7), &rv);
    }
    {
        InjectRandom source(k);
        direct = Sign(CKM_ECDSA, prv, Bytes(32, 7), &rv);
    }
    EXPECT_EQ(direct, withRedraw);
}

// A key object may hold its point as the DER OCTET STRING, as 04||X||Y or as
// X||Y (token files written elsewhere keep any of them): the verifier loads
// the same key from each and accepts a signature made by the openssl command line.
TEST(EcdsaPointForms, OpensslSignatureVerifiesWithEachStoredForm)
{
    // OpenSSL makes a key and a SHA-256 signature for each curve, and the test loads the public
    // point in three forms.
    const std::string dir = TempDir();
    const Bytes msg = Hex("706f696e7420666f726d73");
    WriteFile(dir + "/msg", msg);
    for (const char* curve : {"prime256v1", "prime192v1"}) {
        const std::string c = curve;
        ASSERT_EQ(0, Shell("openssl ecparam -name " + c + " -genkey -noout -out " + dir +
                           "/k.pem 2>/dev/null && "
                           "openssl ec -in " +
                           dir + "/k.pem -pubout -outform DER -out " + dir +
                           "/pub.der 2>/dev/null && "
                           "openssl dgst -sha256 -sign " +
                           dir + "/k.pem -out " + dir + "/sig.der " + dir + "/msg"));
        const Bytes spki = ReadFile(dir + "/pub.der");
        const size_t bs = c == "prime256v1" ? 32 : 24;
        ASSERT_GT(spki.size(), 2 * bs + 1);
        const Bytes point(spki.end() - static_cast<long>(2 * bs + 1), spki.end());  // 04||X||Y ends the key info
        ASSERT_EQ(0x04, point[0]);
        const Bytes xy(point.begin() + 1, point.end());
        // The DER OCTET STRING form: tag 04 and a one-byte length (65 or 49, both below 128)
        // before 04||X||Y.
        Bytes der = {0x04, static_cast<uint8_t>(point.size())};
        der.insert(der.end(), point.begin(), point.end());

        const Bytes sigDer = ReadFile(dir + "/sig.der");
        const unsigned char* p = sigDer.data();
        ECDSA_SIG* parsed = ::d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigDer.size()));
        ASSERT_NE(nullptr, parsed);
        Bytes sig(2 * bs);
        // The DER signature is turned into r||s at bs bytes each, the only form Verify accepts.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), sig.data(), static_cast<int>(bs));
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), sig.data() + bs, static_cast<int>(bs));
        ECDSA_SIG_free(parsed);

        const Bytes params = bs == 32 ? kP256 : kP192;
        for (const Bytes& form : {der, point, xy}) {
            EXPECT_EQ(CKR_OK, Verify(CKM_ECDSA_SHA256, EcPublicKey(params, form), msg, sig)) << c << " " << form.size();
            Bytes bad = sig;
            // Flipping the last bit of r must fail with every form, so acceptance depends on the
            // point.
            bad[bs - 1] ^= 1;
            EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_ECDSA_SHA256, EcPublicKey(params, form), msg, bad)) << c;
        }
        // A compressed point is no stored form: the key is refused, never split in halves.
        Bytes compressed(point.begin(), point.begin() + static_cast<long>(bs + 1));
        // 02 or 03 by the parity of Y's last byte, followed by X only, for bs + 1 bytes in all.
        compressed[0] = static_cast<uint8_t>(0x02 | (point.back() & 1));
        EXPECT_EQ(CKR_GENERAL_ERROR, Verify(CKM_ECDSA_SHA256, EcPublicKey(params, compressed), msg, sig)) << c;
    }
}

}  // namespace
}  // namespace qx
