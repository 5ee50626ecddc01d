// Internal to platform/: where the random secret that a user's System V keys
// come from is kept. The place is found from the user alone (never from the
// process's environment), so that every program of the user, from a desktop,
// cron, sudo or a service, finds the same one: a folder in the home the
// password database gives, otherwise a folder of the user's own under /tmp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

constexpr size_t kSecretBytes = 16;
constexpr size_t kMaxBootIdBytes = 64;
using Secret = std::array<uint8_t, kSecretBytes>;

// What the secret file holds: the secret, then the boot id under which the
// user's keys were last settled by a program that could read it (user_key.cpp),
// as the kernel gives it; then, when that boot's anchor was made under the keys
// kept from the boot id before, by a program that could not record the new
// one, a zero byte and that earlier id. A file of an earlier build holds the
// secret alone.
struct StoredSecret {
    Secret secret{};
    std::string bootId;
    bool anchorKept = false;
    std::string keptFrom;
};

// The user's secret file, with a secret in it (made by the first of the
// user's programs to look); empty when no place can keep one (no usable home,
// nothing of the user's in /tmp).
std::string UserSecretFile();
// False when the file holds no whole secret of the user's.
bool ReadStoredSecret(const std::string& file, StoredSecret& out);
// Replaces the file's content in one step: a reader sees the old content or
// the new one, whole.
bool ReplaceStoredSecret(const std::string& file, const StoredSecret& value);
// A new random secret; false when the kernel gives none.
bool FreshSecret(Secret& out);

// Holds the lock of the secret file's folder, which only the user can open,
// so that the user's programs settle their keys one at a time. A holder that
// does not let go within a bound is passed over.
class SecretFolderLock {
public:
    explicit SecretFolderLock(const std::string& file);
    ~SecretFolderLock();  // lets go
    SecretFolderLock(const SecretFolderLock&) = delete;
    SecretFolderLock& operator=(const SecretFolderLock&) = delete;

private:
    int fd_;
};

}  // namespace qx
