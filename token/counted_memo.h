// A value read from the card, good for as long as the token's file cache
// keeps the change count it had at the read: every change to the card's
// files, by any process, moves that count.
#pragma once

#include <cstdint>
#include <mutex>

namespace qx {

class CountedMemo {
public:
    // True, with the value, when one was kept at this count.
    bool Get(uint32_t count, uint32_t* value) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!kept_ || count_ != count) return false;
        *value = value_;
        return true;
    }

    void Keep(uint32_t count, uint32_t value)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        kept_ = true;
        count_ = count;
        value_ = value;
    }

    void Drop()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        kept_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool kept_ = false;  // a fresh cache counts from 0: 0 is a count like any other
    uint32_t count_ = 0;
    uint32_t value_ = 0;
};

}  // namespace qx
