// EME-OAEP decoding and EMSA-PSS encoding: known answers from the RSA Laboratories vectors
// and python3-cryptography, blocks opened and closed with OpenSSL's own big numbers, and a
// table of malformed OAEP blocks that must all fail alike.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <sstream>

#include "common/algs/pk/rsa_padding.h"
#include "platform/qx_result.h"
#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using pktest::Bytes;
using pktest::Hex;
using pktest::Oracle;
using pktest::Pad;
using pktest::ToHex;

// base^exp mod n as |n| bytes, by OpenSSL.
Bytes ModExp(const Bytes& base, const Bytes& exp, const Bytes& n)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
    BIGNUM* m = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_mod_exp(r, b, e, m, ctx);
    Bytes out(n.size());
    BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
    BN_free(b);
    BN_free(e);
    BN_free(m);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

const EVP_MD* Md(const std::string& name) { return EVP_get_digestbyname(name.c_str()); }

Bytes Digest(const std::string& name, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, Md(name), nullptr);
    out.resize(len);
    return out;
}

// MGF1 by its counter construction over OpenSSL digests.
Bytes Mgf1(const std::string& name, const Bytes& seed, size_t len)
{
    Bytes out;
    for (uint32_t c = 0; out.size() < len; ++c) {
        Bytes block = seed;
        for (int s = 24; s >= 0; s -= 8) block.push_back(static_cast<uint8_t>(c >> s));
        const Bytes h = Digest(name, block);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

CK_MECHANISM_TYPE HashMech(const std::string& name)
{
    if (name == "sha1") return CKM_SHA_1;
    if (name == "sha224") return CKM_SHA224;
    if (name == "sha256") return CKM_SHA256;
    if (name == "sha384") return CKM_SHA384;
    return CKM_SHA512;
}

struct OracleKey {
    Bytes n, e, d;
    std::string p, q;
};

OracleKey Generate(int bits)
{
    std::string out;
    EXPECT_EQ(0, Oracle({"rsa-generate", std::to_string(bits)}, &out));
    std::istringstream in(out);
    std::string n, e, d, p, q;
    in >> n >> e >> d >> p >> q;
    const size_t k = static_cast<size_t>(bits + 7) / 8;
    return {Pad(Hex(n), k), Hex(e), Hex(d), p, q};
}

// The salt the PSS encoder draws is injected; EM must equal sig^e mod n of the vector.
TEST(PssEncode, MatchesTheRsaLaboratoriesVectorsIncludingTheExtraLeadingByte)
{
    int count = 0;
    pktest::ForEachVector("pss_vect.txt", "sig", [&](const std::map<std::string, std::string>& v) {
        const Bytes n = Hex(v.at("n"));
        const Bytes modulus = n[0] == 0 ? Bytes(n.begin() + 1, n.end()) : n;
        const size_t k = modulus.size();
        size_t bits = 8 * k;
        for (uint8_t top = modulus[0]; (top & 0x80) == 0; top <<= 1) --bits;
        const Bytes mHash = Digest("sha1", Hex(v.at("msg")));
        pktest::InjectRandom salt(Hex(v.at("salt")));
        Bytes em(k, 0x5A);
        ASSERT_EQ(CKR_OK, PssEncode(bits, mHash.data(), CKM_SHA_1, CKM_SHA_1, em.data(), k, 20)) << v.at("section");
        EXPECT_EQ(ToHex(ModExp(Hex(v.at("sig")), Hex(v.at("e")), modulus)), ToHex(em)) << v.at("section");
        ++count;
    });
    EXPECT_GE(count, 12);  // examples 1 (1024 bits) and 2 (1025 bits: emLen = k - 1)
}

// Signatures made from our encoding verify with python3-cryptography, for the salt choices
// the card classes pass and an MGF1 digest other than the hash.
TEST(PssEncode, SignaturesVerifyIndependentlyForEverySaltChoiceAndMgfDigest)
{
    const OracleKey key = Generate(1024);
    const Bytes data = Hex("0102030405060708090a");
    struct Case {
        std::string hash, mgf;
        long sLen;
        std::string saltArg;
    } cases[] = {{"sha256", "sha256", -1, "32"},
                 {"sha256", "sha1", -2, std::to_string(128 - 32 - 2)},
                 {"sha1", "sha1", 0, "0"},
                 {"sha512", "sha256", 10, "10"}};
    for (const Case& c : cases) {
        Bytes em(128);
        ASSERT_EQ(CKR_OK, PssEncode(1024, Digest(c.hash, data).data(), HashMech(c.hash), HashMech(c.mgf), em.data(),
                                    em.size(), c.sLen))
            << c.hash << " " << c.sLen;
        const Bytes sig = ModExp(em, key.d, key.n);
        EXPECT_EQ(0, Oracle({"rsa-verify", ToHex(key.n), ToHex(key.e), "pss", c.hash, c.mgf, c.saltArg, ToHex(data),
                             ToHex(sig)}))
            << c.hash << " " << c.mgf << " " << c.sLen;
    }
    // No room for a stated salt, a salt length below -2, an unknown digest.
    Bytes em(64);
    const Bytes hash(64, 1);
    EXPECT_EQ(CKR_DATA_INVALID, PssEncode(512, hash.data(), CKM_SHA512, CKM_SHA_1, em.data(), 64, -1));
    EXPECT_EQ(CKR_DATA_INVALID, PssEncode(512, hash.data(), CKM_SHA_1, CKM_SHA_1, em.data(), 64, 43));
    EXPECT_EQ(CKR_DATA_INVALID, PssEncode(512, hash.data(), CKM_SHA_1, CKM_SHA_1, em.data(), 64, -3));
    EXPECT_EQ(CKR_MECHANISM_INVALID, PssEncode(512, hash.data(), CKM_MD5, CKM_SHA_1, em.data(), 64, 0));
}

// Ciphertexts of python3-cryptography, opened to their k-byte block by OpenSSL, decode to
// the message; the labels and digest pairs the card class accepts.
TEST(OaepDecode, DecodesIndependentCiphertextsWithLabelsAndSeparateMgfDigest)
{
    const OracleKey key = Generate(1024);
    struct Case {
        std::string hash, mgf, label, msg;
    } cases[] = {{"sha1", "sha1", "", "48656c6c6f"},
                 {"sha256", "sha256", "6c6162656c", "00010203"},
                 {"sha256", "sha1", "", ""},
                 {"sha384", "sha384", "aa", std::string(2 * (128 - 2 * 48 - 2), 'e')}};  // the longest message
    for (const Case& c : cases) {
        std::string ct;
        ASSERT_EQ(0, Oracle({"rsa-encrypt", ToHex(key.n), ToHex(key.e), "oaep", c.hash, c.mgf, c.label, c.msg}, &ct));
        const Bytes block = ModExp(Hex(ct), key.d, key.n);
        const Bytes label = Hex(c.label);
        Bytes out(128, 0x5A);
        size_t len = out.size();
        ASSERT_EQ(CKR_OK, OaepDecode(HashMech(c.hash), HashMech(c.mgf), out.data(), &len, block.data(), block.size(),
                                     label.data(), label.size()))
            << c.hash << " " << c.mgf;
        out.resize(len);
        EXPECT_EQ(c.msg, ToHex(out)) << c.hash << " " << c.mgf;
    }
}

// k-byte block 00 || maskedSeed || maskedDB around a chosen DB, SHA-1 throughout.
Bytes OaepBlock(const Bytes& db, const Bytes& seed, uint8_t first = 0x00)
{
    const Bytes dbMask = Mgf1("sha1", seed, db.size());
    Bytes maskedDb(db.size());
    for (size_t i = 0; i < db.size(); ++i) maskedDb[i] = db[i] ^ dbMask[i];
    const Bytes seedMask = Mgf1("sha1", maskedDb, seed.size());
    Bytes block = {first};
    for (size_t i = 0; i < seed.size(); ++i) block.push_back(seed[i] ^ seedMask[i]);
    block.insert(block.end(), maskedDb.begin(), maskedDb.end());
    return block;
}

// Every malformed block gives CKR_ENCRYPTED_DATA_INVALID, writes nothing and leaves the
// capacity alone; a masked seed starting with zero bytes decodes as any other.
TEST(OaepDecode, RefusesEveryMalformedBlockWithOneCodeAndNothingWritten)
{
    const size_t k = 64, dbLen = k - 1 - 20;
    const Bytes lHash = Digest("sha1", {});
    auto Db = [&](const Bytes& afterHash) {
        Bytes db = lHash;
        db.insert(db.end(), dbLen - 20 - afterHash.size(), 0x00);
        db.insert(db.end(), afterHash.begin(), afterHash.end());
        return db;
    };
    const Bytes seed(20, 0x33);
    const struct {
        const char* name;
        Bytes block;
    } bad[] = {
        {"first byte not zero", OaepBlock(Db({0x01, 0xAA}), seed, 0x01)},
        {"no separator", OaepBlock(Db({}), seed)},
        {"02 before the separator", OaepBlock(Db({0x02, 0x01, 0xAA}), seed)},
        {"wrong label hash",
         [&] {
             Bytes db = Db({0x01, 0xAA});
             db[5] ^= 0x80;
             return OaepBlock(db, seed);
         }()},
    };
    for (const auto& t : bad) {
        Bytes out(k, 0x5A);
        size_t len = out.size();
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
                  OaepDecode(CKM_SHA_1, CKM_SHA_1, out.data(), &len, t.block.data(), k, nullptr, 0))
            << t.name;
        EXPECT_EQ(k, len) << t.name;
        EXPECT_EQ(Bytes(k, 0x5A), out) << t.name;
    }

    // A valid block whose masked seed begins with two zero bytes (search over seeds).
    const Bytes msg = {0xAA, 0xBB};
    Bytes block;
    for (int s = 0; s < 100000; ++s) {
        Bytes trySeed(20, 0);
        for (int b = 0; b < 4; ++b) trySeed[b] = static_cast<uint8_t>(s >> (8 * b));
        block = OaepBlock(Db({0x01, 0xAA, 0xBB}), trySeed);
        if (block[1] == 0 && block[2] == 0) break;
    }
    ASSERT_EQ(0, block[1]);
    ASSERT_EQ(0, block[2]);
    Bytes out(k);
    size_t len = 1;  // capacity checked only after a valid decode
    EXPECT_EQ(QXR_BUFFER_TOO_SMALL, OaepDecode(CKM_SHA_1, CKM_SHA_1, out.data(), &len, block.data(), k, nullptr, 0));
    len = out.size();
    ASSERT_EQ(CKR_OK, OaepDecode(CKM_SHA_1, CKM_SHA_1, out.data(), &len, block.data(), k, nullptr, 0));
    EXPECT_EQ(msg, Bytes(out.begin(), out.begin() + static_cast<long>(len)));
    // The same block with a label it was not made for.
    const Bytes label = {0x01};
    len = out.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
              OaepDecode(CKM_SHA_1, CKM_SHA_1, out.data(), &len, block.data(), k, label.data(), label.size()));
}

}  // namespace
}  // namespace qx
