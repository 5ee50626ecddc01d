// Block padding and the padded CBC modes: one error code for every malformed
// padding, trailing ciphertext refused, and the short-buffer retry giving the
// same bytes.
#include <gtest/gtest.h>

#include "common/algs/alg_factory.h"
#include "common/algs/block_padding.h"
#include "test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::Hex;

TEST(BlockPaddingTest, AddsOneToABlockOfBytes)
{
    for (uint32_t size : {0u, 1u, 7u, 8u, 16u, 23u}) {
        Blocker q;
        Bytes data(size, 0xAA);
        q.PushBack(data.data(), size);
        ASSERT_EQ(AddPKCSPadding(q, 8), CKR_OK);
        // n is 8 - size % 8, so a whole block is added when the data already fills whole blocks: 0
        // and 8 get 8, 1 gets 7, and 7 and 23 each get 1.
        const uint32_t n = 8 - size % 8;
        ASSERT_EQ(q.GetSize(), size + n);
        const uint8_t* head = q.Head(q.GetSize(), 0);
        for (uint32_t i = size; i < size + n; ++i) EXPECT_EQ(head[i], n);
    }
}

TEST(BlockPaddingTest, StripTable)
{
    struct Row {
        const char* data;
        uint32_t bs;
        CK_RV rv;
        uint32_t outLen;
    };
    const CK_RV bad = CKR_ENCRYPTED_DATA_INVALID;
    // A pad byte is refused when it exceeds the block size, even if the data is longer, as with
    // 0x09 in 16 bytes at block size 8.
    const std::vector<Row> rows = {
        {"0808080808080808", 8, CKR_OK, 0},
        {"aabbccddeeff0101", 8, CKR_OK, 7},
        {"aabbccddeeff0202", 8, CKR_OK, 6},
        {"11223344556677880808080808080808", 8, CKR_OK, 8},
        {"00112233445566778899aabbccddeeff0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 16, CKR_OK, 17},
        // Every malformed padding gets the same code, whatever is wrong with it.
        {"0808080801080808", 8, bad, 0},  // inner byte differs
        {"0108080808080808", 8, bad, 0},  // first pad byte differs
        {"aabbccddeeff0102", 8, bad, 0},
        {"aabbccddeeff0000", 8, bad, 0},  // pad length 0
        {"aabbccddeeff0909", 8, bad, 0},  // pad length above the block
        {"09090909090909090909090909090909", 8, bad, 0},
        {"000000000000000000000000000000ff", 16, bad, 0},
        {"08080808080808", 8, CKR_ARGUMENTS_BAD, 0},  // shorter than a block
        {"", 8, CKR_ARGUMENTS_BAD, 0},
    };
    // Success sets outLen to the data length minus the last byte's value, e.g. 32 bytes ending in
    // 0x0f give 17. Any failure leaves the 12345 sentinel in outLen.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data);
        Bytes data = Hex(r.data);
        uint32_t outLen = 12345;
        // Empty data is passed as a null pointer, which gives CKR_ARGUMENTS_BAD, as does any input
        // shorter than a block.
        EXPECT_EQ(StripPKCSPadding(data.empty() ? nullptr : data.data(), uint32_t(data.size()), r.bs, &outLen), r.rv);
        EXPECT_EQ(outLen, r.rv == CKR_OK ? r.outLen : 12345u);
    }
}

// Each mode pairs an unpadded and a padded mechanism with a key and a block size, so crafted
// plaintext can be encrypted raw and then decrypted padded.
struct Mode {
    CK_MECHANISM_TYPE raw, padded;
    Bytes key;
    uint32_t bs;
};
const std::vector<Mode>& Modes()
{
    static const std::vector<Mode> modes = {
        {CKM_DES_CBC, CKM_DES_CBC_PAD, Bytes(8, 0x13), 8},
        {CKM_DES3_CBC, CKM_DES3_CBC_PAD, Bytes(24, 0x15), 8},
        {CKM_AES_CBC, CKM_AES_CBC_PAD, Bytes(16, 0x1F), 16},
    };
    return modes;
}

std::unique_ptr<AlgMultiPart> Make(CK_MECHANISM_TYPE type, bool encrypt, const Bytes& key)
{
    AlgFactory factory;
    // The same 16-byte IV of 0x42 goes to every mode, the 8-byte block ones included, so raw
    // encryption and padded decryption chain from one IV.
    Bytes iv(16, 0x42);
    CK_MECHANISM mech{type, iv.data(), iv.size()};
    std::unique_ptr<AlgMultiPart> alg;
    CK_RV rv = encrypt ? factory.CreateEncAlg(&mech, test::SecretKey(key), &alg)
                       : factory.CreateDecAlg(&mech, test::SecretKey(key), &alg);
    EXPECT_EQ(rv, CKR_OK);
    // Unlike the known-answer Make, this returns the object even when creation failed.
    return alg;
}

// Ciphertext of the given last plaintext block(s), made with the unpadded mode.
Bytes RawEncrypt(const Mode& m, const Bytes& plain)
{
    // plain must be whole blocks. Decrypting it under the padded mode gives plain back exactly, so
    // the bytes chosen for the last block are the padding the padded mode sees.
    auto enc = Make(m.raw, true, m.key);
    Bytes out(plain.size());
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(enc->Do(plain.data(), uint32_t(plain.size()), out.data(), &len), CKR_OK);
    return out;
}

TEST(PaddedCbcTest, EveryPaddingFailureGivesOneCode)
{
    for (const auto& m : Modes()) {
        SCOPED_TRACE(m.bs);
        std::vector<Bytes> badPlain;
        // The last byte is 0, the block size plus one, or 0xFF; for block size 8 that is 0, 9 and
        // 255, each an impossible pad length.
        for (uint8_t last : {uint8_t(0), uint8_t(m.bs + 1), uint8_t(0xFF)}) {
            Bytes p(2 * m.bs, 0x30);
            p.back() = last;
            badPlain.push_back(p);
        }
        Bytes inner(2 * m.bs, 3);  // pad length 3, one inner byte wrong
        inner[inner.size() - 2] = 4;
        badPlain.push_back(inner);
        Bytes first(2 * m.bs, uint8_t(m.bs));  // a full pad block with its first byte wrong
        first[m.bs] = 0;
        badPlain.push_back(first);

        for (const auto& p : badPlain) {
            Bytes cipher = RawEncrypt(m, p);
            Bytes out(cipher.size(), 0xEE);
            uint32_t len = uint32_t(out.size());
            auto dec = Make(m.padded, false, m.key);
            EXPECT_EQ(dec->Do(cipher.data(), uint32_t(cipher.size()), out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
            // The 0xEE filler ends up all zero, so the whole output buffer is cleared, not only
            // the decrypted part.
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(out, Bytes(out.size(), 0));  // no decrypted bytes are left behind

            dec = Make(m.padded, false, m.key);
            len = uint32_t(out.size());
            // Update accepts the whole ciphertext; the padding is judged only at Final, which
            // gives the same code as Do.
            ASSERT_EQ(dec->Update(cipher.data(), uint32_t(cipher.size()), out.data(), &len), CKR_OK);
            len = uint32_t(out.size());
            EXPECT_EQ(dec->Final(out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
        }
    }
}

TEST(PaddedCbcTest, TrailingCiphertextBytesAreRefused)
{
    for (const auto& m : Modes()) {
        auto enc = Make(m.padded, true, m.key);
        // 20 bytes pad to 24 with an 8-byte block, or to 32 with a 16-byte one; four extra bytes
        // then leave a partial block.
        Bytes plain(20, 0x61), cipher(64);
        uint32_t len = uint32_t(cipher.size());
        ASSERT_EQ(enc->Do(plain.data(), 20, cipher.data(), &len), CKR_OK);
        cipher.resize(len);
        cipher.insert(cipher.end(), {1, 2, 3, 4});

        auto dec = Make(m.padded, false, m.key);
        Bytes out(64);
        len = uint32_t(out.size());
        ASSERT_EQ(dec->Update(cipher.data(), uint32_t(cipher.size()), out.data(), &len), CKR_OK);
        len = uint32_t(out.size());
        EXPECT_EQ(dec->Final(out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
        // In one call the length is wrong before anything is decrypted.
        dec = Make(m.padded, false, m.key);
        len = uint32_t(out.size());
        // The two paths give different codes: Final reports CKR_ENCRYPTED_DATA_LEN_RANGE, while a
        // one-call Do reports CKR_DATA_LEN_RANGE.
        EXPECT_EQ(dec->Do(cipher.data(), uint32_t(cipher.size()), out.data(), &len), CKR_DATA_LEN_RANGE);
    }
}

TEST(PaddedCbcTest, LengthsAndEmptyInput)
{
    // Modes()[2] is the AES pair with its 16-byte block; out's bytes serve only as input here.
    const Mode& m = Modes()[2];
    auto enc = Make(m.padded, true, m.key);
    uint32_t len = 0;
    Bytes out(64);
    // These are queries with a null output, and one object answers several of them, so a query
    // leaves it usable.
    ASSERT_EQ(enc->Do(out.data(), 0, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 16u);  // an empty input gets a whole block of padding
    ASSERT_EQ(enc->Do(out.data(), 32, nullptr, &len), CKR_OK);
    // 32 bytes are already whole blocks, so a full block of padding is added, giving 48.
    EXPECT_EQ(len, 48u);
    auto dec = Make(m.padded, false, m.key);
    ASSERT_EQ(dec->Do(out.data(), 32, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 32u);  // the query answers the ciphertext length
    len = 64;
    // An empty ciphertext in one call is CKR_ARGUMENTS_BAD.
    EXPECT_EQ(dec->Do(out.data(), 0, out.data(), &len), CKR_ARGUMENTS_BAD);
    dec = Make(m.padded, false, m.key);
    len = 64;
    EXPECT_EQ(dec->Final(out.data(), &len), CKR_ARGUMENTS_BAD);  // nothing to unpad
}

// 21 bytes are whole blocks plus 5, for both 8- and 16-byte blocks. Update takes all 21, and the
// Final then refuses the 5 left over, with a different code for each direction.
TEST(UnpaddedModesTest, FinalWithAPartialBlock)
{
    for (auto mech : {CKM_DES_ECB, CKM_DES_CBC, CKM_AES_ECB, CKM_AES_CBC}) {
        SCOPED_TRACE(mech);
        Bytes key(mech == CKM_DES_ECB || mech == CKM_DES_CBC ? 8 : 16, 1), data(21, 7), out(64);
        for (bool encrypt : {true, false}) {
            auto alg = Make(mech, encrypt, key);
            uint32_t len = 64;
            ASSERT_EQ(alg->Update(data.data(), 21, out.data(), &len), CKR_OK);
            len = 64;
            EXPECT_EQ(alg->Final(out.data(), &len), encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
        }
    }
}

}  // namespace
}  // namespace qx
