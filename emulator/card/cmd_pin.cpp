// PIN commands: VERIFY with a challenge cryptogram (00 82 01 80|id), the empty
// VERIFY that reports the tries left, and the PIN key update 80 E5 04 id.
#include <openssl/evp.h>

#include <memory>

#include "emulator/card/card_crypto.h"
#include "emulator/card/command_table.h"
#include "emulator/card/key_store.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

constexpr size_t kCryptogramLen = 8;
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kNoChallenge = 0x6984;
constexpr uint16_t kTriesLeft = 0x63C0;

// Triple DES in CBC with a zero IV over one block: three keys for a 24-byte
// value, two for 16.
bool Cryptogram(const Bytes& key, const Bytes& challenge, Bytes* out)
{
    if (key.size() == 16) {
        *out = crypto::Des3CbcEncrypt(key, Bytes(8, 0), challenge);
        return out->size() == kCryptogramLen;
    }
    if (key.size() != 24) return false;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t iv[8] = {0};
    out->assign(challenge.size() + 8, 0);
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out->data(), &n, challenge.data(), int(challenge.size())) != 1)
        return false;
    out->resize(size_t(n));
    return out->size() == kCryptogramLen;
}

// The PIN key file: the current directory's, else the application's.
FileNode* PinKeyFile(CardContext& ctx)
{
    if (FileNode* f = SecretKeyFileIn(ctx.session.currentDf)) return f;
    return SecretKeyFileIn(ctx.Application());
}

uint16_t TriesStatus(const SecretKeyEntry& k)
{
    return k.triesLeft == 0 ? kPinBlocked : uint16_t(kTriesLeft | (k.triesLeft & 0x0F));
}

// Entries of the key file; wiped when the handler is done with them.
struct Entries {
    std::vector<SecretKeyEntry> list;
    ~Entries()
    {
        for (auto& e : list) Wipe(e.value);
    }
};

CommandResult Verify(CardContext& ctx, const CommandApdu& cmd)
{
    if (!(cmd.p2 & 0x80)) return Sw(sw::kWrongP1P2);
    FileNode* keys = PinKeyFile(ctx);
    if (!keys) return Sw(sw::kDataNotFound);
    Entries entries{LoadSecretKeys(*keys)};
    SecretKeyEntry* key = FindSecretKey(entries.list, kKeyKindPin, cmd.p2 & 0x7F);
    if (!key) return Sw(sw::kDataNotFound);
    // The empty form always reports the tries, also while verified.
    if (cmd.data.empty()) return Sw(TriesStatus(*key));

    Bytes challenge = std::move(ctx.session.lastChallenge);
    ctx.session.lastChallenge.clear();  // consumed whatever the outcome
    if (key->triesLeft == 0) return Sw(kPinBlocked);
    if (cmd.data.size() != kCryptogramLen) return Sw(sw::kWrongLength);
    if (challenge.size() != kCryptogramLen) return Sw(kNoChallenge);
    Bytes expected;
    const bool match = Cryptogram(key->value, challenge, &expected) && crypto::SameSecret(expected, cmd.data);
    Wipe(expected);
    if (match) {
        key->triesLeft = key->maxTries;
        ctx.session.security = key->verifiedState;
    } else {
        --key->triesLeft;
        ctx.session.security = 0;
    }
    const uint16_t status = match ? sw::kOk : TriesStatus(*key);
    StoreSecretKeys(*keys, entries.list);
    ctx.modified = true;
    return Sw(status);
}

// 80 E5 04 id: tries byte (max << 4 | left) followed by the new value.
// Unblocking is the SO writing the user's key with full tries.
CommandResult UpdatePinKey(CardContext& ctx, const CommandApdu& cmd)
{
    FileNode* keys = PinKeyFile(ctx);
    if (!keys) return Sw(sw::kDataNotFound);
    Entries entries{LoadSecretKeys(*keys)};
    SecretKeyEntry* key = FindSecretKey(entries.list, kKeyKindPin, cmd.p2);
    if (!key) return Sw(sw::kDataNotFound);
    if (cmd.data.size() < 2 || cmd.data.size() > 256) return Sw(sw::kWrongLength);
    if (!ctx.Allows(key->changeAc)) return Sw(sw::kSecurityNotSatisfied);
    key->maxTries = cmd.data[0] >> 4;
    key->triesLeft = cmd.data[0] & 0x0F;
    Wipe(key->value);
    key->value.assign(cmd.data.begin() + 1, cmd.data.end());
    StoreSecretKeys(*keys, entries.list);
    ctx.modified = true;
    return Sw(sw::kOk);
}

}  // namespace

void RegisterPinCommands(CommandTable& t)
{
    t.Add({0x82, 0x01, kNeedsApplication, Verify, "VERIFY"});
    t.Add({0xE5, 0x04, kNeedsApplication, UpdatePinKey, "UPDATE PIN KEY"});
}

}  // namespace zemu
