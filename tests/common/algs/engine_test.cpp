// The multi-part engine and its byte queue, driven by a toy block cipher:
// buffering, hold-back, the output convention and the mended edge cases.
#include <gtest/gtest.h>

#include <cstring>

#include "common/algs/alg.h"
#include "common/algs/modes.h"
#include "test_util.h"

namespace qx {
namespace {

using test::Bytes;

// An 8-byte-block "cipher": each byte XOR 0x5A, so outputs are easy to predict.
template <uint32_t Func, class Mode = ECB>
class ToyCipher : public Mode {
public:
    uint32_t GetFunc() const override { return Func; }
    uint32_t GetBlockSize() const override { return 8; }
    // Counts the blocks transformed, so a test can check that a refused call encrypted nothing.
    CK_RV DoCryptSingleBlock(const uint8_t* in, uint8_t* out) override
    {
        ++blocks;
        for (int i = 0; i < 8; ++i) out[i] = in[i] ^ 0x5A;
        return CKR_OK;
    }
    int blocks = 0;
    // With hold-back on, Update keeps the last whole block back instead of writing it.
    void SetHoldBack(bool on) { this->holdBack_ = on; }
};
using ToyEnc = ToyCipher<QX_MECH_FUNC_ENCRYPT>;
using ToyDec = ToyCipher<QX_MECH_FUNC_DECRYPT>;

// Bytes start, start+1, and so on, wrapping at 256.
Bytes Seq(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
    return b;
}

// Trace: 10 pushed gives capacity 10. Popping 6 leaves 4, and pushing 5 makes 9 ≤ 10, so the 4
// move to the front and capacity stays 10. Pushing 3 more needs 12 > 10, so capacity grows to
// exactly 12.
TEST(BlockerTest, GrowsExactlyAndCompactsInPlace)
{
    Blocker q;
    Bytes data = Seq(20);
    ASSERT_EQ(q.PushBack(data.data(), 10), CKR_OK);
    EXPECT_EQ(q.GetCapacity(), 10u);
    q.PopFront(6);
    ASSERT_EQ(q.PushBack(data.data() + 10, 5), CKR_OK);  // fits after moving the 4 held bytes
    EXPECT_EQ(q.GetCapacity(), 10u);
    EXPECT_EQ(q.GetSize(), 9u);
    EXPECT_EQ(Bytes(q.Head(9, 0), q.Head(9, 0) + 9), (Bytes{6, 7, 8, 9, 10, 11, 12, 13, 14}));
    ASSERT_EQ(q.PushBack(data.data(), 3), CKR_OK);  // does not fit: exactly size + len
    EXPECT_EQ(q.GetCapacity(), 12u);

    uint32_t count = 99;
    // The last argument is taken off the held size, and count is the largest multiple of the
    // request that fits: (12 − 3) = 9 gives 5 for a request of 5 and 0 for a request of 10.
    EXPECT_NE(q.Head(5, &count, 3), nullptr);
    EXPECT_EQ(count, 5u);  // 5 * floor((12 - 3) / 5)
    EXPECT_EQ(q.Head(10, &count, 3), nullptr);
    EXPECT_EQ(count, 0u);
    // Head(12, 1) is null while Head(12, 0) is not, so the second argument also lowers what may be
    // taken.
    EXPECT_EQ(q.Head(12, 0), q.Head(1, 0));
    EXPECT_EQ(q.Head(12, 1), nullptr);

    // A size past 32 bits is refused before anything is read or allocated.
    EXPECT_EQ(q.PushBack(data.data(), 0xFFFFFFFFu), CKR_HOST_MEMORY);
    // 12 + 0xFFFFFFFF passes 32 bits, so the queue is left as it was.
    EXPECT_EQ(q.GetSize(), 12u);
    // Reset frees the storage as well as emptying it: capacity drops to 0.
    q.Reset();
    EXPECT_EQ(q.GetSize(), 0u);
    EXPECT_EQ(q.GetCapacity(), 0u);
}

// A null mechanism or key gives CKR_ARGUMENTS_BAD, a public key gives CKR_GENERAL_ERROR, and an
// object with no class gives QXR_NOT_FOUND. The toy cipher accepts mechanism type 0.
TEST(EngineTest, InitWantsAMechanismAndASecretKey)
{
    ToyEnc alg;
    CK_MECHANISM mech{0, nullptr, 0};
    IObjPtr key = test::SecretKey(Bytes(8));
    EXPECT_EQ(alg.Init(nullptr, key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(alg.Init(&mech, nullptr), CKR_ARGUMENTS_BAD);
    auto pub = std::make_shared<IObj>();
    pub->SetAttr<CKA_CLASS>(static_cast<unsigned int>(CKO_PUBLIC_KEY));
    EXPECT_EQ(alg.Init(&mech, pub), CKR_GENERAL_ERROR);
    EXPECT_EQ(alg.Init(&mech, std::make_shared<IObj>()), QXR_NOT_FOUND);
    EXPECT_EQ(alg.Init(&mech, key), CKR_OK);
}

// Do checks in this order: 17 bytes is not a whole number of 8-byte blocks, which wins over the
// null length. A null output asks for the size (16). A 15-byte buffer gets the needed 16 back with
// no block touched. Byte 0 then encrypts to 0 ^ 0x5A, and nothing stays held.
TEST(EngineTest, DoRules)
{
    ToyEnc alg;
    Bytes in = Seq(17), out(32, 0xEE);
    EXPECT_EQ(alg.Do(in.data(), 17, out.data(), nullptr), CKR_DATA_LEN_RANGE);  // tested before outLen
    EXPECT_EQ(alg.Do(in.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    uint32_t len = 32;
    EXPECT_EQ(alg.Do(in.data(), 0, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    // A null input with a length is refused, not reported as written.
    len = 32;
    EXPECT_EQ(alg.Do(nullptr, 16, out.data(), &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(out[0], 0xEE);
    len = 0;
    EXPECT_EQ(alg.Do(in.data(), 16, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_EQ(alg.Do(in.data(), 16, out.data(), &len), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(alg.blocks, 0);
    EXPECT_EQ(alg.Do(in.data(), 16, out.data(), &len), CKR_OK);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(alg.Held().GetSize(), 0u);
}

TEST(EngineTest, EmptyUpdateReportsNothingWritten)
{
    // A zero-length Update writes nothing and reports 0 whether or not the input pointer is null;
    // only a null pointer with a non-zero length is refused.
    ToyEnc alg;
    Bytes out(16);
    uint32_t len = 16;
    EXPECT_EQ(alg.Update(nullptr, 0, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = 16;
    uint8_t byte = 1;
    EXPECT_EQ(alg.Update(&byte, 0, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(alg.Update(nullptr, 5, out.data(), &len), CKR_ARGUMENTS_BAD);
}

// One row: the hold-back flag, then a sequence of Update sizes, with the
// bytes written and held after each.
struct UpdateStep {
    // in is the Update size, written is the len expected back, and held is the queue size expected
    // afterwards.
    uint32_t in, written, held;
};
struct UpdateCase {
    const char* name;
    bool holdBack;
    std::vector<UpdateStep> steps;
};

TEST(EngineTest, UpdateBuffering)
{
    // Traces: 3 plus 10 is 13, so one block of 8 is written and 5 are held. With hold-back, 20 on
    // an empty queue writes 8 and holds the last whole block plus 4 (12). Adding 4 makes 16, which
    // writes 8 and holds 8.
    const std::vector<UpdateCase> cases = {
        {"plain: 3 held then 10", false, {{3, 0, 3}, {10, 8, 5}}},
        {"plain: exact blocks", false, {{16, 16, 0}, {8, 8, 0}}},
        {"hold-back: one block stays", true, {{8, 0, 8}, {8, 8, 8}}},
        {"hold-back: 20 on empty", true, {{20, 8, 12}, {4, 8, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToyEnc alg;
        alg.SetHoldBack(c.holdBack);
        // next carries on across steps, so the concatenated output checked below must be the whole
        // input XOR 0x5A, in order, with no byte lost or repeated.
        uint8_t next = 0;
        Bytes all, produced;
        for (const auto& step : c.steps) {
            Bytes in = Seq(step.in, next);
            next += step.in;
            all.insert(all.end(), in.begin(), in.end());
            Bytes out(64);
            uint32_t len = 64;
            ASSERT_EQ(alg.Update(in.data(), step.in, out.data(), &len), CKR_OK);
            EXPECT_EQ(len, step.written);
            EXPECT_EQ(alg.Held().GetSize(), step.held);
            produced.insert(produced.end(), out.begin(), out.begin() + len);
        }
        for (size_t i = 0; i < produced.size(); ++i) EXPECT_EQ(produced[i], all[i] ^ 0x5A);
    }
}

// The same 20 bytes three times: a null output and a too-small buffer must each report 8 and keep
// nothing. Otherwise the final call would see 40 bytes queued and not hold 12.
TEST(EngineTest, UpdateQueryAndShortBufferTakeNothing)
{
    ToyEnc alg;
    alg.SetHoldBack(true);
    Bytes in = Seq(20), out(16, 0xEE);
    uint32_t len = 0;
    ASSERT_EQ(alg.Update(in.data(), 20, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(alg.Held().GetSize(), 0u);
    len = 7;
    ASSERT_EQ(alg.Update(in.data(), 20, out.data(), &len), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(alg.Held().GetSize(), 0u);
    EXPECT_EQ(out[0], 0xEE);
    len = 8;
    ASSERT_EQ(alg.Update(in.data(), 20, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(alg.Held().GetSize(), 12u);
}

// The input may share the output buffer, wholly or in part, and a failed
// transformation takes nothing, whether or not bytes were held before.
TEST(EngineTest, UpdateOverSharedBuffersAndFailuresTakeNothing)
{
    struct Case {
        const char* name;
        size_t outOffset;  // the output starts this far into the input buffer
    };
    // Output at offsets 0, 3 and 8 inside the input buffer. 20 bytes give 16 written and 4 held,
    // and each result must equal the original byte XOR 0x5A, so writing a block must not spoil
    // input not yet read. Final then refuses the 4 leftover bytes.
    for (const Case& c : {Case{"in place", 0}, Case{"output 3 bytes in", 3}, Case{"output 8 bytes in", 8}}) {
        SCOPED_TRACE(c.name);
        ToyEnc alg;
        Bytes buffer(64, 0);
        const Bytes data = Seq(20, 1);
        std::copy(data.begin(), data.end(), buffer.begin());
        uint32_t len = 40;
        ASSERT_EQ(alg.Update(buffer.data(), 20, buffer.data() + c.outOffset, &len), CKR_OK);
        ASSERT_EQ(len, 16u);
        Bytes produced(buffer.begin() + c.outOffset, buffer.begin() + c.outOffset + 16);
        EXPECT_EQ(alg.Held().GetSize(), 4u);
        Bytes tail(8);
        len = 8;
        ASSERT_EQ(alg.Final(tail.data(), &len), CKR_DATA_LEN_RANGE);
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(produced[i], data[i] ^ 0x5A);
    }

    // Every multi-block call fails, and afterwards the held size must still be 0 or 3, so none of
    // the 24 new bytes are kept.
    struct Failing : ToyEnc {
        CK_RV DoCryptBlocks(const uint8_t*, uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    };
    for (uint32_t heldFirst : {0u, 3u}) {
        SCOPED_TRACE(heldFirst);
        Failing alg;
        Bytes in = Seq(24), out(32, 0xEE);
        uint32_t len = 32;
        if (heldFirst != 0) {
            ASSERT_EQ(alg.Update(in.data(), heldFirst, out.data(), &len), CKR_OK);
        }
        len = 32;
        EXPECT_EQ(alg.Update(in.data(), 24, out.data(), &len), CKR_DEVICE_ERROR);
        EXPECT_EQ(alg.Held().GetSize(), heldFirst);
    }
}

// A 5-byte leftover at Final is CKR_DATA_LEN_RANGE when encrypting and
// CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting; a null length is refused. With nothing held, Final
// succeeds and writes 0.
TEST(EngineTest, FinalWithAPartialBlockIsAnError)
{
    Bytes five = Seq(5), out(16);
    uint32_t len = 16;
    ToyEnc enc;
    ASSERT_EQ(enc.Update(five.data(), 5, out.data(), &len), CKR_OK);
    len = 16;
    EXPECT_EQ(enc.Final(out.data(), &len), CKR_DATA_LEN_RANGE);
    ToyDec dec;
    len = 16;
    ASSERT_EQ(dec.Update(five.data(), 5, out.data(), &len), CKR_OK);
    EXPECT_EQ(dec.Final(out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(dec.Final(out.data(), nullptr), CKR_ARGUMENTS_BAD);

    ToyEnc empty;
    len = 16;
    EXPECT_EQ(empty.Final(out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
}

TEST(EngineTest, PaddedLengths)
{
    ToyEnc enc;
    uint32_t len = 0;
    // The reported size always adds room for a pad: 16 gives 24 and 15 gives 16, that is, (n / 8 +
    // 1) × 8. 0xFFFFFFFF would overflow 32 bits and is refused.
    enc.CheckDoParameter(16, &len);
    EXPECT_EQ(len, 24u);
    enc.CheckDoParameter(15, &len);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(enc.CheckDoParameter(0xFFFFFFFFu, &len), CKR_DATA_LEN_RANGE);
    // Held bytes come from Updates that keep the last block back.
    ToyCipher<QX_MECH_FUNC_ENCRYPT, CBCPAD> padEnc;
    ToyCipher<QX_MECH_FUNC_DECRYPT, CBCPAD> padDec;
    Bytes in = Seq(15), out(16);
    uint32_t written = 16;
    padEnc.Update(in.data(), 15, out.data(), &written);
    written = 16;
    padDec.Update(in.data(), 15, out.data(), &written);
    ASSERT_EQ(padEnc.Held().GetSize(), 15u);
    // 15 held bytes pad to 16 when encrypting; the decrypting side reports the 15 held bytes
    // themselves.
    padEnc.CheckFinalParameter(&len);
    EXPECT_EQ(len, 16u);
    padDec.CheckFinalParameter(&len);
    EXPECT_EQ(len, 15u);
}

TEST(NarrowLengthTest, LengthsPast32BitsAreRefused)
{
    // 2^32 is refused and leaves n at 7, while 0xFFFFFFFF still fits. NarrowCapacity clamps a
    // too-large size to 0xFFFFFFFF rather than refusing it.
    uint32_t n = 7;
    EXPECT_EQ(NarrowLength(0x100000000UL, &n), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(NarrowLength(0xFFFFFFFFUL, &n), CKR_OK);
    EXPECT_EQ(n, 0xFFFFFFFFu);
    EXPECT_EQ(NarrowCapacity(0x100000005UL), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qx
