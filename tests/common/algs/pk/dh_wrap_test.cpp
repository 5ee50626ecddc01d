// Diffie-Hellman key pairs and derivation (RFC 5114 data, two parties, the key-length
// table, a base key without a private value) and RSA key wrapping and unwrapping
// (round trips with python3-cryptography, attribute and template rules, raw-RSA lengths).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <sstream>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/attr_template.h"
#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using namespace pktest;

// Builds a DH private key usable as a derivation base. Prime and base are always set; CKA_VALUE is
// set only when x is non-null. So nullptr gives a key with no private value at all, while a
// pointer to an empty Bytes gives one whose value is empty, and KeyLengthTableAndRefusals expects
// different codes for the two.
IObjPtr DhPrivate(const Bytes& p, const Bytes& g, const Bytes* x)
{
    IObjPtr key = Object(CKO_PRIVATE_KEY, CKK_DH);
    key->SetAttr<CKA_PRIME>(p);
    key->SetAttr<CKA_BASE>(g);
    if (x != nullptr) key->SetAttr<CKA_VALUE>(*x);
    SetBool(key, CKA_DERIVE, true);
    return key;
}

// The template for the derived secret. A valueLen of 0 leaves CKA_VALUE_LEN unset, which is how
// the tables reach each key type's default length.
IObjPtr SecretTemplate(CK_KEY_TYPE type, unsigned valueLen)
{
    IObjPtr key = Object(CKO_SECRET_KEY, type);
    if (valueLen != 0) key->SetAttr<CKA_VALUE_LEN>(valueLen);
    return key;
}

// Runs one CKM_DH_PKCS_DERIVE through the software factory. The peer's public value is the
// mechanism parameter, Init binds the base key and the template, and Do writes the derived value
// into newKey's attributes. The code of the first failing step is returned unchanged.
CK_RV Derive(const IObjPtr& base, const IObjPtr& newKey, const Bytes& peer)
{
    // The mechanism only points into peer, so peer must stay alive until Do returns. The
    // const_cast only fits the non-const parameter field of CK_MECHANISM.
    CK_MECHANISM mech = {CKM_DH_PKCS_DERIVE, const_cast<uint8_t*>(peer.data()), peer.size()};
    std::unique_ptr<Alg> made;
    CK_RV rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_DERIVE, &made);
    if (rv != CKR_OK) return rv;
    auto* alg = dynamic_cast<AlgDerive*>(made.get());
    rv = alg->Init(&mech, base, newKey);
    return rv == CKR_OK ? alg->Do(nullptr, 0, nullptr, nullptr) : rv;
}

// The same create, Init, Do sequence for key-pair generation; the generated values are read back
// from pub and prv afterwards.
CK_RV GeneratePair(const IObjPtr& pub, const IObjPtr& prv)
{
    CK_MECHANISM mech = {CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    std::unique_ptr<Alg> made;
    CK_RV rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_GENERATE_KEY_PAIR, &made);
    if (rv != CKR_OK) return rv;
    auto* alg = dynamic_cast<AlgGenerateKeyPair*>(made.get());
    rv = alg->Init(&mech, pub, prv);
    return rv == CKR_OK ? alg->Do(nullptr, 0, nullptr, nullptr) : rv;
}

// Copies a key's CKA_VALUE out as Bytes, so derived and generated values can be compared directly.
Bytes Value(const IObjPtr& key)
{
    ByteVector v;
    key->GetAttr<CKA_VALUE>(v);
    return v;
}

// Takes the last n bytes of b, so n must not exceed b.size(). Example: for a 128-byte Z and n 16,
// it returns Z's bytes 112 to 127.
Bytes Tail(const Bytes& b, size_t n) { return Bytes(b.end() - static_cast<long>(n), b.end()); }

TEST(DhVectors, DerivedKeysAreTheTailOfTheRfc5114SharedSecret)
{
    int count = 0;
    // Each vector carrying Z is one group. Both parties derive from their own static private value
    // and the other side's static public value, so the two results must match each other as well
    // as Z.
    ForEachVector("rfc5114.txt", "Z", [&](const std::map<std::string, std::string>& v) {
        const Bytes p = Hex(v.at("P")), g = Hex(v.at("G")), z = Hex(v.at("Z"));
        const Bytes xIut = Hex(v.at("XstatIUT")), xCavs = Hex(v.at("XstatCAVS"));
        // Z has no leading zero byte in these groups: a 128-byte RC4 key of the 1024-bit
        // group is the whole of Z.
        const struct {
            CK_KEY_TYPE type;
            unsigned len;
            size_t expect;
        } table[] = {{CKK_AES, 32, 32}, {CKK_DES3, 0, 24}, {CKK_AES, 0, 16}, {CKK_RC4, 128, 128}, {CKK_DES, 0, 8}};
        for (const auto& t : table) {
            // Each side gets its own template, so the comparison below checks two independently
            // derived objects, not one object against itself.
            IObjPtr a = SecretTemplate(t.type, t.len), b = SecretTemplate(t.type, t.len);
            ASSERT_EQ(CKR_OK, Derive(DhPrivate(p, g, &xIut), a, Hex(v.at("YstatCAVS")))) << v.at("section");
            ASSERT_EQ(CKR_OK, Derive(DhPrivate(p, g, &xCavs), b, Hex(v.at("YstatIUT"))));
            // The derived key is the low-order end of Z. Example: the {CKK_AES, 32, 32} row takes
            // Z's final 32 bytes.
            EXPECT_EQ(Tail(z, t.expect), Value(a)) << v.at("section") << " " << t.expect;
            EXPECT_EQ(Value(a), Value(b));
        }
        ++count;
    });
    EXPECT_EQ(3, count);
}

class DhGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the first vector's P and G are kept; the empty check stops later sections from
        // overwriting them.
        ForEachVector("rfc5114.txt", "G", [&](const std::map<std::string, std::string>& v) {
            if (p_.empty()) {
                p_ = Hex(v.at("P"));
                g_ = Hex(v.at("G"));
            }
        });
    }
    // The public template carries the group. The private one either asks for a 160-bit private
    // value or carries CKA_VALUE_BITS with no content. An empty attribute is not the same as a
    // missing one: noBits in KeyLengthTableAndRefusals is refused.
    std::pair<IObjPtr, IObjPtr> Pair(bool valueBits160)
    {
        IObjPtr pub = Object(CKO_PUBLIC_KEY, CKK_DH);
        pub->SetAttr<CKA_PRIME>(p_);
        pub->SetAttr<CKA_BASE>(g_);
        IObjPtr prv = Object(CKO_PRIVATE_KEY, CKK_DH);
        if (valueBits160)
            prv->SetAttr<CKA_VALUE_BITS>(160u);
        else
            prv->SetAttr(CKA_VALUE_BITS, nullptr, 0);
        SetBool(prv, CKA_DERIVE, true);
        return {pub, prv};
    }
    Bytes p_, g_;
};

TEST_F(DhGroup, TwoPartiesAgreeAndPythonComputesTheSameSecret)
{
    auto [pubA, prvA] = Pair(true);
    auto [pubB, prvB] = Pair(false);
    ASSERT_EQ(CKR_OK, GeneratePair(pubA, prvA));
    ASSERT_EQ(CKR_OK, GeneratePair(pubB, prvB));
    EXPECT_LE(Value(prvA).size(), 20u);   // CKA_VALUE_BITS 160
    EXPECT_GT(Value(prvB).size(), 100u);  // empty CKA_VALUE_BITS: the prime's length
    ByteVector prime;
    prvA->GetAttr<CKA_PRIME>(prime);
    EXPECT_EQ(p_, prime);
    // The generated public value is expected to be stored without a leading zero byte.
    EXPECT_NE(0, Value(pubA)[0]);
    IObjPtr a = SecretTemplate(CKK_RC4, 128), b = SecretTemplate(CKK_RC4, 128);
    ASSERT_EQ(CKR_OK, Derive(prvA, a, Value(pubB)));
    ASSERT_EQ(CKR_OK, Derive(prvB, b, Value(pubA)));
    EXPECT_EQ(Value(a), Value(b));
    std::string z;
    // Python computes the agreement independently from A's private value and B's public value, and
    // prints the shared secret in hex.
    ASSERT_EQ(0, Oracle({"dh-agree", ToHex(p_), ToHex(g_), ToHex(Value(prvA)), ToHex(Value(pubB))}, &z));
    // Python's secret is brought to 128 bytes before the tail is taken, so a secret with leading
    // zero bytes still lines up with the 128-byte RC4 key.
    EXPECT_EQ(Tail(Pad(Hex(z), 128), 128), Value(a));
}

TEST_F(DhGroup, KeyLengthTableAndRefusals)
{
    // A fixed 20-byte private value, far shorter than the prime.
    const Bytes x = Hex("0123456789abcdef0123456789abcdef01234567");
    // The peer's value: G^y mod P computed by the independent library.
    BN_CTX* ctx = BN_CTX_new();
    // Computes peer = G^0x1234567 mod P with OpenSSL BIGNUM. BN_bn2bin writes the minimal
    // big-endian form, BN_num_bytes long, into peer's own storage.
    BIGNUM *P = BN_bin2bn(p_.data(), static_cast<int>(p_.size()), nullptr),
           *G = BN_bin2bn(g_.data(), static_cast<int>(g_.size()), nullptr);
    BIGNUM* y = BN_new();
    BN_set_word(y, 0x1234567);
    BIGNUM* peerBn = BN_new();
    BN_mod_exp(peerBn, G, y, P, ctx);
    Bytes peer(static_cast<size_t>(BN_num_bytes(peerBn)));
    BN_bn2bin(peerBn, peer.data());
    // The BIGNUMs and the context are freed here; peer already holds its own copy of the bytes.
    BN_free(P);
    BN_free(G);
    BN_free(y);
    BN_free(peerBn);
    BN_CTX_free(ctx);

    // Each row gives a key type, a requested length (0 means unset), the expected code and, on
    // success, the derived size. DES3 accepts only its default 24 bytes. AES takes 24 but refuses
    // 20. RC2 refuses 4 but defaults to 5. A generic secret is refused even with a length.
    const struct {
        const char* name;
        CK_KEY_TYPE type;
        unsigned len;
        CK_RV rv;
        size_t size;
    } table[] = {
        {"DES3 without length", CKK_DES3, 0, CKR_OK, 24},
        {"DES3 of 16", CKK_DES3, 16, CKR_KEY_SIZE_RANGE, 0},
        {"AES of 24", CKK_AES, 24, CKR_OK, 24},
        {"AES of 20", CKK_AES, 20, CKR_KEY_SIZE_RANGE, 0},
        {"RC2 of 4", CKK_RC2, 4, CKR_KEY_SIZE_RANGE, 0},
        {"RC2 without length", CKK_RC2, 0, CKR_OK, 5},
        {"generic secret", CKK_GENERIC_SECRET, 16, CKR_GENERAL_ERROR, 0},
    };
    for (const auto& t : table) {
        IObjPtr key = SecretTemplate(t.type, t.len);
        EXPECT_EQ(t.rv, Derive(DhPrivate(p_, g_, &x), key, peer)) << t.name;
        // The size is compared only for rows expected to succeed; refused rows write no value to
        // check.
        if (t.rv == CKR_OK) {
            EXPECT_EQ(t.size, Value(key).size()) << t.name;
        }
    }
    // No private value: the read's code, never a value invented on the spot.
    EXPECT_EQ(0x10003u, Derive(DhPrivate(p_, g_, nullptr), SecretTemplate(CKK_AES, 16), peer));
    const Bytes empty;
    // A present but empty private value gives CKR_GENERAL_ERROR, a different code from the absent
    // value just above.
    EXPECT_EQ(CKR_GENERAL_ERROR, Derive(DhPrivate(p_, g_, &empty), SecretTemplate(CKK_AES, 16), peer));
    // A peer value longer than the prime, or of 1, is refused.
    EXPECT_NE(CKR_OK, Derive(DhPrivate(p_, g_, &x), SecretTemplate(CKK_AES, 16), Bytes(p_.size() + 1, 1)));
    EXPECT_NE(CKR_OK, Derive(DhPrivate(p_, g_, &x), SecretTemplate(CKK_AES, 16), Hex("01")));
    // Sensitivity is carried over from the base key.
    IObjPtr base = DhPrivate(p_, g_, &x);
    SetBool(base, CKA_ALWAYS_SENSITIVE, true);
    SetBool(base, CKA_NEVER_EXTRACTABLE, true);
    IObjPtr key = SecretTemplate(CKK_AES, 16);
    SetBool(key, CKA_SENSITIVE, false);
    SetBool(key, CKA_EXTRACTABLE, true);
    ASSERT_EQ(CKR_OK, Derive(base, key, peer));
    // flag is reset to 1 before each of the first two reads, so a 0 there can only come from the
    // attribute.
    unsigned char flag = 1;
    key->GetAttr<CKA_ALWAYS_SENSITIVE>(flag);
    EXPECT_EQ(0, flag);
    flag = 1;
    key->GetAttr<CKA_NEVER_EXTRACTABLE>(flag);
    EXPECT_EQ(0, flag);
    key->GetAttr<CKA_LOCAL>(flag);
    EXPECT_EQ(0, flag);
    // Key pair refusals.
    auto [pub, prv] = Pair(false);
    // A public template with an empty prime is refused as inconsistent before any generation.
    pub->SetAttr<CKA_PRIME>(Bytes());
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, GeneratePair(pub, prv));
    // Passing the private template as both objects is refused as bad arguments.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, GeneratePair(prv, prv));
    auto [pub2, prv2] = Pair(false);
    // noBits has no CKA_VALUE_BITS at all, unlike Pair(false), which sets it empty; the two are
    // expected to end differently.
    IObjPtr noBits = Object(CKO_PRIVATE_KEY, CKK_DH);
    EXPECT_EQ(CKR_GENERAL_ERROR, GeneratePair(pub2, noBits));
}

// A 2048-bit RSA key made by python, for wrapping.
class WrapTest : public ::testing::Test {
protected:
    // Runs once per suite. Python generates a 2048-bit key and prints five hex fields, which are
    // read whitespace-separated into hex_; CompleteRsa turns them into key_. The suite owns both
    // heap objects, and TearDownTestSuite deletes them.
    static void SetUpTestSuite()
    {
        std::string out;
        ASSERT_EQ(0, Oracle({"rsa-generate", "2048"}, &out));
        std::istringstream in(out);
        hex_ = new std::vector<std::string>(5);
        for (std::string& h : *hex_) in >> h;
        key_ = new RsaComponents(
            CompleteRsa(Hex((*hex_)[0]), Hex((*hex_)[1]), Hex((*hex_)[2]), Hex((*hex_)[3]), Hex((*hex_)[4])));
    }
    static void TearDownTestSuite()
    {
        delete key_;
        delete hex_;
    }
    // The public half of the suite key with CKA_WRAP set, as each wrapping call needs.
    IObjPtr WrappingKey() const
    {
        IObjPtr k = RsaPublicKey(key_->n, key_->e);
        SetBool(k, CKA_WRAP, true);
        return k;
    }
    // The private half, built with RsaPrivateKey's two true flags and CKA_UNWRAP. UnwrapRefusals
    // shows that a copy built without those flags is refused as an unwrapping key.
    IObjPtr UnwrappingKey() const
    {
        IObjPtr k = RsaPrivateKey(*key_, true, true);
        SetBool(k, CKA_UNWRAP, true);
        return k;
    }
    // An extractable DES3 secret holding the given bytes, the key that gets wrapped.
    static IObjPtr SecretKey(const Bytes& value)
    {
        IObjPtr k = Object(CKO_SECRET_KEY, CKK_DES3);
        k->SetAttr<CKA_VALUE>(value);
        SetBool(k, CKA_EXTRACTABLE, true);
        return k;
    }
    // Wraps key under wrapping. It builds an encryption cipher on the wrapping key, creates the
    // wrap algorithm, and hands it the cipher in Init; Do takes no input. With out null only *len
    // is filled, which is the length query used by most rows.
    CK_RV Wrap(CK_MECHANISM_TYPE type, const IObjPtr& wrapping, const IObjPtr& key, Bytes* out, uint32_t* len)
    {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_RV rv;
        // The cipher is kept in cipher_ so the raw pointer given to Init stays valid through Do;
        // the next Wrap or Unwrap replaces and destroys it.
        cipher_ = MakeAlg(mech, QX_MECH_FUNC_ENCRYPT, wrapping, &rv);
        if (rv != CKR_OK) return rv;
        std::unique_ptr<Alg> made;
        rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_WRAP, &made);
        if (rv != CKR_OK) return rv;
        auto* wrap = dynamic_cast<AlgWrap*>(made.get());
        rv = wrap->Init(&mech, wrapping, key, cipher_.get());
        if (rv != CKR_OK) return rv;
        return wrap->Do(nullptr, 0, out ? out->data() : nullptr, len);
    }
    // Mirrors Wrap for decryption. The unwrapping key object goes to Init and the wrapped bytes go
    // to Do as input; the recovered value ends up in newKey's CKA_VALUE.
    CK_RV Unwrap(CK_MECHANISM_TYPE type, const IObjPtr& unwrapping, const IObjPtr& newKey, const Bytes& wrapped)
    {
        CK_MECHANISM mech = {type, nullptr, 0};
        CK_RV rv;
        // The software decryption serves session keys: the cipher holds a session copy.
        cipher_ = MakeAlg(mech, QX_MECH_FUNC_DECRYPT, RsaPrivateKey(*key_), &rv);
        if (rv != CKR_OK) return rv;
        std::unique_ptr<Alg> made;
        rv = AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_UNWRAP, &made);
        if (rv != CKR_OK) return rv;
        auto* unwrap = dynamic_cast<AlgUnwrap*>(made.get());
        rv = unwrap->Init(&mech, unwrapping, newKey, cipher_.get());
        if (rv != CKR_OK) return rv;
        return unwrap->Do(wrapped.data(), static_cast<uint32_t>(wrapped.size()), nullptr, nullptr);
    }
    // Builds the command followed by the suite key's five hex fields, for the Oracle commands that
    // need the private key.
    std::vector<std::string> PrivArgs(const std::string& cmd) const
    {
        std::vector<std::string> a = {cmd};
        a.insert(a.end(), hex_->begin(), hex_->end());
        return a;
    }
    std::unique_ptr<AlgMultiPart> cipher_;
    static RsaComponents* key_;
    static std::vector<std::string>* hex_;
};
RsaComponents* WrapTest::key_ = nullptr;
std::vector<std::string>* WrapTest::hex_ = nullptr;

TEST_F(WrapTest, WrappedKeysRoundTripWithPython)
{
    const Bytes value = Hex("00112233445566778899aabbccddeeff0123456789abcdef");
    uint32_t len = 0;
    // The length query with no buffer reports 256, the byte size of the 2048-bit modulus.
    ASSERT_EQ(CKR_OK, Wrap(CKM_RSA_PKCS, WrappingKey(), SecretKey(value), nullptr, &len));
    EXPECT_EQ(256u, len);
    // A buffer one byte short is refused with 0x10004, and len is still set to the 256 needed.
    Bytes wrapped(len - 1);
    len = static_cast<uint32_t>(wrapped.size());
    EXPECT_EQ(0x10004u, Wrap(CKM_RSA_PKCS, WrappingKey(), SecretKey(value), &wrapped, &len));
    EXPECT_EQ(256u, len);
    wrapped.resize(len);
    ASSERT_EQ(CKR_OK, Wrap(CKM_RSA_PKCS, WrappingKey(), SecretKey(value), &wrapped, &len));
    std::string plain;
    // Python decrypts the wrapped bytes with the suite's private fields; the plaintext must be
    // exactly the DES3 value.
    auto a = PrivArgs("rsa-decrypt");
    a.insert(a.end(), {"pkcs1", "sha1", "sha1", "", ToHex(wrapped)});
    ASSERT_EQ(0, Oracle(a, &plain));
    EXPECT_EQ(ToHex(value), plain);

    std::string theirs;
    // The other direction: Python encrypts the value with the first two hex fields, and the result
    // is unwrapped into a fresh DES3 template.
    ASSERT_EQ(0, Oracle({"rsa-encrypt", (*hex_)[0], (*hex_)[1], "pkcs1", "sha1", "sha1", "", ToHex(value)}, &theirs));
    IObjPtr newKey = Object(CKO_SECRET_KEY, CKK_DES3);
    ASSERT_EQ(CKR_OK, Unwrap(CKM_RSA_PKCS, UnwrappingKey(), newKey, Hex(theirs)));
    EXPECT_EQ(value, Value(newKey));
}

// Raw RSA gives k bytes: a key whose first byte is 00 keeps it when its length is known.
TEST_F(WrapTest, RawUnwrapTakesTheKeyLengthFromTheTemplate)
{
    // A 24-byte value whose first byte is 00, so raw RSA recovers it only if the length is known.
    const Bytes value = Hex("00a1a2a3a4a5a6a7b0b1b2b3b4b5b6b7c0c1c2c3c4c5c6c7");
    // Raw RSA output is always the full modulus length, so the buffer starts at 256.
    uint32_t len = 256;
    Bytes wrapped(len);
    ASSERT_EQ(CKR_OK, Wrap(CKM_RSA_X_509, WrappingKey(), SecretKey(value), &wrapped, &len));
    IObjPtr des3 = Object(CKO_SECRET_KEY, CKK_DES3);
    // DES3 implies 24 bytes, so the leading 00 is kept without any CKA_VALUE_LEN.
    ASSERT_EQ(CKR_OK, Unwrap(CKM_RSA_X_509, UnwrappingKey(), des3, wrapped));
    EXPECT_EQ(value, Value(des3));
    IObjPtr aes = Object(CKO_SECRET_KEY, CKK_AES);
    // AES has no single length, so without CKA_VALUE_LEN the template is incomplete.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, Unwrap(CKM_RSA_X_509, UnwrappingKey(), aes, wrapped));
    aes->SetAttr<CKA_VALUE_LEN>(24u);
    ASSERT_EQ(CKR_OK, Unwrap(CKM_RSA_X_509, UnwrappingKey(), aes, wrapped));
    EXPECT_EQ(value, Value(aes));
    aes->SetAttr<CKA_VALUE_LEN>(16u);  // the value does not fit: refused, not cut
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, Unwrap(CKM_RSA_X_509, UnwrappingKey(), aes, wrapped));
}

TEST_F(WrapTest, AttributeAndTemplateRules)
{
    // 24 bytes, the length the DES3 secret keys take here.
    const Bytes value(24, 0x3C);
    // Serialises the entries with EncodeAttributeTemplate and stores the encoding as
    // CKA_WRAP_TEMPLATE on a fresh wrapping key.
    auto withTemplate = [&](const std::vector<CK_ATTRIBUTE>& entries) {
        IObjPtr k = WrappingKey();
        std::vector<uint8_t> encoded;
        EncodeAttributeTemplate(entries.data(), entries.size(), &encoded);
        k->SetAttr(CKA_WRAP_TEMPLATE, encoded.data(), static_cast<uint32_t>(encoded.size()));
        return k;
    };
    IObjPtr matching;
    {
        // Built from a template on the stack that is gone before the check.
        CK_ULONG type = CKK_DES3;
        CK_BBOOL yes = CK_TRUE;
        matching = withTemplate({{CKA_KEY_TYPE, &type, 4}, {CKA_EXTRACTABLE, &yes, 1}});
    }
    CK_ULONG cls = CKO_SECRET_KEY;
    // A template requiring CKA_LABEL, which the secret keys here never have, so the key cannot be
    // wrapped.
    const IObjPtr missing = withTemplate({{CKA_LABEL, &cls, 4}});
    // The class value declared over 8 bytes; the row expects a length that differs from the stored
    // one to make the key unwrappable.
    const IObjPtr wrongLength = withTemplate({{CKA_CLASS, &cls, 8}});
    // The key keeps no CKA_VALUE_LEN: the template's is compared with its value's length.
    uint32_t valueLen = 24, otherLen = 16;
    const IObjPtr sameLength = withTemplate({{CKA_VALUE_LEN, &valueLen, 4}});
    const IObjPtr otherLength = withTemplate({{CKA_VALUE_LEN, &otherLen, 4}});
    // The raw CK_ATTRIBUTE array, pointer included, is stored as the template bytes without
    // encoding; wrapping with it ends in CKR_GENERAL_ERROR.
    IObjPtr legacy = WrappingKey();
    CK_ATTRIBUTE raw[1] = {{CKA_CLASS, &cls, sizeof(cls)}};
    legacy->SetAttr(CKA_WRAP_TEMPLATE, raw, sizeof(raw));
    IObjPtr noWrap = WrappingKey();
    SetBool(noWrap, CKA_WRAP, false);
    // Three wrapping keys: one with no CKA_TRUSTED, one explicitly untrusted and one trusted.
    // Against needsTrust they give 0x10003, CKR_GENERAL_ERROR and CKR_OK.
    IObjPtr untrusted = WrappingKey();
    SetBool(untrusted, CKA_TRUSTED, false);
    IObjPtr trusted = WrappingKey();
    SetBool(trusted, CKA_TRUSTED, true);
    IObjPtr unextractable = SecretKey(value);
    SetBool(unextractable, CKA_EXTRACTABLE, false);
    IObjPtr needsTrust = SecretKey(value);
    SetBool(needsTrust, CKA_WRAP_WITH_TRUSTED, true);
    // Extractable but with no CKA_VALUE, so there is nothing to wrap.
    IObjPtr noValue = Object(CKO_SECRET_KEY, CKK_DES3);
    SetBool(noValue, CKA_EXTRACTABLE, true);
    const struct {
        const char* name;
        IObjPtr wrapping;
        IObjPtr key;
        CK_RV rv;
    } table[] = {
        {"plain", WrappingKey(), SecretKey(value), CKR_OK},
        {"not extractable", WrappingKey(), unextractable, CKR_KEY_UNEXTRACTABLE},
        {"wrapping key without CKA_WRAP", noWrap, SecretKey(value), CKR_GENERAL_ERROR},
        {"trusted wrapping required, no CKA_TRUSTED", WrappingKey(), needsTrust, 0x10003},
        {"trusted wrapping required, untrusted key", untrusted, needsTrust, CKR_GENERAL_ERROR},
        {"trusted wrapping key", trusted, needsTrust, CKR_OK},
        {"template satisfied", matching, SecretKey(value), CKR_OK},
        {"template attribute absent", missing, SecretKey(value), CKR_KEY_NOT_WRAPPABLE},
        {"template value length differs", wrongLength, SecretKey(value), CKR_KEY_NOT_WRAPPABLE},
        {"template length is the value's", sameLength, SecretKey(value), CKR_OK},
        {"template length is not the value's", otherLength, SecretKey(value), CKR_KEY_NOT_WRAPPABLE},
        {"template in raw pointer form", legacy, SecretKey(value), CKR_GENERAL_ERROR},
        {"no value", WrappingKey(), noValue, CKR_KEY_NOT_WRAPPABLE},
        {"value too long for the buffer", WrappingKey(), SecretKey(Bytes(1025, 1)), CKR_KEY_SIZE_RANGE},
        {"value too long for the key", WrappingKey(), SecretKey(Bytes(246, 1)), CKR_OK},
    };
    // Every row is a length query only, so each refusal must come before any output is written.
    for (const auto& t : table) {
        uint32_t len = 0;
        EXPECT_EQ(t.rv, Wrap(CKM_RSA_PKCS, t.wrapping, t.key, nullptr, &len)) << t.name;
    }
    uint32_t len = 0;
    // Raw RSA cannot take 257 bytes under a 256-byte modulus.
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, Wrap(CKM_RSA_X_509, WrappingKey(), SecretKey(Bytes(257, 1)), nullptr, &len));
    // OAEP is refused as a wrapping mechanism on this path.
    EXPECT_EQ(CKR_MECHANISM_INVALID, Wrap(CKM_RSA_PKCS_OAEP, WrappingKey(), SecretKey(value), nullptr, &len));
}

TEST_F(WrapTest, UnwrapRefusals)
{
    // Ciphertext-sized input that is not a valid PKCS#1 encryption under the suite key.
    const Bytes wrapped(256, 1);
    // A private key made without RsaPrivateKey's extra flags; even with CKA_UNWRAP it is refused
    // as the unwrapping key.
    IObjPtr sessionKey = RsaPrivateKey(*key_);
    SetBool(sessionKey, CKA_UNWRAP, true);
    // An EC key with CKA_UNWRAP cannot unwrap an RSA_PKCS blob and is refused with
    // CKR_GENERAL_ERROR.
    IObjPtr ecKey = EcPrivateKey(Hex("06d0954b80b99994a53b"), Bytes(32, 1), true);
    SetBool(ecKey, CKA_UNWRAP, true);
    IObjPtr newKey = Object(CKO_SECRET_KEY, CKK_DES3);
    EXPECT_EQ(CKR_GENERAL_ERROR, Unwrap(CKM_RSA_PKCS, sessionKey, newKey, wrapped));
    EXPECT_EQ(CKR_GENERAL_ERROR, Unwrap(CKM_RSA_PKCS, ecKey, newKey, wrapped));
    // Empty wrapped input is refused as bad arguments, before any decryption.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Unwrap(CKM_RSA_PKCS, UnwrappingKey(), newKey, Bytes()));
    // A wrapped value that does not decode is the decryption's one code.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, Unwrap(CKM_RSA_PKCS, UnwrappingKey(), newKey, wrapped));
}

}  // namespace
}  // namespace qx
