// Key material the card keeps: entries of secret-key files (channel keys, PIN
// keys, secret key slots) and the components of asymmetric key files, held in
// the files' own records so they are saved with the card state.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/card/command_table.h"

namespace zemu {

// The referenced key is not in its file.
constexpr uint16_t kSwNoKey = 0x6984;

// Secret-key entry kinds as INSTALL SECRET KEY gives them.
constexpr uint8_t kKeyKindChannelEnc = 1;
constexpr uint8_t kKeyKindChannelMac = 2;
constexpr uint8_t kKeyKindPin = 4;
constexpr uint8_t kKeyKindSecret = 5;

struct SecretKeyEntry {
    uint8_t kind = 0;
    uint8_t id = 0;
    uint8_t useAc = 0x90;
    uint8_t changeAc = 0x90;
    uint8_t verifiedState = 0;  // security state after a successful VERIFY (PIN keys)
    uint8_t maxTries = 0;
    uint8_t triesLeft = 0;
    Bytes value;
};

// FileNode::ext tag of a secret-key file's entries.
constexpr uint16_t kExtSecretKeys = 0x4B45;
// FileNode::ext tags of asymmetric key components.
constexpr uint16_t kExtRsaE = 0x5245, kExtRsaN = 0x524E, kExtRsaD = 0x5244;
constexpr uint16_t kExtEcPrivate = 0x4550, kExtEcPublic = 0x4551;  // scalar; X || Y

// Entries of a key file in creation order; empty for a damaged record.
std::vector<SecretKeyEntry> LoadSecretKeys(const FileNode& file);
void StoreSecretKeys(FileNode& file, const std::vector<SecretKeyEntry>& entries);
// The first secret-key file (descriptor 10) directly in `df`; null when none.
FileNode* SecretKeyFileIn(FileNode* df);
// The key file of the current directory.
FileNode* CurrentKeyFile(CardContext& ctx);
SecretKeyEntry* FindSecretKey(std::vector<SecretKeyEntry>& entries, uint8_t kind, uint8_t id);

// Access-condition positions of asymmetric key files (86 08 ...).
constexpr size_t kAcKeyRead = 0, kAcKeyWrite = 1, kAcKeyUse = 2;
// Access-condition position of a secret-key file that guards adding entries.
constexpr size_t kAcKeyFileAdd = 1;

inline bool IsRsaKeyFile(const FileNode& f)
{
    return f.descriptor == kDescRsaPrivate || f.descriptor == kDescRsaPublic;
}
inline bool IsEcKeyFile(const FileNode& f) { return f.descriptor == kDescEcPrivate || f.descriptor == kDescEcPublic; }
inline bool IsPrivateKeyFile(const FileNode& f)
{
    return f.descriptor == kDescRsaPrivate || f.descriptor == kDescEcPrivate;
}

// The card's own HMAC-SHA-1 key: SHA-1 of "HMAC" || OEM id || serial.
Bytes CardHmacKey(const CardProfile& profile);

// Bytes of a record, empty when absent.
const Bytes& ExtOf(const FileNode& f, uint16_t tag);

}  // namespace zemu
