// Keys of this process's user's named objects, from the user's secret
// (user_secret.h), which every program of the user finds in the same place,
// and from the anchor of the user's keys in the IPC namespace (key_anchor.h).
#include "platform/user_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/key_anchor.h"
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
    // The file keeps it ahead of a zero byte (user_secret.h).
    return got > 0 ? std::string(text, strnlen(text, static_cast<size_t>(got))) : std::string();
}

// Rounds of looking, making and renewing before a program gives up on
// settling its keys with the others.
constexpr int kSettleRounds = 8;
// The name the anchor's keys are made for.
constexpr char kAnchorName[] = "QX_KEYS_ANCHOR";

// The candidate key `index` of `object`, made from `from`.
int32_t KeyFrom(const Digest& from, const std::string& object, unsigned index)
{
    std::vector<uint8_t> input(from.begin(), from.end());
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

// The anchor's keys of a boot whose first program could record its boot id:
// from the user's secret and that boot id, so that a boot with a new id starts
// from keys nobody saw.
Digest OwnBase(const Secret& secret, const std::string& bootId)
{
    std::vector<uint8_t> input(secret.begin(), secret.end());
    input.insert(input.end(), bootId.begin(), bootId.end());
    return Hash(input);
}

// The anchor's keys of a boot that no program could record yet: from the boot
// id kept in the file, apart from that boot's own keys (a boot id holds no
// zero byte), so that they too were never seen before.
Digest KeptBase(const Secret& secret, const std::string& keptBootId)
{
    std::vector<uint8_t> input(secret.begin(), secret.end());
    const char tag[] = "\0kept";
    input.insert(input.end(), tag, tag + sizeof(tag) - 1);
    input.insert(input.end(), keptBootId.begin(), keptBootId.end());
    return Hash(input);
}

// The anchor's keys of the boot the file records.
Digest RecordedBase(const StoredSecret& stored)
{
    return stored.anchorKept ? KeptBase(stored.secret, stored.keptFrom) : OwnBase(stored.secret, stored.bootId);
}

// How a program's keys stand after a look at the anchor.
enum class Settled {
    kShared,  // settled with the user's other programs in the namespace
    kNotYet,  // no anchor yet, and none was to be made
    kFailed,  // none can be (no anchor can be made, the file cannot be read)
};

// Looks for the anchor under the keys from `base` (makes it when `mayMake`);
// on finding it, the program's keys are settled from both.
Anchor AnchorAt(const Digest& base, bool mayMake, Digest& settled)
{
    int32_t keys[kUserKeyCandidates];
    for (unsigned i = 0; i < kUserKeyCandidates; ++i) keys[i] = KeyFrom(base, UserObjectName(kAnchorName), i);
    AnchorValue value;
    const Anchor anchor = TakeAnchor(keys, kUserKeyCandidates, mayMake, value);
    if (anchor == Anchor::kFound) {
        std::vector<uint8_t> input(base.begin(), base.end());
        input.insert(input.end(), value.begin(), value.end());
        settled = Hash(input);
    }
    return anchor;
}

Settled SettledAs(Anchor anchor)
{
    return anchor == Anchor::kFound ? Settled::kShared : anchor == Anchor::kNone ? Settled::kNotYet : Settled::kFailed;
}

// Settles this program's keys with the user's other programs in this IPC
// namespace, one program at a time: they all find the one anchor (key_anchor.h)
// and make theirs from it; the first makes it, when `mayMake`. Where it lies:
// - The file records this boot (the program read the same boot id, or cannot
//   read one): under the keys the record gives. A program that cannot read
//   the boot id cannot tell an old record, so it looks there and then under
//   the keys kept for a boot not recorded yet, making it there.
// - The program reads a boot id the file does not record yet: it joins an
//   anchor under the kept keys, made by a program that could not read or
//   record the boot id, and records the boot with it; else it records the
//   boot and makes the anchor under the new boot id's keys. One that cannot
//   record (its home is read-only) makes it under the kept keys, for those
//   that cannot read the boot id, or under its boot id's keys when another
//   user holds the kept ones.
// So the keys of each boot's anchor were never used in another boot, also
// where the boot id is recorded late or not at all. When other users' objects
// hold every key the record gives, no program of the user has keys from this
// secret in this namespace (each one found the anchor first): the planter saw
// the keys in an earlier boot whose id was the same or missing, and a new
// secret ends his hold.
Settled SettleKeys(const std::string& file, bool mayMake, Digest& settled)
{
    SecretFolderLock hold(file);
    const std::string boot = BootId();
    for (int round = 0; round < kSettleRounds; ++round) {
        StoredSecret stored;
        if (!ReadStoredSecret(file, stored)) return Settled::kFailed;
        Anchor anchor;
        if (!boot.empty() && boot != stored.bootId) {
            anchor = AnchorAt(KeptBase(stored.secret, stored.bootId), false, settled);
            StoredSecret record = stored;
            record.bootId = boot;
            record.anchorKept = anchor == Anchor::kFound;
            record.keptFrom = record.anchorKept ? stored.bootId : std::string();
            const bool recorded = ReplaceStoredSecret(file, record);
            if (anchor == Anchor::kFound || anchor == Anchor::kFailed) return SettledAs(anchor);
            if (recorded) continue;
            anchor = AnchorAt(KeptBase(stored.secret, stored.bootId), mayMake, settled);
            if (anchor == Anchor::kEveryKeyTaken) anchor = AnchorAt(OwnBase(stored.secret, boot), mayMake, settled);
            return SettledAs(anchor);
        }
        if (boot.empty()) {
            anchor = AnchorAt(RecordedBase(stored), false, settled);
            if (anchor == Anchor::kFound || anchor == Anchor::kFailed) return SettledAs(anchor);
            anchor = AnchorAt(KeptBase(stored.secret, stored.bootId), mayMake, settled);
        } else {
            anchor = AnchorAt(RecordedBase(stored), mayMake, settled);
        }
        if (anchor != Anchor::kEveryKeyTaken) return SettledAs(anchor);
        if (!FreshSecret(stored.secret) || !ReplaceStoredSecret(file, stored)) return Settled::kFailed;
        DebugLine("another user's objects hold every key the keys of uid %u start from; its key secret is renewed",
                  static_cast<unsigned>(geteuid()));
    }
    return Settled::kFailed;
}

// Settled once per process and kept to its last instruction: threads may still
// open objects while the process exits, so nothing here has a destructor.
static_assert(std::is_trivially_destructible<std::mutex>::value, "the key lock must outlive static destruction");
std::mutex materialLock;
// All guarded by materialLock.
bool materialLoaded = false;
Digest material{};
bool materialUsable = true;  // false only when no random secret could be drawn at all
bool materialOwn = false;    // drawn by this program alone
// Found once (the search may read all of /tmp) and kept in place, as above:
// a module unloaded and loaded again must leave no allocation behind.
bool secretFileLooked = false;
char secretFile[PATH_MAX] = "";  // empty when no place can keep a secret

// Settles the keys, unless `mayMake` is false and none of the user's programs
// has made an object in this namespace yet: false then, and nothing is made.
bool LoadMaterial(bool mayMake)
{
    if (materialLoaded) return true;
    if (!secretFileLooked) {
        secretFileLooked = true;
        const std::string found = UserSecretFile();
        if (found.size() < sizeof secretFile) std::memcpy(secretFile, found.c_str(), found.size() + 1);
    }
    if (secretFile[0] != '\0') {
        const Settled settled = SettleKeys(secretFile, mayMake, material);
        if (settled == Settled::kNotYet) return false;
        materialLoaded = settled == Settled::kShared;
        if (materialLoaded) return true;
    }
    materialLoaded = true;
    // Keys nobody else can compute, not even the user's other programs: this
    // one then shares the reader with none of them.
    materialOwn = true;
    Secret drawn;
    materialUsable = FreshSecret(drawn);
    material = Hash(std::vector<uint8_t>(drawn.begin(), drawn.end()));
    if (secretFile[0] == '\0')
        DebugLine(
            "no private folder for the key secret of uid %u (home and /tmp); this program shares the reader with "
            "no other program",
            static_cast<unsigned>(geteuid()));
    else
        DebugLine(
            "the keys of uid %u cannot be settled with its other programs; this program shares the reader "
            "with no other program",
            static_cast<unsigned>(geteuid()));
    return true;
}

const Digest& UserKeyMaterial()
{
    std::lock_guard<std::mutex> hold(materialLock);
    LoadMaterial(true);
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
    return KeyFrom(key, UserObjectName(name), index);
}

bool UserObjectsMayExist()
{
    std::lock_guard<std::mutex> hold(materialLock);
    return LoadMaterial(false);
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
