// The emulated card's saved state read as the token's files: the file table,
// the container map and the module's map of key files per container. For
// tests that check what a token left on the card, or plant what another
// program would have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulator/card/state_codec.h"
#include "tests/support/emu_harness.h"

namespace harness {

using Bytes = std::vector<uint8_t>;

// The token's application folder and, in it, the file table.
constexpr unsigned kFidApplication = 0x5D17, kFidFileTable = 0x6F01;
// The file table: 30-byte records, FID (LE) at 0, directory name at 2
// (10 bytes), file name at 12 (12 bytes), logical size (LE) at 26. A record
// with FID 0 or FFFF, or no directory name, names no file.
constexpr size_t kTableRecord = 30, kTableFid = 0, kTableDirName = 2, kTableDirNameLength = 10, kTableFileName = 12,
                 kTableFileNameLength = 12, kTableSize = 26;
constexpr unsigned kTableNoFid = 0xFFFF;

// Container map "mscp"/"cmapfile": 86-byte records of the smart-card
// minidriver layout: 40 UTF-16LE name units, flags (0x01 valid), a reserved
// byte, the signature and the key exchange key sizes in bits (LE).
constexpr size_t kCmapRecord = 86, kCmapFlags = 80, kCmapSigBits = 82, kCmapExchBits = 84;
constexpr uint8_t kCmapValid = 0x01;

// Module map "internal"/"containermap": a 24-byte header, then per
// container index a 24-byte record of six LE words: the key files of the
// signature private and public key, of the exchange private and public key,
// then two zero words.
constexpr size_t kModuleMapHeader = 24, kModuleMapRecord = 24, kModuleMapFids = 4;

// The card's key files lie in this range (the tries file and the built-in
// key file among them).
constexpr unsigned kFirstKeyFid = 0x8000, kLastKeyFid = 0xC000;

unsigned Le16(const uint8_t* at);
unsigned Le32(const uint8_t* at);

// The emulator's card state now, saved to `file` and read back; without a
// master file (mf null) when it cannot be read.
zemu::PersistentState SavedCardState(const Emulator& emu, const std::string& file);

// The child `fid` of folder `df`; null when there is none (or no `df`).
zemu::FileNode* ChildFile(const zemu::FileNode* df, unsigned fid);

// Every card file's identifier in [first, last], the whole tree through.
std::set<unsigned> CardFileIds(const zemu::PersistentState& state, unsigned first = 0, unsigned last = 0xFFFF);

// A text field of a table record, up to its first NUL.
std::string TableField(const uint8_t* at, size_t length);

// The card file the file table names "dir"/"name", and through
// `tableRecord` (when given) its table record; null when the table does
// not name it.
zemu::FileNode* TableFile(const zemu::PersistentState& state, const std::string& dir, const std::string& name,
                          uint8_t** tableRecord = nullptr);

// The token files by "dir/name" as readers see them: cut at their logical size.
std::map<std::string, Bytes> TokenFiles(const zemu::PersistentState& state);

// The indexes of the container map's valid records.
std::vector<size_t> ValidContainers(const Bytes& cmap);

// The four key files the module map names for container `index` (signature
// private and public, exchange private and public); zeros beyond the file.
std::vector<unsigned> ModuleMapFids(const Bytes& moduleMap, size_t index);

// A valid container map record: `name` (ASCII) and the key sizes.
Bytes CmapRecordFor(const std::string& name, unsigned sigBits, unsigned exchBits);

// A module map record naming these key files, in ModuleMapFids' order.
Bytes ModuleMapRecordFor(const std::vector<unsigned>& fids);

}  // namespace harness
