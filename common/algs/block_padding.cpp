// Block padding: adding it, and checking and removing it without a padding oracle.
#include "common/algs/block_padding.h"

#include <cstring>

namespace qx {

CK_RV AddPKCSPadding(Blocker& queue, uint32_t bs)
{
    const uint32_t n = bs - queue.GetSize() % bs;
    uint8_t pad[256];
    std::memset(pad, static_cast<uint8_t>(n), n);
    return queue.PushBack(pad, n);
}

namespace {

// All-ones when a < b, else 0, without a branch.
inline uint32_t MaskLess(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31 & 1u); }
// All-ones when a != b, else 0.
inline uint32_t MaskNotEqual(uint32_t a, uint32_t b)
{
    uint32_t d = a ^ b;
    return 0u - ((d | (0u - d)) >> 31);
}

}  // namespace

CK_RV StripPKCSPadding(const uint8_t* data, uint32_t len, uint32_t bs, uint32_t* outLen)
{
    if (!data || len == 0 || len < bs || bs == 0 || bs > 255 || !outLen) return CKR_ARGUMENTS_BAD;
    // Every byte of the last block is looked at, whatever n is, and the
    // failures are gathered into one mask: the time and the result do not
    // tell a bad pad length from a bad pad byte.
    const uint32_t n = data[len - 1];
    uint32_t bad = ~MaskNotEqual(n, 0) | MaskLess(bs, n);
    for (uint32_t i = 0; i < bs; ++i) {
        const uint32_t inPad = MaskLess(i, n);
        bad |= inPad & MaskNotEqual(data[len - 1 - i], n);
    }
    if (bad) return CKR_ENCRYPTED_DATA_INVALID;
    *outLen = len - n;
    return CKR_OK;
}

}  // namespace qx
