// Blocker: the byte queue in which a multi-part operation holds input it has
// not transformed yet.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

class Blocker {
public:
    Blocker() = default;
    virtual ~Blocker();
    Blocker(const Blocker&) = delete;
    Blocker& operator=(const Blocker&) = delete;

    // Frees the array (wiped first: it may hold plaintext).
    void Reset();
    void Swap(Blocker& other);
    uint32_t GetSize() const { return end_ - begin_; }
    uint32_t GetCapacity() const { return capacity_; }
    // Appends len bytes; 2 when no memory can be had (or the size would pass
    // 32 bits), the queue unchanged then.
    CK_RV PushBack(const uint8_t* src, uint32_t len);
    // The first held byte when at least n + keep bytes are held, else null.
    uint8_t* Head(uint32_t n, uint32_t keep);
    // The first held byte and, in *count, the whole units that can be taken
    // while keep bytes stay held; null and 0 when fewer than unit + keep are held.
    uint8_t* Head(uint32_t unit, uint32_t* count, uint32_t keep);
    // Drops the first n held bytes (n never above the size).
    void PopFront(uint32_t n) { begin_ += n; }

private:
    uint8_t* data_ = nullptr;
    uint32_t begin_ = 0;
    uint32_t end_ = 0;
    uint32_t capacity_ = 0;
};

}  // namespace qx
