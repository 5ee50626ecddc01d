/*
 * Reads the emulator's saved card state as a tree of file nodes and finds the token's files in it
 * through the file table in the application folder. SavedCardState has the emulator write its
 * state to a file and decodes it. The other readers start from that state's master file, so each
 * returns empty or null when the state has none. Table records are scanned whole, and the FID each
 * names is resolved among the application folder's children.
 */
#include "tests/support/card_state_files.h"

#include <algorithm>
#include <functional>

#include "tests/support/child_process.h"

namespace harness {

// Little-endian: bytes 34 12 give 0x1234, and Le32 joins two such halves, so 78 56 34 12 gives
// 0x12345678.
unsigned Le16(const uint8_t* at) { return at[0] | at[1] << 8; }
unsigned Le32(const uint8_t* at) { return Le16(at) | Le16(at + 2) << 16; }

zemu::PersistentState SavedCardState(const Emulator& emu, const std::string& file)
{
    emu.Control("save " + file);
    const std::string raw = ReadFile(file);
    zemu::PersistentState state;
    // A state that does not decode comes back with a null master file, which every reader below
    // treats as an empty card.
    if (!zemu::DecodeCardState(Bytes(raw.begin(), raw.end()), &state)) state.mf.reset();
    return state;
}

zemu::FileNode* ChildFile(const zemu::FileNode* df, unsigned fid)
{
    if (df == nullptr) return nullptr;
    // Only direct children are searched, and the first child with the FID wins.
    for (const auto& child : df->children)
        if (child->fid == fid) return child.get();
    return nullptr;
}

std::set<unsigned> CardFileIds(const zemu::PersistentState& state, unsigned first, unsigned last)
{
    std::set<unsigned> fids;
    if (!state.mf) return fids;
    // A std::function, not a plain lambda, so the walk can call itself; the range is inclusive,
    // and the master file itself counts.
    std::function<void(const zemu::FileNode&)> walk = [&](const zemu::FileNode& node) {
        if (node.fid >= first && node.fid <= last) fids.insert(node.fid);
        for (const auto& child : node.children) walk(*child);
    };
    walk(*state.mf);
    return fids;
}

std::string TableField(const uint8_t* at, size_t length)
{
    std::string text(reinterpret_cast<const char*>(at), length);
    // Without a NUL, find gives npos and the whole field is kept.
    return text.substr(0, text.find('\0'));
}

zemu::FileNode* TableFile(const zemu::PersistentState& state, const std::string& dir, const std::string& name,
                          uint8_t** tableRecord)
{
    zemu::FileNode* app = ChildFile(state.mf.get(), kFidApplication);
    zemu::FileNode* table = ChildFile(app, kFidFileTable);
    if (table == nullptr) return nullptr;
    // Only whole records are read; a shorter tail is ignored.
    for (size_t at = 0; at + kTableRecord <= table->content.size(); at += kTableRecord) {
        uint8_t* record = table->content.data() + at;
        if (TableField(record + kTableDirName, kTableDirNameLength) != dir ||
            TableField(record + kTableFileName, kTableFileNameLength) != name)
            continue;
        // The record is handed out even when the FID it names has no file in the application
        // folder. It points into the state's own table, so writing through it changes that state.
        if (tableRecord != nullptr) *tableRecord = record;
        return ChildFile(app, Le16(record + kTableFid));
    }
    return nullptr;
}

std::map<std::string, Bytes> TokenFiles(const zemu::PersistentState& state)
{
    std::map<std::string, Bytes> files;
    const zemu::FileNode* app = ChildFile(state.mf.get(), kFidApplication);
    const zemu::FileNode* table = ChildFile(app, kFidFileTable);
    if (table == nullptr) return files;
    for (size_t at = 0; at + kTableRecord <= table->content.size(); at += kTableRecord) {
        const uint8_t* record = table->content.data() + at;
        const unsigned fid = Le16(record + kTableFid);
        const std::string dir = TableField(record + kTableDirName, kTableDirNameLength);
        if (fid == 0 || fid == kTableNoFid || dir.empty()) continue;
        const zemu::FileNode* node = ChildFile(app, fid);
        Bytes content = node != nullptr ? node->content : Bytes();
        // Content is cut to the logical size but never grown: a 10-byte file with logical size 4
        // keeps 4 bytes, and a 3-byte file with size 8 keeps 3.
        content.resize(std::min<size_t>(content.size(), Le16(record + kTableSize)));
        files[dir + "/" + TableField(record + kTableFileName, kTableFileNameLength)] = content;
    }
    return files;
}

std::vector<size_t> ValidContainers(const Bytes& cmap)
{
    std::vector<size_t> valid;
    for (size_t at = 0; at + kCmapRecord <= cmap.size(); at += kCmapRecord)
        if (cmap[at + kCmapFlags] & kCmapValid) valid.push_back(at / kCmapRecord);
    return valid;
}

std::vector<unsigned> ModuleMapFids(const Bytes& moduleMap, size_t index)
{
    std::vector<unsigned> fids(kModuleMapFids, 0);
    // Container 1's record starts at 24 + 24 = 48; only its first four words are read.
    const size_t at = kModuleMapHeader + index * kModuleMapRecord;
    if (at + kModuleMapRecord > moduleMap.size()) return fids;
    for (size_t word = 0; word < kModuleMapFids; ++word) fids[word] = Le32(&moduleMap[at + 4 * word]);
    return fids;
}

Bytes CmapRecordFor(const std::string& name, unsigned sigBits, unsigned exchBits)
{
    Bytes r(kCmapRecord, 0);
    // Each ASCII character fills the low byte of one UTF-16LE unit, and its high byte stays zero.
    for (size_t i = 0; i < name.size(); ++i) r[2 * i] = uint8_t(name[i]);
    r[kCmapFlags] = kCmapValid;
    r[kCmapSigBits] = uint8_t(sigBits), r[kCmapSigBits + 1] = uint8_t(sigBits >> 8);
    r[kCmapExchBits] = uint8_t(exchBits), r[kCmapExchBits + 1] = uint8_t(exchBits >> 8);
    return r;
}

Bytes ModuleMapRecordFor(const std::vector<unsigned>& fids)
{
    Bytes r(kModuleMapRecord, 0);
    for (size_t word = 0; word < fids.size(); ++word)
        for (int i = 0; i < 4; ++i) r[4 * word + i] = uint8_t(fids[word] >> (8 * i));
    return r;
}

}  // namespace harness
