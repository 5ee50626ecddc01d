// The one reading of the numbers and on/off words that the emulator's
// settings and control commands take (knobs, card faults, reader shapes, card
// profiles): strict, so that a mistyped value is refused, never read as
// another one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemu {

// The most a count of messages or commands may be (knobs and faults that act
// on the Nth one from now).
constexpr uint64_t kMostCount = 1000000;

// Each returns an empty text when `text` is a value of its kind, else the
// message naming `name`, the value and what is allowed; *out is set only on
// success.

// A decimal number from `least` to `most`: digits only, without sign, blank
// or 0x; leading zeros are decimal (010 is ten).
std::string ReadNumber(const std::string& name, const std::string& text, uint64_t least, uint64_t most, uint64_t* out);

// On: 1, on, yes, true; off: 0, off, no, false.
std::string ReadSwitch(const std::string& name, const std::string& text, bool* out);

// A hex number of `fewest` to `most` digits, with or without 0x (D6, 0xD6):
// USB ids, instruction bytes and status words, which are written in hex.
std::string ReadHex(const std::string& name, const std::string& text, size_t fewest, size_t most, uint64_t* out);

}  // namespace zemu
