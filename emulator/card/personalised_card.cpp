// The initialised card image: files, keys, file table and data objects as the
// token's low-level initialisation leaves them.
#include "emulator/card/personalised_card.h"

#include <cstring>

#include "emulator/card/card_crypto.h"
#include "emulator/card/key_store.h"
#include "emulator/card/state_codec.h"

namespace zemu {

namespace {

// Fixed width of each file-table record, so record i starts at byte 30 × i.
constexpr size_t kFileRecord = 30;
// Room for 50 records; unused records stay zero.
constexpr size_t kFileTableSize = 1500;
// Records with this FID name a directory and have an empty file name.
constexpr uint16_t kDirRecordFid = 0xFFFF;
// Access-rule words of the file table.
constexpr uint16_t kRuleObjectFile = 0xD000;  // everyone reads, user writes
constexpr uint16_t kRuleCardId = 0x9300;      // everyone reads, administrator writes
constexpr uint16_t kRuleTokenInfo = 0xDB00;   // read and write for user, everyone, administrator

// GUID "2D71C0E8-6A3F-4b19-B5E2-07C4D9A86E31" in its binary field order.
const Bytes kCardGuid = HexBytes("E8C0712D3F6A194BB5E207C4D9A86E31");

// Sets the first four access conditions; the last four are always FF.
Bytes Acs(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) { return Bytes{a0, a1, a2, a3, 0xFF, 0xFF, 0xFF, 0xFF}; }

Bytes DfName(const char* text)
{
    // The name is zero-padded to 16 bytes, the length that ParseCreateTemplate allows for 84.
    Bytes n(16, 0);
    std::memcpy(n.data(), text, std::strlen(text));
    return n;
}

FileNode* AddChild(FileNode* df, std::unique_ptr<FileNode> node)
{
    // The parent pointer is set before ownership moves into `children`. The returned raw pointer
    // stays valid because `df` owns the node.
    node->parent = df;
    FileNode* raw = node.get();
    df->children.push_back(std::move(node));
    return raw;
}

FileNode* AddEf(FileNode* df, uint16_t fid, uint16_t size, const Bytes& acs, const Bytes& content = {})
{
    auto n = std::make_unique<FileNode>();
    n->fid = fid;
    n->descriptor = kDescTransparent;
    n->size = size;
    n->acs = acs;
    n->content = content;
    // The body is padded with zeros, or cut, to exactly `size` bytes.
    n->content.resize(size, 0);
    return AddChild(df, std::move(n));
}

FileNode* AddKeyFile(FileNode* df, uint16_t fid, uint8_t kind)
{
    auto n = std::make_unique<FileNode>();
    n->fid = fid;
    n->descriptor = kDescSecretKeys;
    n->keyInfo = {kind};
    // Every key file built here gets these same access conditions; `kind` goes into keyInfo as its
    // single 85 byte.
    n->acs = Bytes{0xFF, 0x90, 0xFF, 0xFF, 0x9F, 0xFF, 0xFF, 0xFF};
    return AddChild(df, std::move(n));
}

SecretKeyEntry Entry(uint8_t kind, uint8_t id, uint8_t useAc, uint8_t changeAc, const Bytes& value)
{
    SecretKeyEntry e;
    e.kind = kind;
    e.id = id;
    e.useAc = useAc;
    e.changeAc = changeAc;
    e.value = value;
    return e;
}

// A PIN key as the initialisation installs it: state 06 for the user, 08 for
// the SO after a VERIFY; all tries left.
SecretKeyEntry PinEntry(uint8_t id, uint8_t changeAc, uint8_t maxTries, const Bytes& hash)
{
    SecretKeyEntry e = Entry(kKeyKindPin, id, 0x90, changeAc, hash);
    // Key 1 (the user PIN) reaches state 06 on a successful VERIFY; any other id reaches 08.
    e.verifiedState = id == 1 ? 0x06 : 0x08;
    e.maxTries = e.triesLeft = maxTries;
    return e;
}

void AddChannelKeys(std::vector<SecretKeyEntry>& keys, const CardProfile& p)
{
    keys.push_back(Entry(kKeyKindChannelEnc, 0, 0x90, 0x90, p.staticEncKey));
    keys.push_back(Entry(kKeyKindChannelMac, 0, 0x90, 0x90, p.staticMacKey));
}

void PutLe16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// One 30-byte file-table record: fid, directory name (10), file name (12),
// rule word, size, capacity; little-endian.
void PutRecord(Bytes& table, size_t index, uint16_t fid, const std::string& dir, const std::string& file, uint16_t rule,
               uint16_t size, uint16_t capacity)
{
    // For example, index 7 starts at byte 210. The FID sits at 210, the directory at 212 to 221,
    // the file name at 222 to 233, the rule at 234, the size at 236 and the capacity at 238.
    const size_t at = index * kFileRecord;
    PutLe16(table, at, fid);
    // Names are cut to the field width and are not terminated when they fill it; shorter names
    // rely on the table being zeroed.
    std::memcpy(&table[at + 2], dir.data(), std::min<size_t>(dir.size(), 10));
    std::memcpy(&table[at + 12], file.data(), std::min<size_t>(file.size(), 12));
    PutLe16(table, at + 24, rule);
    PutLe16(table, at + 26, size);
    PutLe16(table, at + 28, capacity);
}

void PutLe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

Bytes PinHashOf(const std::string& pin)
{
    // The result is the 20-byte digest followed by the four-byte length, 24 bytes in all. For
    // "12345678", the digest is followed by 00 00 00 08.
    Bytes h = crypto::Sha1(Bytes(pin.begin(), pin.end()));
    PutU32(h, uint32_t(pin.size()));
    return h;
}

Bytes TokenInfoBytes(const PersonalisationSpec& spec)
{
    // The label area (bytes 0 to 31) is space-padded. A label longer than 32 bytes is cut, and the
    // flags and time-out are written little-endian.
    Bytes b(48, ' ');
    std::memcpy(b.data(), spec.label.data(), std::min<size_t>(spec.label.size(), 32));
    PutLe32(b, 32, spec.tokenFlags);
    PutLe32(b, 36, spec.loginTimeOutMs);
    // A tail shorter than eight bytes is zero-filled; bytes beyond eight are ignored.
    for (size_t i = 0; i < 8; ++i) b[40 + i] = i < spec.initRecordTail.size() ? spec.initRecordTail[i] : 0;
    return b;
}

void LayOutPersonalisedCard(PersistentState& card, const PersonalisationSpec& spec)
{
    const CardProfile& p = card.profile;
    // Data objects and card-wide records are cleared, and the file tree is replaced below by
    // assigning a new MF; the profile is left as it was.
    card.dataObjects.clear();
    card.ext.clear();

    card.mf = MakeDf(kMfFid, DfName("1PAY.SYS.DDF01"), 0x10, Acs(0x90, 0x90, 0xFF, 0x90));
    FileNode* mf = card.mf.get();
    // Takes bytes 7 to 17 of data83, clamped to its length, and pads them to 11 bytes before the
    // OEM id is appended. AddEf then cuts the file to 15 bytes, so at most four bytes of the OEM
    // id are kept.
    Bytes oemFile(p.data83.begin() + std::min<size_t>(7, p.data83.size()),
                  p.data83.begin() + std::min<size_t>(18, p.data83.size()));
    oemFile.resize(11, 0);
    Append(oemFile, p.oemId);
    AddEf(mf, kFidOemFile, 15, Acs(0x90, 0x90, 0xFF, 0x90), oemFile);
    std::vector<SecretKeyEntry> mfKeys;
    AddChannelKeys(mfKeys, p);
    // The MF key file holds only the two channel keys.
    StoreSecretKeys(*AddKeyFile(mf, kFidMfKeys, 0x10), mfKeys);

    FileNode* app = AddChild(mf, MakeDf(kApplicationFid, DfName("VARNSTONE-QXPK"), 0x7F, Acs(0x90, 0x96, 0xFF, 0x96)));

    Bytes table(kFileTableSize, 0);
    // The directory records come before the file records that name them, and the table order here
    // is the order the records are written in.
    PutRecord(table, 0, kDirRecordFid, "mscp", "", 0, 0, 0);
    PutRecord(table, 1, kDirRecordFid, "pkcs11", "", 0, 0, 0);
    PutRecord(table, 2, kDirRecordFid, "internal", "", 0, 0, 0);
    PutRecord(table, 3, kFidContainerMapFile, "mscp", "cmapfile", kRuleObjectFile, 0, 0x0C00);
    PutRecord(table, 4, kFidContainerMapInternal, "internal", "containermap", kRuleObjectFile, 0x0400, 0x0400);
    PutRecord(table, 5, kFidCardId, "", "cardid", kRuleCardId, 0x10, 0x10);
    PutRecord(table, 6, kDirRecordFid, "tkinfdir", "", 0, 0, 0);
    PutRecord(table, 7, kFidTokenInfo, "tkinfdir", "tokeninfo", kRuleTokenInfo, 0x30, 0x30);
    AddEf(app, kFidFileTable, kFileTableSize, Acs(0x90, 0x96, 0xFF, 0x96), table);

    FileNode* keyFile = AddKeyFile(app, kFidAppKeys, 0x60);
    std::vector<SecretKeyEntry> keys;
    AddChannelKeys(keys, p);
    keys.push_back(PinEntry(1, 0x96, spec.userMaxTries, PinHashOf(spec.userPin)));
    keys.push_back(PinEntry(2, 0xB8, spec.soMaxTries, PinHashOf(spec.soPin)));
    // The tries file holds the two maximum try counts, user first, matching the PIN entries above.
    AddEf(app, kFidTries, 2, Acs(0x90, 0x96, 0xFF, 0x96), Bytes{spec.userMaxTries, spec.soMaxTries});
    // There are 22 zero-valued secret slots: ids 11 to 1B with 32-byte values, then ids 01 to 0B
    // with 24-byte values. They are stored in this order, after the PIN keys.
    for (uint8_t i = 0; i < 11; ++i) keys.push_back(Entry(kKeyKindSecret, uint8_t(0x11 + i), 0xB6, 0xB6, Bytes(32, 0)));
    for (uint8_t i = 0; i < 11; ++i) keys.push_back(Entry(kKeyKindSecret, uint8_t(0x01 + i), 0xB6, 0xB6, Bytes(24, 0)));
    StoreSecretKeys(*keyFile, keys);

    // The card-hash key file; its built-in key is the module's to install.
    auto builtin = std::make_unique<FileNode>();
    builtin->fid = kFidBuiltinKey;
    builtin->descriptor = kDescRsaPrivate;
    builtin->keyInfo = {0x04, 0x00};
    builtin->acs = Acs(0xFF, 0x96, 0x90, 0xBF);
    AddChild(app, std::move(builtin));

    Bytes guidObject = HexBytes(
        "302F020100"
        "16044D534654"
        "3024"
        "0410");
    // The object is a fixed prefix, the GUID, a fixed two-byte header, and then the bitwise
    // complement of every GUID byte.
    Append(guidObject, kCardGuid);
    Append(guidObject, HexBytes("0410"));
    for (uint8_t b : kCardGuid) guidObject.push_back(uint8_t(~b));
    card.dataObjects[0x7F68] = guidObject;

    AddEf(app, kFidContainerMapFile, 0x0C00, Acs(0x90, 0x96, 0xFF, 0x96));
    AddEf(app, kFidContainerMapInternal, 0x0400, Acs(0x90, 0x96, 0xFF, 0x96));
    Bytes cardId = p.serial;
    // The serial is padded or cut to 8 bytes, then the last 8 GUID bytes are added, which gives
    // the 16 bytes the file declares.
    cardId.resize(8, 0);
    Append(cardId, Bytes(kCardGuid.begin() + 8, kCardGuid.end()));
    AddEf(app, kFidCardId, 0x10, Acs(0x90, 0xB8, 0xFF, 0xB8), cardId);
    AddEf(app, kFidTokenInfo, 0x30, Acs(0x90, 0x90, 0xFF, 0x96), TokenInfoBytes(spec));
}

Bytes PersonalisedCardState(const CardProfile& profile, const PersonalisationSpec& spec)
{
    PersistentState state;
    state.profile = profile;
    // The layout is built in a fresh state holding only the profile and is returned in encoded
    // form.
    LayOutPersonalisedCard(state, spec);
    return EncodeCardState(state);
}

std::unique_ptr<ZarqCard> MakePersonalisedCard(const CardProfile& profile, const PersonalisationSpec& spec)
{
    auto card = MakeZarqCard(profile, CardPreset::Blank);
    // The card is built by loading the encoded image, so it goes through the same path as a saved
    // state. The result is null when LoadState rejects the image.
    if (!card->LoadState(PersonalisedCardState(profile, spec))) return nullptr;
    return card;
}

}  // namespace zemu
