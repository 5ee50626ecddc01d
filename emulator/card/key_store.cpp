// Encoding of secret-key entries inside a key file's record: per entry seven
// header bytes, a one-byte value length, then the value.
#include "emulator/card/key_store.h"

namespace zemu {

namespace {
// Seven field bytes, then one value-length byte.
constexpr size_t kEntryHeader = 8;
}

// Returns an empty list when the record is missing. A truncated header or value anywhere also
// discards the whole record, so callers never see a partial list.
std::vector<SecretKeyEntry> LoadSecretKeys(const FileNode& file)
{
    std::vector<SecretKeyEntry> out;
    const Bytes& rec = ExtOf(file, kExtSecretKeys);
    size_t pos = 0;
    while (pos < rec.size()) {
        if (rec.size() - pos < kEntryHeader) return {};
        const uint8_t* p = rec.data() + pos;
        SecretKeyEntry e;
        e.kind = p[0];
        e.id = p[1];
        e.useAc = p[2];
        e.changeAc = p[3];
        e.verifiedState = p[4];
        e.maxTries = p[5];
        e.triesLeft = p[6];
        size_t len = p[7];
        pos += kEntryHeader;
        // Checked before copying, so a length byte larger than what remains returns empty instead
        // of reading past the record.
        if (rec.size() - pos < len) return {};
        e.value.assign(rec.begin() + pos, rec.begin() + pos + len);
        pos += len;
        out.push_back(std::move(e));
    }
    return out;
}

void StoreSecretKeys(FileNode& file, const std::vector<SecretKeyEntry>& entries)
{
    Bytes rec;
    for (const auto& e : entries) {
        rec.insert(rec.end(), {e.kind, e.id, e.useAc, e.changeAc, e.verifiedState, e.maxTries, e.triesLeft,
                               uint8_t(e.value.size())});
        Append(rec, e.value);
    }
    // The previous record goes through Wipe before the new one replaces it.
    Wipe(file.ext[kExtSecretKeys]);
    file.ext[kExtSecretKeys] = std::move(rec);
}

FileNode* SecretKeyFileIn(FileNode* df)
{
    if (!df) return nullptr;
    for (const auto& c : df->children)
        if (c->descriptor == kDescSecretKeys) return c.get();
    return nullptr;
}

FileNode* CurrentKeyFile(CardContext& ctx) { return SecretKeyFileIn(ctx.session.currentDf); }

// Matches on kind and id together and returns the first match. The pointer points into `entries`
// and becomes invalid if that vector reallocates.
SecretKeyEntry* FindSecretKey(std::vector<SecretKeyEntry>& entries, uint8_t kind, uint8_t id)
{
    for (auto& e : entries)
        if (e.kind == kind && e.id == id) return &e;
    return nullptr;
}

const Bytes& ExtOf(const FileNode& f, uint16_t tag)
{
    // A static empty value is returned so that the reference stays valid when the tag is absent.
    static const Bytes kEmpty;
    auto it = f.ext.find(tag);
    return it == f.ext.end() ? kEmpty : it->second;
}

}  // namespace zemu
