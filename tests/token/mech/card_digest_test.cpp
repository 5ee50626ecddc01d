// Card digests and HMAC-SHA-1 with token keys through the token's card
// factory against the emulated token, with the card listing its digests or
// not (CARD_LISTS_DIGESTS); answers from python's hashlib and hmac.
#include <random>

#include "common/algs/digest_soft.h"
#include "tests/token/mech/card_token_fixture.h"
#include "token/mech/digest_hard.h"

namespace cardmech_test {
namespace {

using qx::AlgMultiPart;

// An unset variable counts as listed. When it is set, only the exact value "1" counts, so "0" or
// "true" mean not listed.
bool CardListsDigests()
{
    const char* v = std::getenv("CARD_LISTS_DIGESTS");
    return v == nullptr || std::string(v) == "1";
}

struct DigestKind {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
    // Output size in bytes, used for the buffers and for the expected result of the length query.
    uint32_t length;
};
const DigestKind kDigests[] = {{CKM_SHA_1, "sha1", 20}, {CKM_SHA256, "sha256", 32}};

// Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
// On failure it returns whatever alg holds, and callers assert that it is not null.
std::unique_ptr<AlgMultiPart> MakeDigest(qx::AlgFactory* factory, CK_MECHANISM_TYPE type)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    std::unique_ptr<AlgMultiPart> alg;
    EXPECT_EQ(factory->CreateDigestAlg(&mech, &alg), CKR_OK);
    return alg;
}

TEST_F(CardMechOnEmulator, DigestGoesToTheCardExactlyWhenTheCardListsIt)
{
    for (const auto& d : kDigests) {
        SCOPED_TRACE(d.name);
        // Whether the token reports the mechanism as supported in hardware must follow the
        // environment setting exactly.
        EXPECT_EQ(token->IsHardwareSupportAlg(d.mechanism), CardListsDigests());
        auto alg = MakeDigest(factory, d.mechanism);
        ASSERT_NE(alg, nullptr);
        // A HashHard object only when the card lists the digest; otherwise the factory supplies
        // another class that must give the same answer.
        EXPECT_EQ(dynamic_cast<qx::HashHard*>(alg.get()) != nullptr, CardListsDigests());
        const Bytes msg = Pattern(100, 1);
        Emu().ClearTranscript();
        Bytes out(d.length);
        uint32_t outLen = d.length;
        ASSERT_EQ(alg->Do(msg.data(), uint32_t(msg.size()), out.data(), &outLen), CKR_OK);
        EXPECT_EQ(Hex(out), Answer(std::string("hash ") + d.name + " " + Hex(msg)));
        // At least one INS 2A command exactly when the digest is listed, and none otherwise.
        EXPECT_EQ(CardCommandsWithIns("2A") > 0, CardListsDigests());
    }
}

TEST_F(CardMechOnEmulator, DigestOfAnyLengthAndPiecesEqualsHashlib)
{
    // Around the card's short/continued boundary and across continued blocks.
    const uint32_t limit = (token->BufSize() - 128) / 64 * 64;
    // Lengths just below, at and just above that limit, plus 3 * limit + 77, which needs several
    // continued pieces.
    const size_t lengths[] = {0, 1, 63, 64, limit - 1, limit, limit + 1, 3 * limit + 77};
    // A fixed seed, so the piece sizes repeat on every run.
    std::mt19937 rng(7);
    for (const auto& d : kDigests) {
        for (size_t len : lengths) {
            SCOPED_TRACE(std::string(d.name) + " length " + std::to_string(len));
            const Bytes msg = Pattern(len, uint8_t(len));
            const std::string want = Answer(std::string("hash ") + d.name + " " + Hex(msg));

            auto once = MakeDigest(factory, d.mechanism);
            ASSERT_NE(once, nullptr);
            uint32_t outLen = 0;
            // A null output asks only for the length, starting from 0.
            ASSERT_EQ(once->Do(msg.data(), uint32_t(len), nullptr, &outLen), CKR_OK);
            EXPECT_EQ(outLen, d.length);
            Bytes out(d.length);
            ASSERT_EQ(once->Do(msg.data(), uint32_t(len), out.data(), &outLen), CKR_OK);
            EXPECT_EQ(Hex(out), want);

            auto parts = MakeDigest(factory, d.mechanism);
            ASSERT_NE(parts, nullptr);
            for (size_t at = 0; at < len;) {
                const size_t n = std::min<size_t>(len - at, std::uniform_int_distribution<size_t>(1, 700)(rng));
                uint32_t none = 99;
                // Update takes no output buffer and must report a length of 0, here overwriting
                // 99.
                ASSERT_EQ(parts->Update(msg.data() + at, uint32_t(n), nullptr, &none), CKR_OK);
                EXPECT_EQ(none, 0u);
                at += n;
            }
            // Too small first: the operation stays ready for the repeated call.
            Bytes small(16);
            uint32_t smallLen = 16;
            ASSERT_EQ(parts->Final(small.data(), &smallLen), qx::QXR_BUFFER_TOO_SMALL);
            EXPECT_EQ(smallLen, d.length);
            outLen = d.length;
            // Cleared so the earlier Do result left in out cannot pass for the Final result.
            std::fill(out.begin(), out.end(), 0);
            ASSERT_EQ(parts->Final(out.data(), &outLen), CKR_OK);
            EXPECT_EQ(Hex(out), want);
        }
    }
}

TEST_F(CardMechOnEmulator, CardDigestRefusals)
{
    // Built directly on the token rather than through the factory, so Init is called by hand.
    qx::SHA1Hard sha1(token);
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM sha1Mech = {CKM_SHA_1, nullptr, 0};
    // No mechanism at all.
    EXPECT_EQ(sha1.Init(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The card writes the named digest's length: only the class's own is taken.
    EXPECT_EQ(sha1.Init(&sha256, nullptr), CKR_MECHANISM_INVALID);
    if (!CardListsDigests()) {
        // When the card does not list it, even the class's own mechanism is refused at Init.
        EXPECT_EQ(sha1.Init(&sha1Mech, nullptr), CKR_GENERAL_ERROR);
        return;
    }
    ASSERT_EQ(sha1.Init(&sha1Mech, nullptr), CKR_OK);
    Bytes out(20);
    uint32_t outLen = 20;
    // A null length pointer.
    EXPECT_EQ(sha1.Do(out.data(), 4, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // A null input with a non-zero length.
    EXPECT_EQ(sha1.Do(nullptr, 4, out.data(), &outLen), CKR_ARGUMENTS_BAD);

    // Any card failure is a device error.
    Emu().Control("card-fault inject 0x2A 6F00 1 1");
    EXPECT_EQ(sha1.Do(out.data(), 4, out.data(), &outLen), CKR_DEVICE_ERROR);
}

TEST_F(CardMechOnEmulator, FirstCardDigestOnAFreshDigestKeyFileWorks)
{
    if (!CardListsDigests()) GTEST_SKIP() << "the card does not list its digests";
    // The digest key file is deleted and created again, so the digest runs on a file that has
    // never been used.
    ASSERT_EQ(token->DeleteFile(kHashKeyFile), CKR_OK);
    // The key size is 2048 when FipsKdf is set and 1024 otherwise.
    ASSERT_EQ(token->cmdCreateAsymKeyPriFile(kHashKeyFile, 1, token->FipsKdf() ? 2048 : 1024, 0x96, 0x90, 0xBF),
              CKR_OK);
    auto alg = MakeDigest(factory, CKM_SHA256);
    ASSERT_NE(alg, nullptr);
    const Bytes msg = Pattern(40, 3);
    Bytes out(32);
    uint32_t outLen = 32;
    ASSERT_EQ(alg->Do(msg.data(), 40, out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Hex(out), Answer("hash sha256 " + Hex(msg)));
}

TEST_F(CardMechOnEmulator, HmacSha1WithTokenKeysEqualsPythonHmac)
{
    CK_MECHANISM mech = {CKM_SHA_1_HMAC, nullptr, 0};
    // Two card keys of different lengths, so the HMAC is tried with each.
    for (const CardKey& k : {CardKeys()[2], CardKeys()[3]}) {
        // The HMAC is computed from the key object's value.
        auto key = TokenKey(k);
        // Puts the key bytes on the object, since the known answer is computed with k.value.
        key->SetAttr<CKA_VALUE>(k.value);
        // Empty, one byte, one 64-byte SHA-1 block, and 1000 bytes.
        for (size_t len : {size_t(0), size_t(1), size_t(64), size_t(1000)}) {
            SCOPED_TRACE(std::to_string(k.value.size()) + " byte key, length " + std::to_string(len));
            std::unique_ptr<AlgMultiPart> sign;
            ASSERT_EQ(factory->CreateSignAlg(&mech, key, &sign), CKR_OK);
            ASSERT_NE(dynamic_cast<qx::SHA1HmacSignHard*>(sign.get()), nullptr);
            const Bytes msg = Pattern(len, 9);
            uint32_t outLen = 0;
            // A null output asks only for the 20-byte length.
            ASSERT_EQ(sign->Do(msg.data(), uint32_t(len), nullptr, &outLen), CKR_OK);
            EXPECT_EQ(outLen, 20u);
            Bytes small(10);
            outLen = 10;
            EXPECT_EQ(sign->Do(msg.data(), uint32_t(len), small.data(), &outLen), qx::QXR_BUFFER_TOO_SMALL);
            EXPECT_EQ(outLen, 20u);
            Bytes mac(20);
            // outLen still holds the 20 reported by the short call.
            ASSERT_EQ(sign->Do(msg.data(), uint32_t(len), mac.data(), &outLen), CKR_OK);
            EXPECT_EQ(Hex(mac), Answer("hmac-sha1 " + Hex(k.value) + " " + Hex(msg)));
        }
    }
    // Single-part only; a null length pointer is refused.
    std::unique_ptr<AlgMultiPart> sign;
    ASSERT_EQ(factory->CreateSignAlg(&mech, TokenKey(CardKeys()[3]), &sign), CKR_OK);
    Bytes mac(20);
    uint32_t outLen = 20;
    // Both multi-part calls answer QXR_NOT_SUPPORTED.
    EXPECT_EQ(sign->Update(mac.data(), 4, nullptr, &outLen), qx::QXR_NOT_SUPPORTED);
    EXPECT_EQ(sign->Final(mac.data(), &outLen), qx::QXR_NOT_SUPPORTED);
    EXPECT_EQ(sign->Do(mac.data(), 4, mac.data(), nullptr), CKR_ARGUMENTS_BAD);
    // No card class verifies an HMAC.
    std::unique_ptr<AlgMultiPart> verify;
    // Verification is refused at creation, before any object is made.
    EXPECT_EQ(factory->CreateVerifyAlg(&mech, TokenKey(CardKeys()[3]), &verify), qx::QXR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace cardmech_test
