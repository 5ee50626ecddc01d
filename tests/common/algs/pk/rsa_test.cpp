// RSA in software against the NIST and RSA Laboratories vectors, the forgery and oracle
// negatives, the Parts' length and code rules, key generation, and interoperation with
// python3-cryptography and the openssl command line in both directions.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "common/algs/alg_factory.h"

#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using namespace pktest;

// Do is called twice: once with a null output to learn the length, then to sign into a buffer of
// that size, which is cut to the length written. An earlier failure returns empty with the code in
// *rv.
Bytes Sign(CK_MECHANISM mech, const IObjPtr& key, const Bytes& data, CK_RV* rv)
{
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

// sig is taken by value so its buffer can go in as a non-const pointer; len carries the signature
// length in.
CK_RV Verify(CK_MECHANISM mech, const IObjPtr& key, const Bytes& data, Bytes sig)
{
    CK_RV rv;
    auto alg = MakeAlg(mech, QX_MECH_FUNC_VERIFY, key, &rv);
    if (rv != CKR_OK) return rv;
    uint32_t len = static_cast<uint32_t>(sig.size());
    return alg->Do(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len);
}

// Uses the same length-query-then-fill pattern as Sign. The output is emptied when the second call
// fails, so a failure never returns stale bytes.
Bytes Crypt(CK_MECHANISM mech, uint32_t kind, const IObjPtr& key, const Bytes& in, CK_RV* rv)
{
    auto alg = MakeAlg(mech, kind, key, rv);
    if (*rv != CKR_OK) return {};
    uint32_t len = 0;
    *rv = alg->Do(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
    if (*rv != CKR_OK) return {};
    Bytes out(len);
    *rv = alg->Do(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    out.resize(*rv == CKR_OK ? len : 0);
    return out;
}

CK_MECHANISM Mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG len = 0) { return {type, param, len}; }

// A 1024-bit test key (the first key of the NIST PKCS#1 v1.5 SigGen vectors).
RsaComponents VectorKey()
{
    // found keeps the first record's key; later records with a q value would otherwise overwrite
    // it, although the whole file is still read.
    RsaComponents key;
    bool found = false;
    ForEachVector("pkcs1v15_siggen.rsp", "q", [&](const std::map<std::string, std::string>& v) {
        if (found) return;
        found = true;
        key = CompleteRsa(Hex(v.at("n")), Hex(v.at("e")), Hex(v.at("d")), Hex(v.at("p")), Hex(v.at("q")));
    });
    return key;
}

// The raw public operation of the independent library, to build blocks for the negatives.
Bytes RawPublic(const RsaComponents& k, const Bytes& block)
{
    // The code is ignored; a failure returns an empty vector, which the callers' size checks
    // against k catch.
    CK_RV rv;
    return Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_ENCRYPT, RsaPublicKey(k.n, k.e), block, &rv);
}
// The raw private operation through the X.509 sign path turns any k-byte block into a signature
// whose public operation gives that block back.
Bytes RawPrivate(const RsaComponents& k, const Bytes& block)
{
    CK_RV rv;
    return Sign(Mech(CKM_RSA_X_509), RsaPrivateKey(k), block, &rv);
}

// Any name other than the four checked falls back to SHA-512; HashMech, HashPssMech and MgfOf
// follow the same rule.
CK_MECHANISM_TYPE HashSignMech(const std::string& sha)
{
    if (sha == "SHA1") return CKM_SHA1_RSA_PKCS;
    if (sha == "SHA224") return CKM_SHA224_RSA_PKCS;
    if (sha == "SHA256") return CKM_SHA256_RSA_PKCS;
    if (sha == "SHA384") return CKM_SHA384_RSA_PKCS;
    return CKM_SHA512_RSA_PKCS;
}

TEST(RsaVectors, Pkcs1v15SignaturesMatchNistSigGenAndVerify)
{
    int count = 0;
    ForEachVector("pkcs1v15_siggen.rsp", "S", [&](const std::map<std::string, std::string>& v) {
        // The key fields may be held over from an earlier record, and the CRT parts are rebuilt
        // for each signature.
        const RsaComponents k =
            CompleteRsa(Hex(v.at("n")), Hex(v.at("e")), Hex(v.at("d")), Hex(v.at("p")), Hex(v.at("q")));
        const CK_MECHANISM mech = Mech(HashSignMech(v.at("SHAAlg")));
        const Bytes msg = Hex(v.at("Msg"));
        const Bytes expected = Hex(v.at("S"));
        CK_RV rv;
        EXPECT_EQ(expected, Sign(mech, RsaPrivateKey(k), msg, &rv)) << v.at("section") << " " << v.at("SHAAlg");
        EXPECT_EQ(CKR_OK, Verify(mech, RsaPublicKey(k.n, k.e), msg, expected));
        Bytes bad = expected;
        // Flipping the low bit of the middle byte must make the signature invalid, which shows the
        // verifier really compares.
        bad[bad.size() / 2] ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(mech, RsaPublicKey(k.n, k.e), msg, bad));
        ++count;
    });
    // The count catches a vector file that was read only in part.
    EXPECT_EQ(100, count);
}

TEST(RsaVectors, OaepWithInjectedSeedReproducesTheCiphertexts)
{
    int count = 0;
    ForEachVector("oaep_vect.txt", "ct", [&](const std::map<std::string, std::string>& v) {
        CK_RSA_PKCS_OAEP_PARAMS params = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
        // The seed becomes the only random bytes OAEP draws, so the ciphertext is fixed and must
        // equal the vector's.
        InjectRandom seed(Hex(v.at("seed")));
        CK_RV rv;
        const Bytes ct = Crypt(Mech(CKM_RSA_PKCS_OAEP, &params, sizeof(params)), QX_MECH_FUNC_ENCRYPT,
                               RsaPublicKey(Hex(v.at("n")), Hex(v.at("e"))), Hex(v.at("msg")), &rv);
        EXPECT_EQ(CKR_OK, rv);
        EXPECT_EQ(Hex(v.at("ct")), ct) << v.at("section");
        ++count;
    });
    EXPECT_EQ(60, count);
}

TEST(RsaVectors, PssSignaturesVerifyWithFixedAndAnySaltLength)
{
    int count = 0;
    ForEachVector("pss_vect.txt", "sig", [&](const std::map<std::string, std::string>& v) {
        const IObjPtr pub = RsaPublicKey(Hex(v.at("n")), Hex(v.at("e")));
        const Bytes msg = Hex(v.at("msg"));
        const Bytes sig = Hex(v.at("sig"));
        // Each signature is checked with salt length 20 and with 0. Both go through the
        // hash-and-sign mechanism and through the mechanism that takes the SHA-1 digest itself.
        for (CK_ULONG sLen : {20ul, 0ul}) {
            CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA_1, CKG_MGF1_SHA1, sLen};
            EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA1_RSA_PKCS_PSS, &params, sizeof(params)), pub, msg, sig))
                << v.at("section") << " sLen " << sLen;
            Bytes digest(20);
            SHA1(msg.data(), msg.size(), digest.data());
            EXPECT_EQ(CKR_OK, Verify(Mech(CKM_RSA_PKCS_PSS, &params, sizeof(params)), pub, digest, sig));
        }
        // A salt length one short of the signature's must be refused.
        CK_RSA_PKCS_PSS_PARAMS wrongSalt = {CKM_SHA_1, CKG_MGF1_SHA1, 19};
        EXPECT_EQ(CKR_SIGNATURE_INVALID,
                  Verify(Mech(CKM_SHA1_RSA_PKCS_PSS, &wrongSalt, sizeof(wrongSalt)), pub, msg, sig));
        ++count;
    });
    EXPECT_EQ(60, count);
}

CK_MECHANISM_TYPE HashMech(const std::string& sha)
{
    if (sha == "SHA1") return CKM_SHA_1;
    if (sha == "SHA224") return CKM_SHA224;
    if (sha == "SHA256") return CKM_SHA256;
    if (sha == "SHA384") return CKM_SHA384;
    return CKM_SHA512;
}

CK_MECHANISM_TYPE HashPssMech(const std::string& sha)
{
    if (sha == "SHA1") return CKM_SHA1_RSA_PKCS_PSS;
    if (sha == "SHA224") return CKM_SHA224_RSA_PKCS_PSS;
    if (sha == "SHA256") return CKM_SHA256_RSA_PKCS_PSS;
    if (sha == "SHA384") return CKM_SHA384_RSA_PKCS_PSS;
    return CKM_SHA512_RSA_PKCS_PSS;
}

CK_RSA_PKCS_MGF_TYPE MgfOf(const std::string& sha)
{
    if (sha == "SHA1") return CKG_MGF1_SHA1;
    if (sha == "SHA224") return CKG_MGF1_SHA224;
    if (sha == "SHA256") return CKG_MGF1_SHA256;
    if (sha == "SHA384") return CKG_MGF1_SHA384;
    return CKG_MGF1_SHA512;
}

TEST(RsaVectors, NistSigVerVerdictsMatchForPkcs1v15AndPss)
{
    int count = 0;
    ForEachVector("pkcs1v15_sigver.rsp", "Result", [&](const std::map<std::string, std::string>& v) {
        const Bytes n = Hex(v.at("n"));
        // Signatures in the file may lack leading zero bytes; padding to the modulus length
        // restores the k-byte form.
        const CK_RV rv = Verify(Mech(HashSignMech(v.at("SHAAlg"))), RsaPublicKey(n, Hex(v.at("e"))), Hex(v.at("Msg")),
                                Pad(Hex(v.at("S")), n.size()));
        // Results starting with 'P' must verify; any other result must fail, with whatever code.
        EXPECT_EQ(v.at("Result")[0] == 'P', rv == CKR_OK) << v.at("section") << " " << count << " " << v.at("Result");
        ++count;
    });
    // count is not reset, so the final 360 covers both files together.
    ForEachVector("pss_sigver.rsp", "Result", [&](const std::map<std::string, std::string>& v) {
        const Bytes n = Hex(v.at("n"));
        const std::string sha = v.at("SHAAlg");
        // Salt lengths 10 and 0 are both tried on every record, and each must give the file's
        // verdict.
        for (CK_ULONG sLen : {10ul, 0ul}) {
            CK_RSA_PKCS_PSS_PARAMS params = {HashMech(sha), MgfOf(sha), sLen};
            const CK_RV rv = Verify(Mech(HashPssMech(sha), &params, sizeof(params)), RsaPublicKey(n, Hex(v.at("e"))),
                                    Hex(v.at("Msg")), Pad(Hex(v.at("S")), n.size()));
            EXPECT_EQ(v.at("Result")[0] == 'P', rv == CKR_OK)
                << v.at("section") << " " << count << " " << v.at("Result");
        }
        ++count;
    });
    EXPECT_EQ(360, count);
}

// X9.31 signers publish min(s, N - s): about half of the NIST signatures verify only as N - y.
TEST(RsaVectors, X931AllNistSigGenSignaturesVerify)
{
    // passed counts successes separately, so reading all 200 records while rejecting some still
    // fails the last check.
    int count = 0;
    int passed = 0;
    ForEachVector("x931_siggen.rsp", "S", [&](const std::map<std::string, std::string>& v) {
        const std::string sha = v.at("SHAAlg");
        const Bytes msg = Hex(v.at("Msg"));
        Bytes block;
        // The block is the digest followed by the single byte the code pairs with each hash;
        // CKM_RSA_X9_31 takes this block as its data.
        if (sha == "SHA1") {
            block.resize(20);
            SHA1(msg.data(), msg.size(), block.data());
            block.push_back(0x33);
        } else if (sha == "SHA256") {
            block.resize(32);
            SHA256(msg.data(), msg.size(), block.data());
            block.push_back(0x34);
        } else if (sha == "SHA384") {
            block.resize(48);
            SHA384(msg.data(), msg.size(), block.data());
            block.push_back(0x36);
        } else {
            block.resize(64);
            SHA512(msg.data(), msg.size(), block.data());
            block.push_back(0x35);
        }
        const Bytes n = Hex(v.at("n"));
        const IObjPtr pub = RsaPublicKey(n, Hex(v.at("e")));
        const Bytes sig = Pad(Hex(v.at("S")), n.size());
        const CK_RV rv = Verify(Mech(CKM_RSA_X9_31), pub, block, sig);
        EXPECT_EQ(CKR_OK, rv) << v.at("section") << " " << sha;
        passed += rv == CKR_OK;
        // Only SHA-1 has a hash-and-sign X9.31 mechanism here, so only those records are also
        // checked from the message.
        if (sha == "SHA1") {
            EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA1_RSA_X9_31), pub, msg, sig));
        }
        ++count;
    });
    EXPECT_EQ(200, count);
    EXPECT_EQ(200, passed);
}

class RsaKeyTest : public ::testing::Test {
protected:
    // The key is built once per suite from the first vector record and freed in TearDownTestSuite;
    // K is valid only between the two.
    static void SetUpTestSuite() { key_ = new RsaComponents(VectorKey()); }
    static void TearDownTestSuite() { delete key_; }
    const RsaComponents& K() const { return *key_; }
    IObjPtr Pub() const { return RsaPublicKey(K().n, K().e); }
    IObjPtr Prv() const { return RsaPrivateKey(K()); }
    static RsaComponents* key_;
};
RsaComponents* RsaKeyTest::key_ = nullptr;

// A public key object keeps the key loaded for its first operation; a changed
// modulus or exponent is followed at the next one, and concurrent operations
// with the kept key all succeed. Signatures of the second key come from OpenSSL.
TEST_F(RsaKeyTest, KeptPublicKeyFollowsChangedAttributes)
{
    const Bytes msg = Hex("616263");
    CK_RV rv;
    // sigA comes from the code under test with the vector key; sigB below comes from OpenSSL with
    // a freshly generated key.
    const Bytes sigA = Sign(Mech(CKM_SHA256_RSA_PKCS), Prv(), msg, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EVP_PKEY* other = EVP_RSA_gen(1024);
    ASSERT_NE(other, nullptr);
    BIGNUM* bn = nullptr;
    // Only the new key's modulus is copied out; the public object keeps its own exponent until it
    // is changed below.
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(other, OSSL_PKEY_PARAM_RSA_N, &bn));
    Bytes nB(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, nB.data());
    BN_free(bn);
    Bytes sigB(nB.size());
    size_t sigLen = sigB.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, other));
    ASSERT_EQ(1, EVP_DigestSign(md, sigB.data(), &sigLen, msg.data(), msg.size()));
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(other);

    // One object serves two verifies in a row, then 4 threads of 25 verifies each, so 100
    // concurrent operations share the kept key.
    const IObjPtr pub = Pub();
    EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigA));
    EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigA));
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) good[t] += Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigA) == CKR_OK;
        });
    for (std::thread& t : threads) t.join();
    for (int g : good) EXPECT_EQ(25, g);

    // After the modulus changes, the old signature must fail and the new key's signature must
    // pass, so the earlier loaded key is not reused.
    ASSERT_EQ(CKR_OK, pub->SetAttr<CKA_MODULUS>(nB));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigA));
    EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigB));
    ASSERT_EQ(CKR_OK, pub->SetAttr<CKA_PUBLIC_EXPONENT>(Hex("03")));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigB));
    // An 8-byte modulus gives the size code rather than a bad-signature verdict.
    ASSERT_EQ(CKR_OK, pub->SetAttr<CKA_MODULUS>(Bytes(8, 0xFF)));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, Verify(Mech(CKM_SHA256_RSA_PKCS), pub, msg, sigB));
}

// Decryption tells nothing about why a block fails: one code, and no plaintext left in
// the output (also not the message of an earlier, valid block).
TEST_F(RsaKeyTest, DecryptionRefusesEveryMalformedBlockWithOneCodeAndClearsOutput)
{
    const size_t k = K().n.size();
    // Builds a k-byte plaintext: head, fillerLen filler bytes, an optional 00 separator, then 0x42
    // up to k.
    auto block = [&](const std::string& head, size_t fillerLen, uint8_t filler, bool separator) {
        Bytes b = Hex(head);
        b.insert(b.end(), fillerLen, filler);
        if (separator) b.push_back(0x00);
        while (b.size() < k) b.push_back(0x42);
        return b;
    };
    // Each row breaks one rule: the block type, the minimum of eight filler bytes, the separator,
    // or the leading zero.
    const struct {
        const char* name;
        Bytes plain;
    } table[] = {
        {"block type 01", block("0001", 8, 0xFF, true)},     {"seven filler bytes", block("0002", 7, 0x99, true)},
        {"no separator", block("0002", k - 2, 0x99, false)}, {"first byte not zero", block("0102", 8, 0x99, true)},
        {"block type 03", block("0003", 8, 0x99, true)},
    };
    CK_RV rv;
    // A well-formed block: 2 head bytes, 8 filler, 1 separator, then k - 11 bytes of 0x42.
    const Bytes good = RawPublic(K(), block("0002", 8, 0x99, true));
    for (const auto& t : table) {
        const Bytes ct = RawPublic(K(), t.plain);
        ASSERT_EQ(k, ct.size()) << t.name;
        // Each malformed ciphertext is tried alone and after a valid block, so a failing second
        // block must not leak the first.
        for (const Bytes& input : {ct, [&] {
                                       Bytes two = good;
                                       two.insert(two.end(), ct.begin(), ct.end());
                                       return two;
                                   }()}) {
            // A fresh decryptor per input keeps state from carrying over between attempts.
            auto alg = MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_DECRYPT, Prv(), &rv);
            ASSERT_EQ(CKR_OK, rv);
            Bytes out(2 * k, 0x5A);
            uint32_t len = static_cast<uint32_t>(out.size());
            EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                      alg->Do(input.data(), static_cast<uint32_t>(input.size()), out.data(), &len))
                << t.name;
            // Nothing of an earlier good block is handed out.
            EXPECT_EQ(Bytes(2 * k, 0x5A), out) << t.name;
        }
    }
    const Bytes plain = Crypt(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_DECRYPT, Prv(), good, &rv);
    EXPECT_EQ(CKR_OK, rv);
    // For k = 128, 128 - 2 - 8 - 1 = 117 bytes come back from the good block.
    EXPECT_EQ(k - 11, plain.size());
}

// Signature checks accept only 00 01, at least 8 FF, 00: cheap forgeries fail.
TEST_F(RsaKeyTest, VerifyAndVerifyRecoverRefuseForgeableBlocks)
{
    const size_t k = K().n.size();
    // head, then filler bytes, then 00, then data up to k bytes.
    auto block = [&](const std::string& head, size_t fillerLen, uint8_t filler, Bytes* data) {
        // The data after the separator is a 0xD0 to 0xDF pattern indexed by position, so recovered
        // data can be compared byte for byte.
        Bytes b = Hex(head);
        b.insert(b.end(), fillerLen, filler);
        b.push_back(0x00);
        data->clear();
        for (size_t i = b.size(); i < k; ++i) data->push_back(static_cast<uint8_t>(0xD0 + i % 16));
        b.insert(b.end(), data->begin(), data->end());
        return b;
    };
    // Only 00 01, eight or more FF bytes, then 00 is valid. The FE row puts a non-FF byte inside a
    // filler that is otherwise long enough.
    const struct {
        const char* name;
        const char* head;
        size_t fillerLen;
        uint8_t filler;
        CK_RV rv;
    } table[] = {
        {"eight FF", "0001", 8, 0xFF, CKR_OK},
        {"many FF", "0001", 100, 0xFF, CKR_OK},
        {"no FF", "0001", 0, 0xFF, CKR_SIGNATURE_INVALID},
        {"seven FF", "0001", 7, 0xFF, CKR_SIGNATURE_INVALID},
        {"type 02 filler", "0002", 8, 0x77, CKR_SIGNATURE_INVALID},
        {"FE in filler", "0001fffe", 8, 0xFF, CKR_SIGNATURE_INVALID},
    };
    for (const auto& t : table) {
        Bytes data;
        const Bytes sig = RawPrivate(K(), block(t.head, t.fillerLen, t.filler, &data));
        ASSERT_EQ(k, sig.size());
        CK_RV rv;
        // Every block is checked by both verify-recover and plain verify, with the same expected
        // code.
        auto rec = MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_VERIFY_RECOVER, Pub(), &rv);
        ASSERT_EQ(CKR_OK, rv);
        Bytes out(k);
        uint32_t len = static_cast<uint32_t>(k);
        EXPECT_EQ(t.rv, rec->Do(sig.data(), static_cast<uint32_t>(k), out.data(), &len)) << t.name;
        if (t.rv == CKR_OK) {
            EXPECT_EQ(data, Bytes(out.begin(), out.begin() + len)) << t.name;
        }
        EXPECT_EQ(t.rv, Verify(Mech(CKM_RSA_PKCS), Pub(), data, sig)) << t.name;
    }
}

// One verify-recover object answers a length query, a short buffer and a full call in turn, so
// neither of the first two ends the operation.
TEST_F(RsaKeyTest, VerifyRecoverAnswersLengthQueriesAndShortBuffers)
{
    CK_RV rv;
    const Bytes data(20, 0xD7);
    const Bytes sig = Sign(Mech(CKM_RSA_PKCS), Prv(), data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    auto rec = MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_VERIFY_RECOVER, Pub(), &rv);
    ASSERT_EQ(CKR_OK, rv);
    uint32_t len = 0;
    EXPECT_EQ(CKR_OK, rec->Do(sig.data(), static_cast<uint32_t>(sig.size()), nullptr, &len));
    EXPECT_EQ(20u, len);
    Bytes out(20);
    // A 10-byte buffer for 20 recovered bytes gives this code and reports the needed 20 in len.
    len = 10;
    EXPECT_EQ(0x10004u, rec->Do(sig.data(), static_cast<uint32_t>(sig.size()), out.data(), &len));
    EXPECT_EQ(20u, len);
    ASSERT_EQ(CKR_OK, rec->Do(sig.data(), static_cast<uint32_t>(sig.size()), out.data(), &len));
    EXPECT_EQ(data, out);
    // A signature one byte shorter than the modulus is refused on its length.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, rec->Do(sig.data(), static_cast<uint32_t>(sig.size() - 1), out.data(), &len));
}

TEST_F(RsaKeyTest, SigningInputLengthsAndX931BlockShapes)
{
    // For k = 128, PKCS#1 signing takes 1 to 117 bytes, X9.31 at most 126, and raw signing refuses
    // k + 1.
    const size_t k = K().n.size();
    const struct {
        CK_MECHANISM_TYPE mech;
        size_t len;
        CK_RV rv;
    } table[] = {{CKM_RSA_PKCS, 1, CKR_OK},
                 {CKM_RSA_PKCS, k - 11, CKR_OK},
                 {CKM_RSA_PKCS, k - 10, CKR_DATA_LEN_RANGE},
                 {CKM_RSA_PKCS, 0, CKR_DATA_LEN_RANGE},
                 {CKM_RSA_X9_31, k - 2, CKR_OK},
                 {CKM_RSA_X9_31, k - 1, CKR_DATA_LEN_RANGE},
                 {CKM_RSA_X_509, k + 1, CKR_DATA_LEN_RANGE}};
    for (const auto& t : table) {
        CK_RV rv;
        Sign(Mech(t.mech), Prv(), Bytes(t.len, 0x31), &rv);
        EXPECT_EQ(t.rv, rv) << t.mech << " " << t.len;
    }
    // The signed blocks, seen through the raw public operation.
    CK_RV rv;
    // The raw public operation shows the signed block. With k - 2 data bytes there is room only
    // for the 0x6A header, the data and the 0xCC trailer.
    const Bytes full = RawPublic(K(), Sign(Mech(CKM_RSA_X9_31), Prv(), Bytes(k - 2, 0x31), &rv));
    EXPECT_EQ(0x6A, full[0]);
    EXPECT_EQ(0xCC, full[k - 1]);
    const Bytes msg = Hex("616263");
    // The SHA-1 block starts with 0x6B and ends with 22 bytes: the 20-byte digest, then 0x33 and
    // 0xCC.
    const Bytes sha = RawPublic(K(), Sign(Mech(CKM_SHA1_RSA_X9_31), Prv(), msg, &rv));
    Bytes digest(20);
    SHA1(msg.data(), msg.size(), digest.data());
    digest.insert(digest.end(), {0x33, 0xCC});
    EXPECT_EQ(0x6B, sha[0]);
    EXPECT_EQ(digest, Bytes(sha.end() - 22, sha.end()));
}

TEST_F(RsaKeyTest, Pkcs1EncryptionChunksLongDataAndDecryptsBack)
{
    const size_t k = K().n.size();  // 128
    CK_RV rv;
    auto enc = MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    ASSERT_EQ(CKR_OK, rv);
    // 300 bytes at most 117 per block need ceil(300 / 117) = 3 blocks, so the query gives 3 * 128
    // = 384.
    uint32_t len = 0;
    Bytes data(300, 0x11);
    EXPECT_EQ(CKR_OK, enc->Do(data.data(), 300, nullptr, &len));
    EXPECT_EQ(3 * k, len);
    data.resize(k - 10);  // 118: two blocks
    // 118 bytes split into 117 and 1, giving two k-byte blocks.
    const Bytes ct = Crypt(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_ENCRYPT, Pub(), data, &rv);
    ASSERT_EQ(2 * k, ct.size());
    auto dec = MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_DECRYPT, Prv(), &rv);
    ASSERT_EQ(CKR_OK, rv);
    // The capacity asked for is k per block whatever the blocks hold.
    len = 0;
    EXPECT_EQ(CKR_OK, dec->Do(ct.data(), static_cast<uint32_t>(ct.size()), nullptr, &len));
    EXPECT_EQ(2 * k, len);
    Bytes out(2 * k);
    // A buffer one byte short of 2k gives the short-buffer code and reports 2k again, though only
    // 118 bytes will be written.
    len = static_cast<uint32_t>(out.size() - 1);
    EXPECT_EQ(0x10004u, dec->Do(ct.data(), static_cast<uint32_t>(ct.size()), out.data(), &len));
    EXPECT_EQ(2 * k, len);
    ASSERT_EQ(CKR_OK, dec->Do(ct.data(), static_cast<uint32_t>(ct.size()), out.data(), &len));
    EXPECT_EQ(data, Bytes(out.begin(), out.begin() + len));
    Bytes partial(100);
    // 100 bytes is not a whole number of k-byte blocks, so it is refused on length.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, dec->Do(partial.data(), 100, out.data(), &len));
}

TEST_F(RsaKeyTest, RawOperationsKeepLengthsAndRangeCodes)
{
    const size_t k = K().n.size();
    CK_RV rv;
    // k-byte result beginning with zeros stays k bytes (the raw decryption's standard output).
    const Bytes small = Pad(Hex("0102"), k);
    // Raw encryption of 0102 and of the same value padded to k bytes must match, since both are
    // the same number.
    const Bytes ct = Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_ENCRYPT, Pub(), Hex("0102"), &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_EQ(ct, Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_ENCRYPT, Pub(), small, &rv));
    EXPECT_EQ(small, Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_DECRYPT, Prv(), ct, &rv));
    // Values not below N: 0x20 when signing or encrypting, 0x40 when decrypting.
    const Bytes big(k, 0xFF);
    // k bytes of 0xFF is the largest k-byte number, so it is at least N and each direction refuses
    // it.
    Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_ENCRYPT, Pub(), big, &rv);
    EXPECT_EQ(CKR_DATA_INVALID, rv);
    Sign(Mech(CKM_RSA_X_509), Prv(), big, &rv);
    EXPECT_EQ(CKR_DATA_INVALID, rv);
    Crypt(Mech(CKM_RSA_X_509), QX_MECH_FUNC_DECRYPT, Prv(), big, &rv);
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, rv);
    // Raw verification compares numbers: leading zeros do not count, a length difference is 0x21.
    const Bytes sig = Sign(Mech(CKM_RSA_X_509), Prv(), Hex("05"), &rv);
    // 000005 is the number 5 and matches. 0506 needs two significant bytes where 5 needs one. 06
    // has the right length but the wrong value.
    EXPECT_EQ(CKR_OK, Verify(Mech(CKM_RSA_X_509), Pub(), Hex("000005"), sig));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Verify(Mech(CKM_RSA_X_509), Pub(), Hex("0506"), sig));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(Mech(CKM_RSA_X_509), Pub(), Hex("06"), sig));
}

TEST_F(RsaKeyTest, KeyLoadingRules)
{
    CK_RV rv;
    // Without CKA_PUBLIC_EXPONENT the exponent is derived and signatures are the same.
    const Bytes data = Hex("616263");
    // withE is the reference signature. PKCS#1 v1.5 is deterministic, so each later key variant
    // must produce the same bytes.
    const Bytes withE = Sign(Mech(CKM_SHA256_RSA_PKCS), Prv(), data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_EQ(withE, Sign(Mech(CKM_SHA256_RSA_PKCS), RsaPrivateKey(K(), false), data, &rv));
    EXPECT_EQ(CKR_OK, rv);
    Sign(Mech(CKM_SHA256_RSA_PKCS), RsaPrivateKey(K(), true, true), data, &rv);
    EXPECT_EQ(CKR_GENERAL_ERROR, rv);  // token keys never serve in software
    // Empty CRT parts are derived from d, p and q: the same signature.
    RsaComponents noCrt = K();
    // The cleared CRT parts are stored as empty attributes, not left out.
    noCrt.dp.clear();
    noCrt.dq.clear();
    noCrt.qinv.clear();
    EXPECT_EQ(withE, Sign(Mech(CKM_SHA256_RSA_PKCS), RsaPrivateKey(noCrt), data, &rv));
    EXPECT_EQ(CKR_OK, rv);
    // Parts that do not belong together give no signature at all (the result is
    // checked with E), whichever part is wrong; so does an even prime.
    for (Bytes RsaComponents::*part : {&RsaComponents::dp, &RsaComponents::dq, &RsaComponents::qinv}) {
        // Flipping bit 1 of the last byte makes dp, dq or qinv wrong for the key. Init still
        // succeeds, and the failure shows only at Do.
        RsaComponents wrong = K();
        (wrong.*part).back() ^= 0x02;
        Bytes sig(K().n.size(), 0xA5);
        std::unique_ptr<AlgMultiPart> alg =
            MakeAlg(Mech(CKM_SHA256_RSA_PKCS), QX_MECH_FUNC_SIGN, RsaPrivateKey(wrong), &rv);
        ASSERT_EQ(CKR_OK, rv);
        uint32_t len = static_cast<uint32_t>(sig.size());
        EXPECT_EQ(CKR_GENERAL_ERROR, alg->Do(data.data(), static_cast<uint32_t>(data.size()), sig.data(), &len));
        // The buffer still holds 0xA5 throughout, so nothing of the faulty result is written out.
        EXPECT_EQ(Bytes(K().n.size(), 0xA5), sig);
    }
    RsaComponents evenPrime = K();
    // Flipping the low bit of an odd prime makes p even; this is refused already when the
    // operation is set up.
    evenPrime.p.back() ^= 0x01;
    MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_SIGN, RsaPrivateKey(evenPrime), &rv);
    EXPECT_EQ(CKR_GENERAL_ERROR, rv);
    // A missing component is the read's code.
    IObjPtr partial = Object(CKO_PRIVATE_KEY, CKK_RSA);
    partial->SetAttr<CKA_MODULUS>(K().n);
    MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_SIGN, partial, &rv);
    EXPECT_EQ(0x10003u, rv);
    // A modulus below 12 bytes is refused before any division by k - 11.
    MakeAlg(Mech(CKM_RSA_PKCS), QX_MECH_FUNC_ENCRYPT, RsaPublicKey(Hex("c5"), K().e), &rv);
    // A one-byte modulus must be refused by size before anything else.
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, rv);
    // The SHA-512 DigestInfo does not fit a 512-bit key.
    std::string out;
    // The oracle prints n, e, d, p and q as whitespace-separated hex, read back in that order.
    ASSERT_EQ(0, Oracle({"rsa-generate", "512"}, &out));
    std::istringstream in(out);
    std::string n, e, d, p, q;
    in >> n >> e >> d >> p >> q;
    const IObjPtr small = RsaPrivateKey(CompleteRsa(Hex(n), Hex(e), Hex(d), Hex(p), Hex(q)));
    // For k = 64, PKCS#1 leaves at most 53 bytes. The SHA-512 DigestInfo is 19 + 64 = 83 bytes and
    // does not fit; the SHA-256 one is 19 + 32 = 51 and does.
    Sign(Mech(CKM_SHA512_RSA_PKCS), small, data, &rv);
    EXPECT_EQ(CKR_GENERAL_ERROR, rv);
    Sign(Mech(CKM_SHA256_RSA_PKCS), small, data, &rv);
    EXPECT_EQ(CKR_OK, rv);
}

TEST_F(RsaKeyTest, HashSignFinalAnswersLengthQueriesWithoutFinishing)
{
    CK_RV rv;
    auto alg = MakeAlg(Mech(CKM_SHA1_RSA_PKCS), QX_MECH_FUNC_SIGN, Prv(), &rv);
    ASSERT_EQ(CKR_OK, rv);
    const Bytes data = Hex("0102030405");
    // The 5 bytes arrive in Updates of 2 and 3, and the result must equal a one-shot signature of
    // all 5.
    ASSERT_EQ(CKR_OK, alg->Update(data.data(), 2, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, alg->Update(data.data() + 2, 3, nullptr, nullptr));
    uint32_t len = 0;
    // A length query at Final returns k and keeps the digest state, so the later Final calls still
    // sign the same data.
    EXPECT_EQ(CKR_OK, alg->Final(nullptr, &len));
    EXPECT_EQ(K().n.size(), len);
    Bytes sig(len);
    len = static_cast<uint32_t>(sig.size() - 1);
    // A buffer one byte short gives the short-buffer code and does not finish the operation
    // either.
    EXPECT_EQ(0x10004u, alg->Final(sig.data(), &len));
    len = static_cast<uint32_t>(sig.size());
    ASSERT_EQ(CKR_OK, alg->Final(sig.data(), &len));
    EXPECT_EQ(sig, Sign(Mech(CKM_SHA1_RSA_PKCS), Prv(), data, &rv));
    EXPECT_EQ(CKR_OK, Verify(Mech(CKM_SHA1_RSA_PKCS), Pub(), data, sig));
    sig.pop_back();
    // Dropping the last byte leaves a signature one byte short of k, refused on length.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, Verify(Mech(CKM_SHA1_RSA_PKCS), Pub(), data, sig));
}

TEST_F(RsaKeyTest, OaepAndPssParameterRules)
{
    CK_RV rv;
    CK_RSA_PKCS_OAEP_PARAMS p = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // A parameter block one byte shorter than the structure is refused at Init.
    MakeAlg(Mech(CKM_RSA_PKCS_OAEP, &p, sizeof(p) - 1), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
    // A source value other than 0 or CKZ_DATA_SPECIFIED is refused.
    CK_RSA_PKCS_OAEP_PARAMS badSource = {CKM_SHA_1, CKG_MGF1_SHA1, 2, nullptr, 0};
    MakeAlg(Mech(CKM_RSA_PKCS_OAEP, &badSource, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
    // An MGF value the code does not accept is refused at Init.
    CK_RSA_PKCS_OAEP_PARAMS badMgf = {CKM_SHA_1, 6, CKZ_DATA_SPECIFIED, nullptr, 0};
    MakeAlg(Mech(CKM_RSA_PKCS_OAEP, &badMgf, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
    // Source 0 without a label is the empty label, as common clients send it: the same
    // ciphertext for the same seed; with a label it stays refused.
    CK_RSA_PKCS_OAEP_PARAMS sourceZero = {CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
    const Bytes seed(20, 0x3C);
    Bytes viaZero, viaSpecified;
    {
        // Each scope injects the same seed again, so both encryptions draw identical random bytes
        // and differ only in the source value.
        InjectRandom inject(seed);
        viaZero = Crypt(Mech(CKM_RSA_PKCS_OAEP, &sourceZero, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Hex("0102"), &rv);
        EXPECT_EQ(CKR_OK, rv);
    }
    {
        InjectRandom inject(seed);
        viaSpecified = Crypt(Mech(CKM_RSA_PKCS_OAEP, &p, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Hex("0102"), &rv);
    }
    EXPECT_EQ(viaSpecified, viaZero);
    uint8_t label[3] = {1, 2, 3};
    CK_RSA_PKCS_OAEP_PARAMS zeroWithLabel = {CKM_SHA_1, CKG_MGF1_SHA1, 0, label, sizeof(label)};
    MakeAlg(Mech(CKM_RSA_PKCS_OAEP, &zeroWithLabel, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
    // A null label pointer with a non-zero length is a parameter error, not a mechanism error.
    CK_RSA_PKCS_OAEP_PARAMS nullLabel = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 3};
    MakeAlg(Mech(CKM_RSA_PKCS_OAEP, &nullLabel, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, rv);
    // An unsupported digest passes Init and fails at Do.
    CK_RSA_PKCS_OAEP_PARAMS md5 = {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    Crypt(Mech(CKM_RSA_PKCS_OAEP, &md5, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Hex("01"), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
    // k = 128: SHA-1 takes at most 86 bytes, SHA-512 nothing.
    Crypt(Mech(CKM_RSA_PKCS_OAEP, &p, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Bytes(86, 1), &rv);
    // 128 - 2 * 20 - 2 = 86, so 86 bytes fit and 87 do not. With SHA-512, 128 - 2 * 64 - 2 is
    // below zero, so even one byte is refused.
    EXPECT_EQ(CKR_OK, rv);
    Crypt(Mech(CKM_RSA_PKCS_OAEP, &p, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Bytes(87, 1), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    CK_RSA_PKCS_OAEP_PARAMS sha512 = {CKM_SHA512, CKG_MGF1_SHA512, CKZ_DATA_SPECIFIED, nullptr, 0};
    Crypt(Mech(CKM_RSA_PKCS_OAEP, &sha512, sizeof(p)), QX_MECH_FUNC_ENCRYPT, Pub(), Bytes(1, 1), &rv);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, rv);
    // PSS of a given digest needs the digest's length; the hash leaves need their own pair.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    // A 19-byte digest, one short of SHA-1's 20, gives an argument error.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Verify(Mech(CKM_RSA_PKCS_PSS, &pss, sizeof(pss)), Pub(), Bytes(19, 1), Bytes(128, 1)));
    CK_RSA_PKCS_PSS_PARAMS mixed = {CKM_SHA256, CKG_MGF1_SHA1, 20};
    MakeAlg(Mech(CKM_SHA256_RSA_PKCS_PSS, &mixed, sizeof(mixed)), QX_MECH_FUNC_VERIFY, Pub(), &rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
}

TEST(RsaKeyGen, GeneratesExactSizesWithFixedExponentAndRefusesOutOfRange)
{
    // Runs one key-pair generation. bits 0 leaves CKA_MODULUS_BITS out, pubToken marks the public
    // template as a token object, and the template asks for exponent 3.
    auto pair = [](unsigned bits, bool pubToken, CK_RV* rv) {
        IObjPtr pub = Object(CKO_PUBLIC_KEY, CKK_RSA);
        IObjPtr prv = Object(CKO_PRIVATE_KEY, CKK_RSA);
        SetBool(pub, CKA_TOKEN, pubToken);
        if (bits != 0) pub->SetAttr<CKA_MODULUS_BITS>(bits);
        pub->SetAttr<CKA_PUBLIC_EXPONENT>(Bytes{3});
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        std::unique_ptr<Alg> made;
        *rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_GENERATE_KEY_PAIR, &made);
        auto* gen = dynamic_cast<AlgGenerateKeyPair*>(made.get());
        if (*rv == CKR_OK && gen != nullptr) *rv = gen->Init(&mech, pub, prv);
        if (*rv == CKR_OK) *rv = gen->Do(nullptr, 0, nullptr, nullptr);
        return std::make_pair(pub, prv);
    };
    CK_RV rv;
    // 1001 is not a multiple of 8, which checks that the modulus gets the exact bit length.
    for (unsigned bits : {1024u, 1001u}) {
        auto [pub, prv] = pair(bits, false, &rv);
        ASSERT_EQ(CKR_OK, rv) << bits;
        ByteVector n, e, p, q;
        pub->GetAttr<CKA_MODULUS>(n);
        pub->GetAttr<CKA_PUBLIC_EXPONENT>(e);
        prv->GetAttr<CKA_PRIME_1>(p);
        prv->GetAttr<CKA_PRIME_2>(q);
        // For 1001 bits: (1001 + 7) / 8 = 126 bytes, with a top byte of at least 1 << (1000 % 8) =
        // 1, so non-zero. For 1024 bits the top byte must be at least 0x80.
        EXPECT_EQ((bits + 7) / 8, n.size());
        // The template asked for 3, but the generated key must use 65537.
        EXPECT_EQ(Hex("010001"), e);
        EXPECT_GE(n[0], 1u << ((bits - 1) % 8));
        // Same-length big-endian vectors compare like numbers, so this checks p > q.
        EXPECT_TRUE(p.size() > q.size() || (p.size() == q.size() && p > q));
        // Sign with the generated key, verify with the independent library.
        const Bytes data = Hex("deadbeef");
        const Bytes sig = Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, prv, data, &rv);
        ASSERT_EQ(CKR_OK, rv);
        EXPECT_EQ(
            0, Oracle({"rsa-verify", ToHex(n), ToHex(e), "pkcs1", "sha256", "sha256", "0", ToHex(data), ToHex(sig)}));
    }
    // Sizes below and above the range fail with different codes; a token public template and a
    // missing size both give the template code.
    pair(100, false, &rv);
    EXPECT_EQ(CKR_GENERAL_ERROR, rv);
    pair(4097, false, &rv);
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, rv);
    pair(1024, true, &rv);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rv);
    pair(0, false, &rv);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rv);
}

// Interoperation with the independent implementations, both directions, on a fresh
// 2048-bit key made by python3-cryptography.
class RsaInterop : public ::testing::Test {
protected:
    // The oracle makes the suite's key once. Its hex fields are kept as printed so they go back to
    // the oracle unchanged.
    static void SetUpTestSuite()
    {
        std::string out;
        ASSERT_EQ(0, Oracle({"rsa-generate", "2048"}, &out));
        std::istringstream in(out);
        std::string n, e, d, p, q;
        in >> n >> e >> d >> p >> q;
        hex_ = new std::vector<std::string>{n, e, d, p, q};
        key_ = new RsaComponents(CompleteRsa(Hex(n), Hex(e), Hex(d), Hex(p), Hex(q)));
    }
    static void TearDownTestSuite()
    {
        delete key_;
        delete hex_;
    }
    // The key arguments are n and e, followed by d, p and q when priv is true.
    std::vector<std::string> Args(const std::string& cmd, bool priv) const
    {
        std::vector<std::string> a = {cmd, (*hex_)[0], (*hex_)[1]};
        if (priv) a.insert(a.end(), hex_->begin() + 2, hex_->end());
        return a;
    }
    IObjPtr Pub() const { return RsaPublicKey(key_->n, key_->e); }
    IObjPtr Prv() const { return RsaPrivateKey(*key_); }
    static RsaComponents* key_;
    static std::vector<std::string>* hex_;
};
RsaComponents* RsaInterop::key_ = nullptr;
std::vector<std::string>* RsaInterop::hex_ = nullptr;

TEST_F(RsaInterop, Pkcs1SignaturesBothWays)
{
    const Bytes data = Hex("48656c6c6f2c20776f726c64");
    const struct {
        CK_MECHANISM_TYPE mech;
        const char* hash;
    } table[] = {{CKM_SHA1_RSA_PKCS, "sha1"},     {CKM_SHA224_RSA_PKCS, "sha224"}, {CKM_SHA256_RSA_PKCS, "sha256"},
                 {CKM_SHA384_RSA_PKCS, "sha384"}, {CKM_SHA512_RSA_PKCS, "sha512"}, {CKM_MD5_RSA_PKCS, "md5"}};
    for (const auto& t : table) {
        CK_RV rv;
        const Bytes ours = Sign({t.mech, nullptr, 0}, Prv(), data, &rv);
        ASSERT_EQ(CKR_OK, rv) << t.hash;
        auto a = Args("rsa-verify", false);
        // After the key come the scheme, the hash, the MGF hash, a salt-length or label field, and
        // the hex inputs, in the order used throughout this suite.
        a.insert(a.end(), {"pkcs1", t.hash, t.hash, "0", ToHex(data), ToHex(ours)});
        EXPECT_EQ(0, Oracle(a)) << t.hash;
        std::string theirs;
        a = Args("rsa-sign", true);
        a.insert(a.end(), {"pkcs1", t.hash, t.hash, "0", ToHex(data)});
        ASSERT_EQ(0, Oracle(a, &theirs));
        EXPECT_EQ(ToHex(ours), theirs) << t.hash;  // PKCS#1 v1.5 is deterministic
        EXPECT_EQ(CKR_OK, Verify({t.mech, nullptr, 0}, Pub(), data, Hex(theirs)));
    }
    // The openssl command line verifies ours too.
    const std::string dir = TempDir();
    // openssl gets the public key as PEM from the oracle; 2>&1 puts its messages into out for the
    // failure text.
    CK_RV rv;
    const Bytes sig = Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, Prv(), data, &rv);
    WriteFile(dir + "/msg", data);
    WriteFile(dir + "/sig", sig);
    auto a = Args("rsa-pem", false);
    std::string pem;
    ASSERT_EQ(0, Oracle(a, &pem));
    WriteFile(dir + "/pub.pem", Bytes(pem.begin(), pem.end()));
    std::string out;
    EXPECT_EQ(
        0,
        Shell("openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig " + dir + "/msg 2>&1", &out))
        << out;
}

TEST_F(RsaInterop, OaepWithEveryDigestAndMgfPairDecryptsWithPython)
{
    const char* names[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
    const CK_MECHANISM_TYPE mechs[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};
    const CK_RSA_PKCS_MGF_TYPE mgfs[] = {CKG_MGF1_SHA1, CKG_MGF1_SHA224, CKG_MGF1_SHA256, CKG_MGF1_SHA384,
                                         CKG_MGF1_SHA512};
    const Bytes data = Hex("00112233445566778899");
    Bytes label = Hex("6c6162656c");
    for (int h = 0; h < 5; ++h) {
        // m takes 0 and 2, pairing each digest with MGF1 over SHA-1 and over SHA-256, for ten
        // combinations.
        for (int m : {0, 2}) {
            CK_RSA_PKCS_OAEP_PARAMS p = {mechs[h], mgfs[m], CKZ_DATA_SPECIFIED, label.data(), label.size()};
            CK_RV rv;
            const Bytes ct = Crypt({CKM_RSA_PKCS_OAEP, &p, sizeof(p)}, QX_MECH_FUNC_ENCRYPT, Pub(), data, &rv);
            ASSERT_EQ(CKR_OK, rv);
            std::string plain;
            auto a = Args("rsa-decrypt", true);
            a.insert(a.end(), {"oaep", names[h], names[m], ToHex(label), ToHex(ct)});
            EXPECT_EQ(0, Oracle(a, &plain)) << names[h] << "/" << names[m];
            EXPECT_EQ(ToHex(data), plain);
        }
    }
}

TEST_F(RsaInterop, Pkcs1EncryptionBothWays)
{
    const Bytes data = Hex("0123456789abcdef0123456789abcdef01234567");
    CK_RV rv;
    const Bytes ct = Crypt({CKM_RSA_PKCS, nullptr, 0}, QX_MECH_FUNC_ENCRYPT, Pub(), data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    std::string plain;
    auto a = Args("rsa-decrypt", true);
    // The hash, MGF and empty label fields only keep the argument positions filled for the PKCS#1
    // v1.5 scheme.
    a.insert(a.end(), {"pkcs1", "sha1", "sha1", "", ToHex(ct)});
    EXPECT_EQ(0, Oracle(a, &plain));
    EXPECT_EQ(ToHex(data), plain);
    std::string theirs;
    a = Args("rsa-encrypt", false);
    a.insert(a.end(), {"pkcs1", "sha1", "sha1", "", ToHex(data)});
    ASSERT_EQ(0, Oracle(a, &theirs));
    // The oracle's ciphertext is compared through decryption, by the data it yields.
    EXPECT_EQ(data, Crypt({CKM_RSA_PKCS, nullptr, 0}, QX_MECH_FUNC_DECRYPT, Prv(), Hex(theirs), &rv));
}

TEST_F(RsaInterop, PythonPssSignaturesVerify)
{
    const Bytes data = Hex("5061727420342e313434");
    const struct {
        CK_MECHANISM_TYPE mech;
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        const char* name;
    } table[] = {{CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, "sha1"},
                 {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, "sha256"},
                 {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, "sha384"},
                 {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, "sha512"},
                 {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224, "sha224"}};
    for (const auto& t : table) {
        std::string sig;
        auto a = Args("rsa-sign", true);
        // Python signs with a 32-byte salt; sLen 32 and 0 must both accept it, and 20 must refuse
        // it.
        a.insert(a.end(), {"pss", t.name, t.name, "32", ToHex(data)});
        ASSERT_EQ(0, Oracle(a, &sig));
        for (CK_ULONG sLen : {32ul, 0ul}) {
            CK_RSA_PKCS_PSS_PARAMS p = {t.hash, t.mgf, sLen};
            EXPECT_EQ(CKR_OK, Verify({t.mech, &p, sizeof(p)}, Pub(), data, Hex(sig))) << t.name << " " << sLen;
        }
        CK_RSA_PKCS_PSS_PARAMS p20 = {t.hash, t.mgf, 20};
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify({t.mech, &p20, sizeof(p20)}, Pub(), data, Hex(sig))) << t.name;
    }
    // PSS of a given digest honours an mgf that differs from the digest.
    std::string sig;
    // The mask uses MGF1 over SHA-1 while the message hash is SHA-256. The digest-given mechanism
    // gets the SHA-256 digest with sLen 0.
    auto a = Args("rsa-sign", true);
    a.insert(a.end(), {"pss", "sha256", "sha1", "32", ToHex(data)});
    ASSERT_EQ(0, Oracle(a, &sig));
    Bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    CK_RSA_PKCS_PSS_PARAMS p = {CKM_SHA256, CKG_MGF1_SHA1, 0};
    EXPECT_EQ(CKR_OK, Verify({CKM_RSA_PKCS_PSS, &p, sizeof(p)}, Pub(), digest, Hex(sig)));
}

TEST_F(RsaInterop, X931SignaturesBothWaysWithTheOpensslCommandLine)
{
    const std::string dir = TempDir();
    std::string pem;
    // The private key PEM lets openssl sign and verify with the suite's own key.
    ASSERT_EQ(0, Oracle(Args("rsa-pem", true), &pem));
    WriteFile(dir + "/key.pem", Bytes(pem.begin(), pem.end()));
    // Changing the first byte gives six different digests and so six separate signatures in each
    // direction.
    for (int i = 0; i < 6; ++i) {
        const Bytes msg = {static_cast<uint8_t>(i), 0x42, 0x43};
        Bytes digest(20);
        SHA1(msg.data(), msg.size(), digest.data());
        WriteFile(dir + "/dgst", digest);
        // openssl takes the SHA-1 digest itself as input with x931 padding, matching the
        // hash-and-sign mechanism that hashes msg.
        const std::string opts = " -pkeyopt digest:sha1 -pkeyopt rsa_padding_mode:x931 -in " + dir + "/dgst";
        ASSERT_EQ(0,
                  Shell("openssl pkeyutl -sign -inkey " + dir + "/key.pem" + opts + " -out " + dir + "/theirs 2>&1"));
        EXPECT_EQ(CKR_OK, Verify({CKM_SHA1_RSA_X9_31, nullptr, 0}, Pub(), msg, ReadFile(dir + "/theirs"))) << i;
        CK_RV rv;
        WriteFile(dir + "/ours", Sign({CKM_SHA1_RSA_X9_31, nullptr, 0}, Prv(), msg, &rv));
        ASSERT_EQ(CKR_OK, rv);
        std::string out;
        EXPECT_EQ(0,
                  Shell("openssl pkeyutl -verify -inkey " + dir + "/key.pem" + opts + " -sigfile " + dir + "/ours 2>&1",
                        &out))
            << out;
    }
}

}  // namespace
}  // namespace qx
