// File commands: SELECT, READ BINARY, UPDATE BINARY, CREATE FILE, DELETE FILE
// and LIST FILES, on FIDs relative to the current directory.
#include <algorithm>

#include "emulator/card/command_table.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

// SELECT and DELETE FILE take exactly a 2-byte FID.
constexpr size_t kFidLen = 2;
constexpr size_t kKb = 1024;

// fid is written only when the data has the right length.
bool ReadFid(const CommandApdu& cmd, uint16_t* fid)
{
    if (cmd.data.size() != kFidLen) return false;
    *fid = GetU16(cmd.data.data());
    return true;
}

// Directory commands outside the application while it exists mean the host
// lost its selection (another process reset the card): 69 85 makes it re-select.
bool OutsideApplication(const CardContext& ctx) { return ctx.Application() && !ctx.InApplication(); }

// The search order is: the MF FID, a child of the current DF, the current DF itself, its parent,
// and last a DF directly under the MF. An EF under the MF is found only while the MF is the
// current DF. Returns null when the card has no MF.
FileNode* Resolve(CardContext& ctx, uint16_t fid)
{
    FileNode* mf = ctx.card.mf.get();
    if (!mf) return nullptr;
    if (fid == kMfFid) return mf;
    FileNode* cur = ctx.session.currentDf;
    if (FileNode* n = FindChild(cur, fid)) return n;
    if (cur && cur->fid == fid) return cur;
    if (cur && cur->parent && cur->parent->fid == fid) return cur->parent;
    // Directories directly under the MF (the application) are reachable from anywhere.
    FileNode* top = FindChild(mf, fid);
    return top && top->IsDf() ? top : nullptr;
}

// Selecting a DF needs its select access condition and clears the current EF. Selecting an EF
// makes its parent the current DF. The reply is the node's FCP, cut by Le.
CommandResult Select(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t fid = 0;
    if (cmd.p1 != 0x00) return Sw(sw::kWrongP1P2);
    if (!ReadFid(cmd, &fid)) return Sw(sw::kWrongLength);
    FileNode* node = Resolve(ctx, fid);
    if (!node) return Sw(OutsideApplication(ctx) ? sw::kConditionsNotSatisfied : sw::kFileNotFound);
    if (node->IsDf()) {
        if (!ctx.Allows(node->acs[kAcDfSelect])) return Sw(sw::kSecurityNotSatisfied);
        ctx.session.currentDf = node;
        ctx.session.currentEf = nullptr;
    } else {
        ctx.session.currentDf = node->parent;
        ctx.session.currentEf = node;
    }
    Bytes fcp = BuildFcp(*node);
    fcp.resize(LeBound(cmd, fcp.size()));
    return CommandResult{fcp, sw::kOk};
}

FileNode* CurrentTransparent(CardContext& ctx)
{
    FileNode* ef = ctx.session.currentEf;
    // Only a transparent EF can be read or updated with BINARY commands.
    return ef && ef->IsTransparent() ? ef : nullptr;
}

// P1 P2 is a plain 16-bit offset: the host sets P1 bit 8 for offsets of 32K
// and above, so the card never reads it as a short file identifier.
size_t Offset(const CommandApdu& cmd) { return size_t(cmd.p1) << 8 | cmd.p2; }

// With no Le, the rest of the file is returned, capped at the I/O buffer. For example, a 3000-byte
// file with a 1 kB buffer gives 1024 bytes from offset 0. Le 2000 fits the file but is over the
// buffer, so it gives wrong length. Reading at offset == size with no Le returns 0 bytes.
CommandResult ReadBinary(CardContext& ctx, const CommandApdu& cmd)
{
    FileNode* ef = CurrentTransparent(ctx);
    if (!ef) return Sw(sw::kNoCurrentEf);
    if (!ctx.Allows(ef->acs[kAcEfRead])) return Sw(sw::kSecurityNotSatisfied);
    size_t off = Offset(cmd);
    size_t size = ef->content.size();
    if (off > size) return Sw(sw::kOffsetOutside);
    // Replies pass through the card's I/O buffer like commands do.
    size_t buffer = size_t(ctx.profile().bufferKb ? ctx.profile().bufferKb : 1) * kKb;
    size_t n = cmd.le ? cmd.le : std::min(size - off, buffer);
    // The offset check comes before the buffer check, so a read past the end reports the offset
    // error even when it is also too long.
    if (n > size - off) return Sw(sw::kOffsetOutside);
    if (n > buffer) return Sw(sw::kWrongLength);
    return CommandResult{Bytes(ef->content.begin() + off, ef->content.begin() + off + n), sw::kOk};
}

// Overwrites bytes in place and never grows the file. The data must fit between the offset and the
// end.
CommandResult UpdateBinary(CardContext& ctx, const CommandApdu& cmd)
{
    FileNode* ef = CurrentTransparent(ctx);
    if (!ef) return Sw(sw::kNoCurrentEf);
    if (!ctx.Allows(ef->acs[kAcEfUpdate])) return Sw(sw::kSecurityNotSatisfied);
    size_t off = Offset(cmd);
    size_t size = ef->content.size();
    if (off > size) return Sw(sw::kOffsetOutside);
    if (cmd.data.size() > size - off) return Sw(sw::kWrongLength);
    std::copy(cmd.data.begin(), cmd.data.end(), ef->content.begin() + off);
    ctx.modified = true;
    return Sw(sw::kOk);
}

// On a card with a tree, the checks run in order: MF FID, outside the application, no current DF,
// a duplicate FID among the children or equal to the DF's own FID, the create access condition,
// then memory.
CommandResult CreateFile(CardContext& ctx, const CommandApdu& cmd)
{
    auto node = std::make_unique<FileNode>();
    std::string why;
    if (!ParseCreateTemplate(cmd.data, node.get(), &why)) return Sw(sw::kWrongData);

    if (!ctx.card.mf) {
        // An erased card takes only a new MF.
        if (node->fid != kMfFid || !node->IsDf()) return Sw(sw::kFileNotFound);
        node->parent = nullptr;
        ctx.card.mf = std::move(node);
        ctx.session.currentDf = ctx.card.mf.get();
        ctx.session.currentEf = nullptr;
        ctx.modified = true;
        return Sw(sw::kOk);
    }
    if (node->fid == kMfFid) return Sw(sw::kConditionsNotSatisfied);
    if (OutsideApplication(ctx)) return Sw(sw::kConditionsNotSatisfied);
    FileNode* df = ctx.session.currentDf;
    if (!df) return Sw(sw::kFileNotFound);
    if (FindChild(df, node->fid) || df->fid == node->fid) return Sw(sw::kConditionsNotSatisfied);
    if (!ctx.Allows(df->acs[kAcDfCreate])) return Sw(sw::kSecurityNotSatisfied);
    size_t limit = size_t(ctx.profile().memoryKb) * kKb;
    // Each new file costs kFileOverhead on top of its content, counted against memoryKb * 1024.
    if (MemoryUsed(*ctx.card.mf) + kFileOverhead + node->content.size() > limit) return Sw(sw::kNoMemory);

    node->parent = df;
    FileNode* created = node.get();
    df->children.push_back(std::move(node));
    // A new DF becomes the current directory. A new EF becomes the current EF under the DF that is
    // already current.
    if (created->IsDf()) {
        ctx.session.currentDf = created;
        ctx.session.currentEf = nullptr;
    } else {
        ctx.session.currentEf = created;
    }
    ctx.modified = true;
    return Sw(sw::kOk);
}

// Deleting the MF needs the MF's delete condition, drops the whole tree and clears the selection.
CommandResult DeleteFile(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t fid = 0;
    if (!ReadFid(cmd, &fid)) return Sw(sw::kWrongLength);
    FileNode* mf = ctx.card.mf.get();
    if (!mf) return Sw(sw::kFileNotFound);
    if (fid == kMfFid) {
        if (!ctx.Allows(mf->acs[kAcDfDelete])) return Sw(sw::kSecurityNotSatisfied);
        ctx.card.mf.reset();
        ctx.session.currentDf = nullptr;
        ctx.session.currentEf = nullptr;
        // Personalisation starts: nothing is enforced until the next reset.
        ctx.session.personalising = true;
        ctx.modified = true;
        return Sw(sw::kOk);
    }
    if (OutsideApplication(ctx)) return Sw(sw::kConditionsNotSatisfied);
    FileNode* df = ctx.session.currentDf;
    FileNode* victim = FindChild(df, fid);
    // The current DF can delete itself unless it is the MF, since the MF has no parent.
    if (!victim && df && df->fid == fid && df->parent) victim = df;
    if (!victim) return Sw(sw::kFileNotFound);
    // The EF delete condition is checked on the victim even when the victim is a DF.
    if (!ctx.Allows(victim->acs[kAcEfDelete])) return Sw(sw::kSecurityNotSatisfied);

    FileNode* parent = victim->parent;
    // The selection must be moved off the victim before the erase, because erasing destroys the
    // victim and everything under it. Left in place, the current DF and EF pointers would point to
    // freed nodes.
    if (IsWithin(ctx.session.currentEf, victim)) ctx.session.currentEf = nullptr;
    if (IsWithin(ctx.session.currentDf, victim)) ctx.session.currentDf = parent;
    // The victim is always found among its parent's children, because it is either a child of df
    // or df itself with a parent.
    auto& siblings = parent->children;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                                [victim](const std::unique_ptr<FileNode>& c) { return c.get() == victim; }));
    ctx.modified = true;
    return Sw(sw::kOk);
}

CommandResult ListFiles(CardContext& ctx, const CommandApdu& cmd)
{
    FileNode* df = ctx.session.currentDf;
    if (!df) return Sw(sw::kFileNotFound);
    if (!ctx.Allows(df->acs[kAcDfSelect])) return Sw(sw::kSecurityNotSatisfied);
    Bytes d;
    for (const auto& c : df->children) PutU16(d, c->fid);
    // Rounding down to even keeps a FID from being split: Le 5 returns 4 bytes, which is two FIDs.
    d.resize(LeBound(cmd, d.size()) & ~size_t(1));
    return CommandResult{d, sw::kOk};
}

}  // namespace

void RegisterFileCommands(CommandTable& t)
{
    t.Add({0xA4, -1, 0, Select, "SELECT"});
    // READ BINARY, UPDATE BINARY and LIST FILES carry kNeedsApplication. SELECT, CREATE FILE and
    // DELETE FILE make their own OutsideApplication checks.
    t.Add({0xB0, -1, kNeedsApplication, ReadBinary, "READ BINARY"});
    t.Add({0xD6, -1, kNeedsApplication, UpdateBinary, "UPDATE BINARY"});
    t.Add({0xE0, -1, 0, CreateFile, "CREATE FILE"});
    t.Add({0xE4, -1, 0, DeleteFile, "DELETE FILE"});
    t.Add({0x34, -1, kNeedsApplication, ListFiles, "LIST FILES"});
}

}  // namespace zemu
