// Shared pieces of the cache and file-system tests: hex text, a card set up
// with a small file table, and the command handler run by peer processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs/file_cache_shm.h"
#include "common/fs/file_system_zarq.h"
#include "fake_card_token.h"

namespace qx {
namespace fs_test {

// Upper-case hex, two digits per byte, so {0x0A, 0xFF} gives "0AFF". An empty vector gives "-", so
// each field of a space-separated reply stays one non-empty token.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}

// Undoes Hex: "-" gives no bytes, and each later pair of characters becomes one byte. A trailing
// odd character is dropped by the i + 1 < size bound, and stoul throws on a pair that is not hex.
inline std::vector<uint8_t> Unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Byte i is seed + 7 * i cut to 8 bits, so seed 250 gives 250, 1, 8, 15 (250 + 7 = 257 wraps to
// 1).
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

inline tagFILE_RECORD FileRec(uint16_t fid, const std::string& dir, const std::string& file, uint16_t acl,
                              uint16_t size, uint16_t capacity)
{
    tagFILE_RECORD r;
    r.fid = fid;
    r.SetDirName(dir);
    r.SetFileName(file);
    r.acl = acl;
    r.size = size;
    r.capacity = capacity;
    return r;
}

// Builds the whole table zeroed, encodes the records from slot 0 in order and leaves later slots
// zero, then writes it as the table file. The records must not outnumber kFileTableRecords.
inline void WriteTable(const std::string& dir, const std::vector<tagFILE_RECORD>& records)
{
    std::vector<uint8_t> table(kFileTableRecords * kFileRecordSize, 0);
    for (size_t i = 0; i < records.size(); ++i) records[i].Encode(table.data() + i * kFileRecordSize);
    WriteCardFile(dir, kFileTableFid, table);
}

// The table and card files a low-level initialisation leaves on a token.
inline void WriteInitialisedCard(const std::string& dir)
{
    WriteTable(
        dir,
        {FileRec(DIRECTORY_FID, "mscp", "", 0, 0, 0), FileRec(DIRECTORY_FID, "pkcs11", "", 0, 0, 0),
         FileRec(DIRECTORY_FID, "internal", "", 0, 0, 0), FileRec(0x2400, "mscp", "cmapfile", 0xD000, 0, 3072),
         FileRec(0x2420, "internal", "containermap", 0xD000, 1024, 1024), FileRec(0x2440, "", "cardid", 0x9300, 16, 16),
         FileRec(DIRECTORY_FID, "tkinfdir", "", 0, 0, 0), FileRec(0x2460, "tkinfdir", "tokeninfo", 0xDB00, 48, 48)});
    // Each data file is written zero-filled at its full capacity, so cmapfile holds 3072 bytes
    // though its record says size 0, while the other three have size equal to capacity.
    WriteCardFile(dir, 0x2400, std::vector<uint8_t>(3072, 0));
    WriteCardFile(dir, 0x2420, std::vector<uint8_t>(1024, 0));
    WriteCardFile(dir, 0x2440, std::vector<uint8_t>(16, 0));
    WriteCardFile(dir, 0x2460, std::vector<uint8_t>(48, 0));
}

// The card commands as text, "R2400:0:100 W2400:10:10", then cleared.
inline std::string TakeLog(FakeCardToken& token)
{
    std::string out;
    char item[32];
    for (const CardCommand& c : token.log) {
        // Each entry is the kind letter, the fid as four hex digits, then decimal offset and
        // length. A space comes before every entry but the first.
        std::snprintf(item, sizeof item, "%s%c%04X:%u:%u", out.empty() ? "" : " ", c.kind, c.fid, c.offset, c.length);
        out += item;
    }
    // Clearing means the next call reports only the commands issued after this one.
    token.log.clear();
    return out;
}

// One process's view of a token: its own token object, cache and file
// system over the shared card directory, driven by text commands.
inline std::function<std::string(const std::string&)> TokenActor(const std::string& cardDir, const std::string& serial)
{
    // Held through a shared_ptr, so every copy of the returned function drives the same token,
    // cache and file system.
    struct State {
        std::unique_ptr<FakeCardToken> token;
        std::unique_ptr<CFileCacheShm> cache;
        std::unique_ptr<CFileSystemZarq> fs;
    };
    auto st = std::make_shared<State>();
    return [st, cardDir, serial](const std::string& line) -> std::string {
        // Built on the first command, not when the actor is made, so making an actor touches no
        // card files. The cache is bound to this actor's own token object.
        if (!st->token) {
            st->token.reset(new FakeCardToken(cardDir));
            st->cache.reset(new CFileCacheShm(st->token.get(), serial, kFileTableFid, kFileTableRecords, 0x10000));
        }
        auto fs = [&]() -> CFileSystemZarq& {
            // The file system is built only when an fs command first needs it, over the cache and
            // token already made, so cache-only scripts never create one.
            if (!st->fs) st->fs.reset(new CFileSystemZarq(st->cache.get(), st->token.get(), kFileTableFid, serial));
            return *st->fs;
        };
        // "-" stands for the empty directory name, which stream extraction cannot read as a token.
        auto dirArg = [](const std::string& d) { return d == "-" ? std::string() : d; };
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::ostringstream out;
        // Numeric arguments start at zero, so an absent one reads as 0. cookie is input to the
        // outdated checks and output of reads and writes.
        uint32_t fid = 0, offset = 0, cookie = 0, size = 0, capacity = 0;
        std::string hex, dir, file;
        std::vector<uint8_t> bytes;
        if (op == "read") {
            in >> std::hex >> fid;
            // Fids are read in hex. Result codes and cookies are printed in hex, and the reply is
            // "rv cookie bytes".
            const CK_RV rv = st->cache->Read(static_cast<uint16_t>(fid), 0, bytes, cookie);
            out << std::hex << rv << ' ' << cookie << ' ' << Hex(bytes);
        } else if (op == "write") {
            in >> std::hex >> fid >> std::dec >> offset >> hex;
            // std::hex stays set on the stream, so the command switches back to std::dec before
            // the decimal offset. The data arrives as Hex text.
            bytes = Unhex(hex);
            const CK_RV rv = st->cache->Write(static_cast<uint16_t>(fid), offset, bytes.data(),
                                              static_cast<uint32_t>(bytes.size()), cookie);
            out << std::hex << rv << ' ' << cookie;
        } else if (op == "outdated") {
            in >> std::hex >> fid >> cookie;
            // fid and cookie were both read in hex, matching how read and write print cookies. The
            // reply is 1 when the cache reports the cookie outdated.
            out << (st->cache->Outdated(static_cast<uint16_t>(fid), cookie) ? 1 : 0);
        } else if (op == "delete") {
            in >> std::hex >> fid;
            out << std::hex << st->cache->Delete(static_cast<uint16_t>(fid));
        } else if (op == "size") {
            in >> std::hex >> fid;
            const CK_RV rv = st->cache->GetSize(static_cast<uint16_t>(fid), size);
            // The size is printed in decimal after the hex result code.
            out << std::hex << rv << ' ' << std::dec << size;
        } else if (op == "index") {
            in >> std::hex >> fid;
            out << std::dec << st->cache->FindRecordByFID(static_cast<uint16_t>(fid));
        } else if (op == "forgetall") {
            out << std::hex << st->cache->ForgetAll();
        } else if (op == "init") {
            out << std::hex << st->cache->Initialize();
        } else if (op == "log") {
            out << TakeLog(*st->token);
        } else if (op == "tear") {
            // The flags set by tear, die and failread act on the fake token's next write or on
            // reads of the given fid.
            st->token->tearNextWrite = true;
        } else if (op == "die") {
            st->token->dieAfterNextWrite = true;
        } else if (op == "failread") {
            in >> std::hex >> fid;
            st->token->failReadOf = static_cast<uint16_t>(fid);
        } else if (op == "churn") {
            // Random writes to one file, reads of all three files, and, when
            // asked, a rebuild now and then; own file checked against the model.
            uint32_t n = 0, seed = 0, rebuildEvery = 0;
            in >> std::hex >> fid >> std::dec >> n >> seed >> rebuildEvery;
            // Linear congruential generator. The low 8 bits of the state are shifted away, so from
            // seed 0 the first state is 12345 and the first value 48.
            uint32_t state = seed;
            auto next = [&state]() {
                state = state * 1103515245u + 12345u;
                return state >> 8;
            };
            std::vector<uint8_t> model;
            // The model starts as the file's current content read through the cache. The loop
            // stops at the first result that is not CKR_OK, and that result is printed.
            CK_RV rv = st->cache->Read(static_cast<uint16_t>(fid), 0, model, cookie);
            for (uint32_t i = 0; i < n && rv == CKR_OK; ++i) {
                // off lies in [0, size) and len in [1, size - off], so a chunk never runs past the
                // end: with 16 bytes and off 10, len is 1 to 6.
                const uint32_t off = next() % model.size();
                const uint32_t len = 1 + next() % (model.size() - off);
                std::vector<uint8_t> chunk(len);
                for (auto& b : chunk) b = static_cast<uint8_t>(next());
                rv = st->cache->Write(static_cast<uint16_t>(fid), off, chunk.data(), len, cookie);
                // The model is updated as if the write landed. If it failed, rv stops the checks
                // and the loop before any comparison.
                std::copy(chunk.begin(), chunk.end(), model.begin() + off);
                // Reading the three table files between writes makes the cache serve other entries
                // before the own file is read back.
                for (uint16_t other : {0x2400, 0x2420, 0x2440})
                    if (rv == CKR_OK) rv = st->cache->Read(other, 0, bytes, cookie);
                if (rv == CKR_OK) rv = st->cache->Read(static_cast<uint16_t>(fid), 0, bytes, cookie);
                // A mismatch ends the command with the step number instead of a result code.
                if (rv == CKR_OK && bytes != model) return std::string("stale at ") + std::to_string(i);
                // With rebuildEvery nonzero, step 0 always rebuilds because 0 % n is 0. Zero turns
                // rebuilds off.
                if (rv == CKR_OK && rebuildEvery && i % rebuildEvery == 0) rv = st->cache->ForgetAll();
            }
            out << std::hex << rv;
        } else if (op == "fsread") {
            in >> dir >> file;
            const CK_RV rv = fs().ReadFile(dirArg(dir), file, 0, bytes, cookie);
            out << std::hex << rv << ' ' << cookie << ' ' << Hex(bytes);
        } else if (op == "fswrite") {
            in >> dir >> file >> offset >> hex;
            bytes = Unhex(hex);
            const CK_RV rv =
                fs().WriteFile(dirArg(dir), file, offset, bytes.data(), static_cast<uint32_t>(bytes.size()), cookie);
            out << std::hex << rv << ' ' << cookie;
        } else if (op == "fscreate") {
            in >> dir >> file >> size >> capacity;
            out << std::hex << fs().CreateFile(dirArg(dir), file, size, capacity, tagTEMPACL(0xD000), cookie);
        } else if (op == "fsresize") {
            in >> dir >> file >> hex;
            bytes = Unhex(hex);
            const CK_RV rv =
                fs().ResizeFile(dirArg(dir), file, static_cast<uint32_t>(bytes.size()), cookie, bytes.data());
            out << std::hex << rv << ' ' << cookie;
        } else if (op == "fsoutdated") {
            in >> dir >> file >> std::hex >> cookie;
            out << (fs().Outdated(dirArg(dir), file, cookie) ? 1 : 0);
        } else if (op == "fsdelete") {
            in >> dir >> file;
            out << std::hex << fs().DeleteFile(dirArg(dir), file);
        } else if (op == "fsindex") {
            in >> dir >> file;
            // CheckUpdate runs before the name lookup, and its code is printed beside the decimal
            // index.
            const CK_RV rv = fs().CheckUpdate();
            out << std::hex << rv << ' ' << std::dec << fs().FindRecordByNAME(dirArg(dir), file.c_str());
        } else if (op == "fslist") {
            in >> dir;
            std::vector<std::string> dirs, files;
            const CK_RV rv = fs().EnumFiles(dirArg(dir), dirs, files, cookie);
            out << std::hex << rv;
            // Directories come first, marked "d:", then plain file names.
            for (const std::string& d : dirs) out << " d:" << d;
            for (const std::string& f : files) out << ' ' << f;
        } else if (op == "fsinit") {
            out << std::hex << fs().Initialize(true);
        } else {
            // Any unknown command answers "?".
            out << "?";
        }
        return out.str();
    };
}

}  // namespace fs_test
}  // namespace qx
