// Cuts a fuzz input into the pieces a target feeds one by one: a byte taken
// from the front, or a piece with a one- or two-byte length before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxfuzz {

class Chunks {
public:
    Chunks(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    bool Empty() const { return left_ == 0; }
    size_t Left() const { return left_; }
    uint8_t Byte()
    {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t Word()
    {
        const uint16_t hi = Byte();
        return static_cast<uint16_t>(hi << 8 | Byte());
    }
    std::vector<uint8_t> Take(size_t n)
    {
        if (n > left_) n = left_;
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return out;
    }
    std::vector<uint8_t> Short() { return Take(Byte()); }
    std::vector<uint8_t> Long() { return Take(Word()); }
    std::vector<uint8_t> Rest() { return Take(left_); }

private:
    const uint8_t* p_;
    size_t left_;
};

}  // namespace qxfuzz
