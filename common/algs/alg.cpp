// The multi-part engine: single-part and streamed block transformation with
// the module's output convention.
#include "common/algs/alg.h"

#include <cstdint>

namespace qx {

// Clears *proceed first so that every early return tells the caller not to write. The needed
// length is stored before out is checked, so both a length query and a too-small buffer report it.
// For example, with needed 32, *outLen 16 and a non-null out, *outLen becomes 32 and the result is
// QXR_BUFFER_TOO_SMALL.
CK_RV CheckOutputBuffer(const uint8_t* out, uint32_t* outLen, uint32_t needed, bool* proceed)
{
    *proceed = false;
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const uint32_t given = *outLen;
    *outLen = needed;
    if (!out) return CKR_OK;
    if (given < needed) return QXR_BUFFER_TOO_SMALL;
    *proceed = true;
    return CKR_OK;
}

CK_RV NarrowLength(CK_ULONG length, uint32_t* narrowed)
{
    // On refusal *narrowed is left untouched. Where CK_ULONG is 32 bits wide this test can never
    // be true.
    if (length > 0xFFFFFFFFUL) return CKR_DATA_LEN_RANGE;
    *narrowed = static_cast<uint32_t>(length);
    return CKR_OK;
}

CK_RV AlgMultiPart::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    if (!mechanism || !key) return CKR_ARGUMENTS_BAD;
    unsigned int objectClass = 0;
    // A failing attribute read returns its own code. Any class other than a secret key gives
    // CKR_GENERAL_ERROR.
    CK_RV rv = key->GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass != CKO_SECRET_KEY) return CKR_GENERAL_ERROR;
    // The held bytes are emptied only after the checks pass, so a failed Init leaves earlier held
    // data in place.
    held_.Reset();
    return CKR_OK;
}

CK_RV AlgMultiPart::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    const uint32_t bs = GetBlockSize();
    // The length test comes before the pointer tests, so with block size 16 an input of 20 gives
    // CKR_DATA_LEN_RANGE even when outLen is null.
    if (inLen % bs != 0) return CKR_DATA_LEN_RANGE;
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, inLen, &proceed);
    // A length query, a too-small buffer and an empty input all end here; with an empty input and
    // a buffer, *outLen is 0 and nothing is transformed.
    if (!proceed || inLen == 0) return rv;
    return DoCryptBlocks(in, out, inLen);
}

namespace {

// Output and input that share no byte: the blocks can go straight from the
// caller's input to its output.
bool Disjoint(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen)
{
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Compares the two half-open address ranges [a, a+aLen) and [b, b+bLen) as integers.
    return x + aLen <= y || y + bLen <= x;
}

}  // namespace

CK_RV AlgMultiPart::Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // Null or empty input reports 0 output and leaves the held data as it was.
    if (!in || inLen == 0) {
        if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
        if (outLen) *outLen = 0;
        return CKR_OK;
    }
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const uint32_t bs = GetBlockSize();
    // With hold-back the last block stays held even when it is whole, so it is still there for
    // Final.
    const uint32_t keep = holdBack_ ? bs : 0;

    // Nothing held and separate buffers: the whole blocks are transformed in
    // the caller's buffers and only the rest is kept, as the joined queue
    // below would do, without copying the input first.
    if (held_.GetSize() == 0 && out) {
        // Whole blocks that can go out now while leaving at least keep bytes. With bs 16 and keep
        // 16, an input of 40 gives count 16 and 24 bytes held; without hold-back it gives count 32
        // and 8 bytes held. The widening to 64 bits keeps bs + keep from wrapping.
        const uint32_t count = uint64_t(inLen) >= uint64_t(bs) + keep ? bs * ((inLen - keep) / bs) : 0;
        // When input and output overlap, the path below is taken instead, because it transforms
        // from its own copy.
        if (count == 0 || Disjoint(in, inLen, out, count)) {
            Blocker rest;
            // The remainder is copied into a fresh queue first, so a failed copy leaves held_
            // unchanged.
            CK_RV rv = rest.PushBack(in + count, inLen - count);
            if (rv != CKR_OK) return rv;
            const uint32_t given = *outLen;
            *outLen = count;
            if (count == 0) {
                held_.Swap(rest);
                return CKR_OK;
            }
            // held_ is not swapped on this path, so a retry with a larger buffer sees the same
            // held data.
            if (given < count) return QXR_BUFFER_TOO_SMALL;
            rv = DoCryptBlocks(in, out, count);
            if (rv != CKR_OK) return rv;
            held_.Swap(rest);
            return CKR_OK;
        }
    }

    // Work on a new queue; it replaces the held data only when the call succeeds.
    Blocker joined;
    uint32_t heldSize = held_.GetSize();
    // The joined queue holds the old held bytes followed by the new input.
    CK_RV rv = joined.PushBack(heldSize ? held_.Head(heldSize, 0) : nullptr, heldSize);
    if (rv == CKR_OK) rv = joined.PushBack(in, inLen);
    if (rv != CKR_OK) return rv;

    uint32_t count = 0;
    // count is the number of whole-block bytes to transform now, leaving keep bytes back; a null
    // head is treated as nothing to transform.
    uint8_t* head = joined.Head(bs, &count, keep);
    const uint32_t given = *outLen;
    *outLen = count;
    // A length query drops joined, so the held data stays as it was before the call.
    if (!out) return CKR_OK;
    if (!head) {
        held_.Swap(joined);
        return CKR_OK;
    }
    if (given < count) return QXR_BUFFER_TOO_SMALL;
    rv = DoCryptBlocks(head, out, count);
    if (rv != CKR_OK) return rv;
    // Only the transformed bytes are removed from the front, and the rest becomes the new held
    // data.
    joined.PopFront(count);
    held_.Swap(joined);
    return CKR_OK;
}

CK_RV AlgMultiPart::Final(uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const uint32_t bs = GetBlockSize();
    // A partial block cannot be transformed: report it rather than drop it.
    if (held_.GetSize() % bs != 0)
        return GetFunc() == QX_MECH_FUNC_DECRYPT ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    uint32_t count = 0;
    // With bs 16 and 32 bytes held, count is 32. With nothing held, count is 0 and the call
    // returns with *outLen 0.
    uint8_t* head = held_.Head(bs, &count, 0);
    bool proceed = false;
    CK_RV rv = CheckOutputBuffer(out, outLen, count, &proceed);
    if (!proceed || count == 0) return rv;
    rv = DoCryptBlocks(head, out, count);
    if (rv != CKR_OK) return rv;
    // held_ is emptied only after success, so a length query or a too-small buffer can be retried.
    held_.Reset();
    return CKR_OK;
}

CK_RV AlgMultiPart::DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len)
{
    const uint32_t bs = GetBlockSize();
    // Stops at the first failing block; blocks before it have already been written to out.
    for (uint32_t offset = 0; offset < len; offset += bs) {
        CK_RV rv = DoCryptSingleBlock(in + offset, out + offset);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// The default writes nothing and reports success.
CK_RV AlgMultiPart::DoCryptSingleBlock(const uint8_t*, uint8_t*) { return CKR_OK; }

CK_RV AlgMultiPart::CheckDoParameter(uint32_t inLen, uint32_t* outLen)
{
    const uint32_t bs = GetBlockSize();
    // A full block is always added: with bs 16, an input of 20 gives 32 and an input of 32 gives
    // 48. The 64-bit sum catches results above 32 bits, such as 0xFFFFFFF0 giving 0x100000000.
    const uint64_t padded = (uint64_t(inLen) / bs + 1) * bs;
    if (padded > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
    *outLen = static_cast<uint32_t>(padded);
    return CKR_OK;
}

CK_RV AlgMultiPart::CheckFinalParameter(uint32_t* outLen)
{
    // Encrypting predicts the padded length of the held bytes, decrypting reports them unchanged,
    // and any other kind leaves *outLen as it was.
    const uint32_t held = held_.GetSize();
    if (GetFunc() == QX_MECH_FUNC_ENCRYPT) return CheckDoParameter(held, outLen);
    if (GetFunc() == QX_MECH_FUNC_DECRYPT) *outLen = held;
    return CKR_OK;
}

}  // namespace qx
