// Blocker: the byte queue of the multi-part engine.
#include "common/algs/blocker.h"

#include <cstring>
#include <new>
#include <utility>

#include <mbedtls/platform_util.h>

namespace qx {

Blocker::~Blocker() { Reset(); }

void Blocker::Reset()
{
    if (data_) {
        // The whole capacity is wiped, not just the held bytes, because bytes already popped
        // before begin_ and bytes past end_ still hold earlier input.
        mbedtls_platform_zeroize(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    begin_ = end_ = capacity_ = 0;
}

void Blocker::Swap(Blocker& other)
{
    std::swap(data_, other.data_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(capacity_, other.capacity_);
}

CK_RV Blocker::PushBack(const uint8_t* src, uint32_t len)
{
    if (len == 0) return CKR_OK;
    if (!src) return CKR_ARGUMENTS_BAD;
    const uint32_t size = GetSize();
    // Written as a subtraction so that size + len cannot wrap. For example, with size 10, a len up
    // to 0xFFFFFFF5 passes and one more is refused.
    if (len > 0xFFFFFFFFu - size) return CKR_HOST_MEMORY;  // the queue's indices are 32-bit
    if (len <= capacity_ - end_) {
        std::memcpy(data_ + end_, src, len);
        end_ += len;
        return CKR_OK;
    }
    // Compaction is used when the free room at the tail is too small but the array as a whole is
    // large enough. For example, capacity 16, begin 10, end 14 and len 8 leave 2 bytes of tail
    // room, but 4 + 8 fits. memmove is used because the regions can overlap.
    if (size + len <= capacity_) {
        std::memmove(data_, data_ + begin_, size);
        begin_ = 0;
        end_ = size;
        std::memcpy(data_ + end_, src, len);
        end_ += len;
        return CKR_OK;
    }
    // The new array is sized exactly to size + len. On failure the old array is still untouched,
    // since Reset runs only after its bytes are copied.
    auto* grown = new (std::nothrow) uint8_t[size + len];
    if (!grown) return CKR_HOST_MEMORY;
    if (size) std::memcpy(grown, data_ + begin_, size);
    std::memcpy(grown + size, src, len);
    Reset();
    data_ = grown;
    begin_ = 0;
    end_ = capacity_ = size + len;
    return CKR_OK;
}

uint8_t* Blocker::Head(uint32_t n, uint32_t keep)
{
    // The sum is taken in 64 bits so that n + keep cannot wrap.
    const uint64_t wanted = uint64_t(n) + keep;
    return GetSize() >= wanted && data_ ? data_ + begin_ : nullptr;
}

uint8_t* Blocker::Head(uint32_t unit, uint32_t* count, uint32_t keep)
{
    const uint32_t size = GetSize();
    if (unit == 0 || uint64_t(size) < uint64_t(unit) + keep || !data_) {
        *count = 0;
        return nullptr;
    }
    *count = unit * ((size - keep) / unit);
    return data_ + begin_;
}

}  // namespace qx
