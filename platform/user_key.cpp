// Keys of this process's user's named objects, from the user's secret
// (user_secret.h), which every program of the user finds in the same place.
#include "platform/user_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include <array>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/user_secret.h"

namespace qx {
namespace {

using Digest = std::array<uint8_t, 32>;

Digest Hash(const std::vector<uint8_t>& input)
{
    Digest digest{};
    mbedtls_sha256_ret(input.data(), input.size(), digest.data(), 0);
    return digest;
}

// The kernel's id of this boot, new at every boot and the same for every
// process of one; empty when it cannot be read.
std::string BootId()
{
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[64];
    const ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// What the keys are made from: the user's secret and the boot, so that the
// keys another user sees in one boot tell nothing of the next one's.
Digest KeyMaterial(const Secret& stored)
{
    std::vector<uint8_t> input(stored.begin(), stored.end());
    const std::string boot = BootId();
    if (boot.empty())
        DebugLine("no boot id; the keys of uid %u stay the same at every boot", static_cast<unsigned>(geteuid()));
    input.insert(input.end(), boot.begin(), boot.end());
    return Hash(input);
}

// Read once per process and kept to its last instruction: threads may still
// open objects while the process exits, so nothing here has a destructor.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the key lock must outlive static destruction");
std::mutex materialLock;
bool materialLoaded = false;  // guarded by materialLock
Digest material{};
bool materialUsable = true;  // false only when no random secret could be drawn at all
bool materialOwn = false;    // drawn by this program alone

const Digest& UserKeyMaterial()
{
    std::lock_guard<std::mutex> hold(materialLock);
    if (materialLoaded) return material;
    materialLoaded = true;
    Secret stored;
    if (LoadUserSecret(stored)) {
        material = KeyMaterial(stored);
        return material;
    }
    // Keys nobody else can compute, not even the user's other programs: this
    // one then shares the reader with none of them.
    materialOwn = true;
    materialUsable = FreshSecret(stored);
    material = Hash(std::vector<uint8_t>(stored.begin(), stored.end()));
    DebugLine(
        "no private folder for the key secret of uid %u (home and /tmp); this program shares the reader with "
        "no other program",
        static_cast<unsigned>(geteuid()));
    return material;
}

}  // namespace

std::string UserObjectName(const std::string& name) { return name + "_u" + std::to_string(geteuid()); }

int32_t UserObjectKey(const std::string& name, unsigned index)
{
    if (name.empty()) return QX_NO_KEY;
    const Digest& key = UserKeyMaterial();
    // Never keys anyone could compute.
    if (!materialUsable) return QX_NO_KEY;
    const std::string object = UserObjectName(name);
    std::vector<uint8_t> input(key.begin(), key.end());
    input.insert(input.end(), object.begin(), object.end());
    input.push_back(static_cast<uint8_t>(index));
    const Digest digest = Hash(input);
    // 0 is IPC_PRIVATE and -1 means no key: take the next four bytes then.
    for (size_t at = 0; at + 4 <= digest.size(); at += 4) {
        const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(digest[at]) << 24 | digest[at + 1] << 16 |
                                                   digest[at + 2] << 8 | digest[at + 3]);
        if (value != 0 && value != QX_NO_KEY) return value;
    }
    return 1;
}

uint32_t UserObjectsTag()
{
    const Digest& key = UserKeyMaterial();
    std::vector<uint8_t> input(key.begin(), key.end());
    struct stat ns;
    const uint64_t namespaceId = stat("/proc/self/ns/ipc", &ns) == 0 ? ns.st_ino : 0;
    for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<uint8_t>(namespaceId >> shift));
    const Digest digest = Hash(input);
    return static_cast<uint32_t>(digest[0]) << 24 | digest[1] << 16 | digest[2] << 8 | digest[3];
}

bool KeysOfThisProgramAlone()
{
    UserKeyMaterial();
    std::lock_guard<std::mutex> hold(materialLock);
    return materialOwn;
}

}  // namespace qx
