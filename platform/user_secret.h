// Internal to platform/: where the random secret that a user's System V keys
// come from is kept. The place is found from the user alone (never from the
// process's environment), so that every program of the user, from a desktop,
// cron, sudo or a service, finds the same one: a folder in the home the
// password database gives, otherwise a folder of the user's own under /tmp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

constexpr size_t kSecretBytes = 16;
using Secret = std::array<uint8_t, kSecretBytes>;

// The user's secret, made by the first of the user's programs to look; false
// when no place can keep it (no usable home, nothing of the user's in /tmp).
bool LoadUserSecret(Secret& out);
// A new random secret; false when the kernel gives none.
bool FreshSecret(Secret& out);

}  // namespace qx
