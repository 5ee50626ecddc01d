// Internal to platform/: the anchor of a user's keys in an IPC namespace. It
// is the first object each program of the user looks for: a small segment of
// the user's, under keys from the user's secret, that holds a random value
// drawn by the user's first program in the namespace. The keys of every other
// object take the value in, so they are new whenever the namespace is (every
// boot, every restart of a container), and nobody who saw them before can
// plant them; and while the anchor is there, every program of the user in
// the namespace computes the same keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

constexpr size_t kAnchorBytes = 16;
using AnchorValue = std::array<uint8_t, kAnchorBytes>;

enum class Anchor {
    kFound,          // the value is read (made first when `mayMake`)
    kNone,           // no anchor of the user's, and not `mayMake`
    kEveryKeyTaken,  // other users' objects hold every key given
    kFailed,         // none can be made or read (a system limit, say)
};

// Looks through `keys`, in order, for the user's anchor: one found, or else
// one made at the first free key when `mayMake`, gives its value.
Anchor TakeAnchor(const int32_t* keys, unsigned count, bool mayMake, AnchorValue& value);

}  // namespace qx
