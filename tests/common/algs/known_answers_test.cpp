// Known answers for every software digest, HMAC and cipher, through the
// factory, in one call and in random multi-part splits with length queries
// and short-buffer retries along the way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "common/algs/alg_factory.h"
#include "test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// These rows are filled by known_answers.inc. Every string is hex that the tests decode with Hex,
// and each expected value is compared with ToHex output.
struct DigestVector {
    CK_MECHANISM_TYPE mech;
    const char* msg;
    const char* md;
};
struct HmacVector {
    CK_MECHANISM_TYPE mech;
    const char* key;
    const char* msg;
    const char* mac;
};
struct CipherVector {
    CK_MECHANISM_TYPE mech;
    bool encrypt;
    const char* key;
    const char* iv;
    const char* in;
    const char* out;
};
struct Rc2EcbVector {
    const char* key;
    CK_ULONG bits;
    const char* plain;
    const char* cipher;
};
// offset is the keystream position where the 16 expected bytes start.
struct Rc4Vector {
    const char* key;
    uint32_t offset;
    const char* stream;
};
// rc2Bits is read only for the RC2 mechanisms, where it is placed in front of the IV.
struct PaddedVector {
    CK_MECHANISM_TYPE mech;
    const char* key;
    CK_ULONG rc2Bits;
    const char* iv;
    const char* plain;
    const char* cipher;
};
#include "known_answers.inc"

// One generator with a fixed seed, so split points repeat from run to run. It is shared by every
// test, so a test's split points also depend on which tests ran before it.
std::mt19937& Rng()
{
    static std::mt19937 rng(4231);
    return rng;
}

// One call with the output convention exercised first: a length query, then
// (when anything is due) a buffer one byte short, then the real call.
using Call = std::function<CK_RV(uint8_t* out, uint32_t* outLen)>;
Bytes CallWithRetry(const Call& call)
{
    uint32_t needed = 0xDEAD;
    EXPECT_EQ(call(nullptr, &needed), CKR_OK);
    // One byte of slack, plus 0xEE filler, so that a byte written by the short-buffer call shows
    // up in out[0].
    Bytes out(needed + 1, 0xEE);
    if (needed > 0) {
        // For needed 16 this offers 15 bytes; the call must refuse with QXR_BUFFER_TOO_SMALL and
        // set len back to 16.
        uint32_t len = needed - 1;
        EXPECT_EQ(call(out.data(), &len), QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, needed);
        EXPECT_EQ(out[0], 0xEE);
    }
    // The real call gets exactly the queried size and may write less, as a padded decryption
    // answers the query with the ciphertext length and then strips the padding.
    uint32_t len = needed;
    CK_RV rv = call(out.data(), &len);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_LE(len, needed);
    // On failure nothing is returned, so a comparison with the expected hex fails instead of
    // matching filler.
    out.resize(rv == CKR_OK ? len : 0);
    return out;
}

Bytes RunDo(AlgMultiPart& alg, const Bytes& in)
{
    return CallWithRetry([&](uint8_t* out, uint32_t* len) { return alg.Do(in.data(), uint32_t(in.size()), out, len); });
}

// Random split points (empty parts included), each Update and the Final with
// the retry dance. A digest's Update writes nothing and takes every call, so
// it gets no queries.
Bytes RunSplit(AlgMultiPart& alg, const Bytes& in)
{
    const bool digest = alg.GetFunc() == QX_MECH_FUNC_DIGEST;
    Bytes result;
    size_t pos = 0;
    while (pos < in.size()) {
        // Each part is 0 to 40 bytes and never runs past the end. A zero-length part still calls
        // Update, and an empty input makes no Update at all, only the Final.
        size_t part = std::uniform_int_distribution<size_t>(0, std::min<size_t>(in.size() - pos, 40))(Rng());
        Bytes piece;
        if (digest) {
            // Both output arguments are null, which a digest Update must accept.
            EXPECT_EQ(alg.Update(in.data() + pos, uint32_t(part), nullptr, nullptr), CKR_OK);
        } else {
            piece = CallWithRetry(
                [&](uint8_t* out, uint32_t* len) { return alg.Update(in.data() + pos, uint32_t(part), out, len); });
        }
        result.insert(result.end(), piece.begin(), piece.end());
        pos += part;
    }
    // The Final also goes through the retry, so a digest's whole value comes from here.
    Bytes last = CallWithRetry([&](uint8_t* out, uint32_t* len) { return alg.Final(out, len); });
    result.insert(result.end(), last.begin(), last.end());
    return result;
}

// Builds an initialised algorithm for one function, with param handed to test::Mechanism. An
// unknown kind leaves rv at CKR_GENERAL_ERROR.
std::unique_ptr<AlgMultiPart> Make(CK_MECHANISM_TYPE type, uint32_t kind, const IObjPtr& key, Bytes* param)
{
    AlgFactory factory;
    CK_MECHANISM mech = test::Mechanism(type, param);
    std::unique_ptr<AlgMultiPart> alg;
    CK_RV rv = CKR_GENERAL_ERROR;
    switch (kind) {
        case QX_MECH_FUNC_ENCRYPT:
            rv = factory.CreateEncAlg(&mech, key, &alg);
            break;
        case QX_MECH_FUNC_DECRYPT:
            rv = factory.CreateDecAlg(&mech, key, &alg);
            break;
        case QX_MECH_FUNC_SIGN:
            rv = factory.CreateSignAlg(&mech, key, &alg);
            break;
        case QX_MECH_FUNC_VERIFY:
            rv = factory.CreateVerifyAlg(&mech, key, &alg);
            break;
        case QX_MECH_FUNC_DIGEST:
            rv = factory.CreateDigestAlg(&mech, &alg);
            break;
    }
    EXPECT_EQ(rv, CKR_OK) << std::hex << type;
    // A null return lets callers ASSERT_NE before using the object.
    return rv == CKR_OK ? std::move(alg) : nullptr;
}

TEST(DigestKnownAnswers, OneCallAndSplits)
{
    for (const auto& v : kDigestVectors) {
        SCOPED_TRACE(v.msg);
        Bytes msg = Hex(v.msg);
        auto alg = Make(v.mech, QX_MECH_FUNC_DIGEST, nullptr, nullptr);
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(ToHex(RunDo(*alg, msg)), v.md);
        // A second Do on the same object starts again from nothing.
        EXPECT_EQ(ToHex(RunDo(*alg, msg)), v.md);
        // A fresh object is used for the split run, so its answer does not rest on state left
        // behind by the two Do calls.
        alg = Make(v.mech, QX_MECH_FUNC_DIGEST, nullptr, nullptr);
        EXPECT_EQ(ToHex(RunSplit(*alg, msg)), v.md);
    }
}

// Do writes the 20-byte value even with a null length pointer. The expected value is that of the
// three bytes alone, so the earlier Update is not carried into Do. Null data with a nonzero length
// is then refused.
TEST(DigestKnownAnswers, NullOutLenStillWritesAndDoIgnoresUpdates)
{
    auto alg = Make(CKM_SHA_1, QX_MECH_FUNC_DIGEST, nullptr, nullptr);
    const Bytes abc{'a', 'b', 'c'};
    Bytes out(20);
    ASSERT_EQ(alg->Update(abc.data(), 3, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(alg->Do(abc.data(), 3, out.data(), nullptr), CKR_OK);
    EXPECT_EQ(ToHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(alg->Update(nullptr, 3, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// Each MAC made by signing is then verified with the same key. Intact, it passes; with one bit
// flipped in its middle, it gives CKR_SIGNATURE_INVALID; one byte too long or one too short gives
// CKR_SIGNATURE_LEN_RANGE.
TEST(HmacKnownAnswers, SignAndVerify)
{
    for (const auto& v : kHmacVectors) {
        SCOPED_TRACE(std::string(v.key) + " " + v.msg);
        IObjPtr key = test::SecretKey(Hex(v.key));
        Bytes msg = Hex(v.msg);
        auto sign = Make(v.mech, QX_MECH_FUNC_SIGN, key, nullptr);
        ASSERT_NE(sign, nullptr);
        Bytes mac = RunDo(*sign, msg);
        EXPECT_EQ(ToHex(mac), v.mac);

        auto verify = Make(v.mech, QX_MECH_FUNC_VERIFY, key, nullptr);
        uint32_t len = uint32_t(mac.size());
        EXPECT_EQ(verify->Do(msg.data(), uint32_t(msg.size()), mac.data(), &len), CKR_OK);
        mac[mac.size() / 2] ^= 0x01;
        EXPECT_EQ(verify->Do(msg.data(), uint32_t(msg.size()), mac.data(), &len), CKR_SIGNATURE_INVALID);
        mac.push_back(0);
        len = uint32_t(mac.size());
        EXPECT_EQ(verify->Do(msg.data(), uint32_t(msg.size()), mac.data(), &len), CKR_SIGNATURE_LEN_RANGE);
        // After the push_back, len is the MAC size plus one, so subtracting 2 leaves one less than
        // the true size; for a 32-byte MAC, 33 becomes 31.
        len -= 2;
        EXPECT_EQ(verify->Do(msg.data(), uint32_t(msg.size()), mac.data(), &len), CKR_SIGNATURE_LEN_RANGE);
    }
}

TEST(HmacKnownAnswers, Md2UsesSixtyFourBytePads)
{
    // The same MAC with MD2's own 16-byte block, as a generic HMAC layer would make it.
    IObjPtr key = test::SecretKey(Bytes(20, 0x0b));
    auto sign = Make(CKM_MD2_HMAC, QX_MECH_FUNC_SIGN, key, nullptr);
    const std::string msg = "Hi There";
    Bytes out(16);
    uint32_t len = 16;
    ASSERT_EQ(sign->Do(reinterpret_cast<const uint8_t*>(msg.data()), uint32_t(msg.size()), out.data(), &len), CKR_OK);
    EXPECT_NE(ToHex(out), "dc1923ef5f161d35bef839ca8c807808");
    EXPECT_EQ(ToHex(out), "7e93ec908db9a4e9590fb43b72e57821");
}

// An HMAC sign object works in one call only: Update and Final report QXR_NOT_SUPPORTED. Unlike a
// digest's Do, it refuses a null length pointer, as well as null data with a nonzero length.
TEST(HmacKnownAnswers, SinglePartRulesAndKeyRereadAtEveryDo)
{
    IObjPtr key = test::SecretKey(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), CKK_AES);
    const Bytes msg = Hex("4869205468657265");
    auto sign = Make(CKM_SHA256_HMAC, QX_MECH_FUNC_SIGN, key, nullptr);
    uint32_t len = 32;
    Bytes out(32);
    EXPECT_EQ(sign->Update(msg.data(), 8, out.data(), &len), QXR_NOT_SUPPORTED);
    EXPECT_EQ(sign->Final(out.data(), &len), QXR_NOT_SUPPORTED);
    EXPECT_EQ(sign->Do(msg.data(), 8, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(sign->Do(nullptr, 8, out.data(), &len), CKR_ARGUMENTS_BAD);
    // The key object is changed after the algorithm was made, and the next Do must use the new
    // value.
    key->SetAttr<CKA_VALUE>(Hex("4a656665"));  // the RFC 4231 case 2 key
    const std::string jefe = "what do ya want for nothing?";
    len = 32;
    ASSERT_EQ(sign->Do(reinterpret_cast<const uint8_t*>(jefe.data()), uint32_t(jefe.size()), out.data(), &len), CKR_OK);
    EXPECT_EQ(ToHex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // Init takes its own mechanism only, then wants a key.
    CK_MECHANISM other{CKM_SHA256_HMAC, nullptr, 0};
    // Takes a creator straight from the soft table, keyed by mechanism and function, bypassing the
    // factory's checks; the object is cast to AlgMultiPart so Init can be called.
    std::unique_ptr<Alg> raw = AlgFactory::GetSoftCreators().at({CKM_SHA_1_HMAC, QX_MECH_FUNC_SIGN})();
    EXPECT_EQ(static_cast<AlgMultiPart*>(raw.get())->Init(&other, key), CKR_MECHANISM_INVALID);
    // The mechanism is checked before the key: with a null key, a foreign mechanism still gives
    // CKR_MECHANISM_INVALID, and only the object's own mechanism reaches the key check.
    EXPECT_EQ(static_cast<AlgMultiPart*>(raw.get())->Init(&other, nullptr), CKR_MECHANISM_INVALID);
    CK_MECHANISM own{CKM_SHA_1_HMAC, nullptr, 0};
    EXPECT_EQ(static_cast<AlgMultiPart*>(raw.get())->Init(&own, nullptr), CKR_GENERAL_ERROR);
}

uint32_t KindOf(bool encrypt) { return encrypt ? QX_MECH_FUNC_ENCRYPT : QX_MECH_FUNC_DECRYPT; }

TEST(CipherKnownAnswers, CavpOneCallAndSplits)
{
    for (const auto& v : kCipherVectors) {
        SCOPED_TRACE(std::string(v.key) + " " + v.in);
        IObjPtr key = test::SecretKey(Hex(v.key));
        Bytes iv = Hex(v.iv), in = Hex(v.in);
        // An empty IV string means the mode takes no parameter, so none is passed.
        auto alg = Make(v.mech, KindOf(v.encrypt), key, iv.empty() ? nullptr : &iv);
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(ToHex(RunDo(*alg, in)), v.out);
        alg = Make(v.mech, KindOf(v.encrypt), key, iv.empty() ? nullptr : &iv);
        EXPECT_EQ(ToHex(RunSplit(*alg, in)), v.out);
        // In place: decryption must keep the chaining block it overwrites.
        alg = Make(v.mech, KindOf(v.encrypt), key, iv.empty() ? nullptr : &iv);
        Bytes buffer = in;
        uint32_t len = uint32_t(buffer.size());
        // Input and output share one buffer; len carries the buffer size in and the written length
        // out.
        ASSERT_EQ(alg->Do(buffer.data(), len, buffer.data(), &len), CKR_OK);
        buffer.resize(len);
        EXPECT_EQ(ToHex(buffer), v.out);
    }
}

Bytes Rc2EcbParam(CK_ULONG bits)
{
    // Raw bytes of the bit count as a CK_ULONG, in native byte order.
    Bytes p(sizeof(CK_ULONG));
    std::memcpy(p.data(), &bits, sizeof(bits));
    return p;
}

Bytes Rc2CbcParam(CK_ULONG bits, const Bytes& iv)
{
    // The CBC form is the same bit count followed directly by the IV bytes.
    Bytes p = Rc2EcbParam(bits);
    p.insert(p.end(), iv.begin(), iv.end());
    return p;
}

TEST(CipherKnownAnswers, Rc2Rfc2268)
{
    for (const auto& v : kRc2EcbVectors) {
        SCOPED_TRACE(v.key);
        IObjPtr key = test::SecretKey(Hex(v.key), CKK_RC2);
        Bytes param = Rc2EcbParam(v.bits);
        auto enc = Make(CKM_RC2_ECB, QX_MECH_FUNC_ENCRYPT, key, &param);
        ASSERT_NE(enc, nullptr);
        // Encryption runs in one call and decryption in random parts, so each vector covers both
        // directions and both paths.
        EXPECT_EQ(ToHex(RunDo(*enc, Hex(v.plain))), v.cipher);
        auto dec = Make(CKM_RC2_ECB, QX_MECH_FUNC_DECRYPT, key, &param);
        EXPECT_EQ(ToHex(RunSplit(*dec, Hex(v.cipher))), v.plain);
    }
}

TEST(CipherKnownAnswers, Rc4Rfc6229KeyStreamInRandomParts)
{
    for (const auto& v : kRc4Vectors) {
        SCOPED_TRACE(std::string(v.key) + " @" + std::to_string(v.offset));
        IObjPtr key = test::SecretKey(Hex(v.key), CKK_RC4);
        auto alg = Make(CKM_RC4, QX_MECH_FUNC_ENCRYPT, key, nullptr);
        ASSERT_NE(alg, nullptr);
        // Encrypting zeros gives the keystream itself; for offset 240 this makes 256 bytes, and
        // bytes 240 to 255 are compared.
        Bytes stream = RunSplit(*alg, Bytes(v.offset + 16, 0));
        ASSERT_EQ(stream.size(), v.offset + 16);
        EXPECT_EQ(ToHex(stream.data() + v.offset, 16), v.stream);
    }
}

TEST(CipherKnownAnswers, PaddedCbcBothWaysInOneCallAndSplits)
{
    for (const auto& v : kPaddedVectors) {
        SCOPED_TRACE(std::string(v.key) + " " + v.plain);
        IObjPtr key = test::SecretKey(Hex(v.key));
        // Unpadded RC2 CBC rows take the same bits-then-IV parameter as the padded ones.
        const bool rc2 = v.mech == CKM_RC2_CBC_PAD || v.mech == CKM_RC2_CBC;
        Bytes param = rc2 ? Rc2CbcParam(v.rc2Bits, Hex(v.iv)) : Hex(v.iv);
        Bytes plain = Hex(v.plain), cipher = Hex(v.cipher);

        auto enc = Make(v.mech, QX_MECH_FUNC_ENCRYPT, key, &param);
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(ToHex(RunDo(*enc, plain)), v.cipher);
        enc = Make(v.mech, QX_MECH_FUNC_ENCRYPT, key, &param);
        EXPECT_EQ(ToHex(RunSplit(*enc, plain)), v.cipher);

        auto dec = Make(v.mech, QX_MECH_FUNC_DECRYPT, key, &param);
        EXPECT_EQ(ToHex(RunDo(*dec, cipher)), v.plain);
        dec = Make(v.mech, QX_MECH_FUNC_DECRYPT, key, &param);
        EXPECT_EQ(ToHex(RunSplit(*dec, cipher)), v.plain);
    }
}

}  // namespace
}  // namespace qx
