// The PINs of the emulated token that the daemon's "initialised" preset
// makes, for every test that logs in to it.
#pragma once

namespace harness {

inline constexpr char kUserPin[] = "12345678";
inline constexpr char kSoPin[] = "87654321";

}  // namespace harness
