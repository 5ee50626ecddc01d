// Data-object commands: GET DATA 81..86 and 7F68, PUT DATA 0181 and 7F68.
#include "emulator/card/command_table.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

// A stored 0181 object replaces the answer to GET DATA 81 that is built from the profile.
constexpr uint16_t kObjOemSerial = 0x0181;
constexpr uint16_t kObjCardId = 0x7F68;
// The built 81 answer is padded to 32 bytes, and PUT DATA 0181 demands exactly 32.
constexpr size_t kObj81Len = 32;
// The 82 answer is 16 bytes. Only byte 3 (total kB) and byte 4 (free kB) are filled.
constexpr size_t kObj82Len = 16;
constexpr uint8_t kChannelFips = 0x01;
constexpr size_t kKb = 1024;

bool RequiresSm(const CardProfile& p) { return p.sm != SmKind::None && p.smRequired; }

// Without a stored object, the answer is the 4-byte OEM id plus the 8-byte serial, zero-padded to
// 32. It is then cut to data81Length, which can shorten the answer but never lengthen it. For
// example, a length of 10 gives the OEM id and the first 6 serial bytes.
Bytes OemSerial(const CardContext& ctx)
{
    auto it = ctx.card.dataObjects.find(kObjOemSerial);
    Bytes d;
    if (it != ctx.card.dataObjects.end()) {
        d = it->second;
    } else {
        d = ctx.profile().oemId;
        Append(d, ctx.profile().serial);
        d.resize(kObj81Len, 0);
    }
    if (d.size() > ctx.profile().data81Length) d.resize(ctx.profile().data81Length);
    return d;
}

// With memoryKb 64 and 10000 bytes used, total is 65536 and free is 55536 / 1024 = 54, rounded
// down. Both values are capped at 255. With no MF, nothing counts as used.
Bytes Memory(const CardContext& ctx)
{
    size_t total = size_t(ctx.profile().memoryKb) * kKb;
    size_t used = ctx.card.mf ? MemoryUsed(*ctx.card.mf) : 0;
    size_t freeKb = used >= total ? 0 : (total - used) / kKb;
    size_t totalKb = ctx.profile().memoryKb;
    Bytes d(kObj82Len, 0);
    d[3] = uint8_t(totalKb > 255 ? 255 : totalKb);
    d[4] = uint8_t(freeKb > 255 ? 255 : freeKb);
    return d;
}

// The answer is a 2-byte count, then 12 bytes per record (4 + 2 + 2 + 4). The 19 card-heavy
// records give 2 + 228 = 230 bytes.
Bytes Mechanisms(const CardProfile& p)
{
    Bytes d;
    PutU16(d, p.mechCountOverride ? p.mechCount : uint16_t(p.mechanisms.size()));
    for (const auto& m : p.mechanisms) {
        PutU32(d, m.type);
        PutU16(d, m.minSize);
        PutU16(d, m.maxSize);
        PutU32(d, m.flags);
    }
    return d;
}

// Channel description at the fixed positions the host reads: 80 01 cipher,
// fillers, 84 01 SM-required at 14, 85 filler, 86 01 sensor at 29, 87 01 FIPS at 32.
Bytes ChannelDescription(const CardProfile& p)
{
    // Both Aes and AesFips report cipher 01. FIPS shows only in the 87 entry.
    uint8_t cipher = p.sm == SmKind::Des3 ? 0x02 : p.sm == SmKind::None ? 0x00 : 0x01;
    Bytes d = {0x80, 0x01, cipher, 0x81, 0x01, 0x00, 0x82, 0x01, 0x00, 0x83, 0x03, 0x00, 0x00, 0x00};
    d.insert(d.end(), {0x84, 0x01, uint8_t(RequiresSm(p) ? 1 : 0)});
    d.insert(d.end(), {0x85, 0x0A});
    // The 85 entry is ten zero bytes, so the sensor entry starts at 29. The whole answer is 35
    // bytes long.
    d.insert(d.end(), 10, 0x00);
    d.insert(d.end(), {0x86, 0x01, uint8_t(p.fingerprintSensor ? 1 : 0)});
    d.insert(d.end(), {0x87, 0x01, uint8_t(p.sm == SmKind::AesFips ? kChannelFips : 0)});
    return d;
}

// P2 picks the object, and the reply is cut to the length LeBound allows. An unknown tag gives
// data not found.
CommandResult GetData(CardContext& ctx, const CommandApdu& cmd)
{
    uint8_t tag = cmd.p2;
    // Only the channel description is readable before the channel exists.
    if (!ctx.secure && RequiresSm(ctx.profile()) && tag != 0x86) return Sw(sw::kSmObjectsWrong);
    Bytes d;
    switch (tag) {
        case 0x81:
            d = OemSerial(ctx);
            break;
        case 0x82:
            d = Memory(ctx);
            break;
        case 0x83:
            d = ctx.profile().data83;
            break;
        case 0x84:
            d = {ctx.profile().bufferKb};
            break;
        case 0x85:
            d = Mechanisms(ctx.profile());
            break;
        case 0x86:
            d = ChannelDescription(ctx.profile());
            break;
        default:
            return Sw(sw::kDataNotFound);
    }
    d.resize(LeBound(cmd, d.size()));
    return CommandResult{d, sw::kOk};
}

// Serves only objects that PUT DATA stored, with P1 P2 as the tag, for example 7F68.
CommandResult GetDataObject(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t tag = uint16_t(cmd.p1 << 8 | cmd.p2);
    auto it = ctx.card.dataObjects.find(tag);
    if (it == ctx.card.dataObjects.end()) return Sw(sw::kDataNotFound);
    Bytes d = it->second;
    d.resize(LeBound(cmd, d.size()));
    return CommandResult{d, sw::kOk};
}

// 0181 must be exactly 32 bytes. 7F68 takes any non-empty value. Every other tag gives data not
// found. A new write replaces the earlier value.
CommandResult PutData(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t tag = uint16_t(cmd.p1 << 8 | cmd.p2);
    if (tag == kObjOemSerial) {
        if (cmd.data.size() != kObj81Len) return Sw(sw::kWrongLength);
    } else if (tag != kObjCardId) {
        return Sw(sw::kDataNotFound);
    }
    if (cmd.data.empty()) return Sw(sw::kWrongLength);
    ctx.card.dataObjects[tag] = cmd.data;
    // Marks the persistent state as changed.
    ctx.modified = true;
    return Sw(sw::kOk);
}

}  // namespace

void RegisterDataCommands(CommandTable& t)
{
    // P1 01 sends the 81 to 86 objects (tag in P2) to GetData. P1 7F sends the 7Fxx objects to
    // GetDataObject.
    t.Add({0xCA, 0x01, kPlainAllowed, GetData, "GET DATA"});
    t.Add({0xCA, 0x7F, 0, GetDataObject, "GET DATA"});
    t.Add({0xDA, -1, 0, PutData, "PUT DATA"});
}

}  // namespace zemu
