// Key commands: GENERATE KEY PAIR, RSA and EC component writes, READ PUBLIC
// KEY, INSTALL SECRET KEY and UPDATE SECRET KEY. Key material sent without
// secure messaging may arrive under the share key agreed by 80 EA.
#include "emulator/card/card_crypto.h"
#include "emulator/card/card_pk.h"
#include "emulator/card/command_table.h"
#include "emulator/card/key_store.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

constexpr uint16_t kSwKeyExists = 0x6A89;
constexpr uint8_t kTypeRsa = 1, kTypeEc = 2;
constexpr uint8_t kRsaItemE = 1, kRsaItemN = 2, kRsaItemD = 3;
constexpr uint8_t kEcItemPrivate = 1, kEcItemPublic = 2;
constexpr unsigned kRsaMinBits = 512, kRsaMaxBits = 2048;
constexpr size_t kInstallHeader = 10;
constexpr uint8_t kUpdateSecretP1 = 0x05;
constexpr uint8_t kTagRsaE = 0x81, kTagRsaN = 0x82, kLongForm = 0x82;
constexpr uint8_t kTagEcX = 0x86, kTagEcY = 0x87;

FileNode* KeyFile(CardContext& ctx, uint16_t fid) { return FindChild(ctx.session.currentDf, fid); }

// Key material sent in plain after a share-key agreement comes encrypted
// when it is whole AES blocks.
Bytes Unshare(const CardContext& ctx, const Bytes& value)
{
    if (ctx.secure || ctx.session.shareKey.size() != crypto::kAesBlock || value.empty() ||
        value.size() % crypto::kAesBlock != 0)
        return value;
    return crypto::AesCbcDecrypt(ctx.session.shareKey, Bytes(crypto::kAesBlock, 0), value);
}

CommandResult Generate(CardContext& ctx, const CommandApdu& cmd)
{
    if (cmd.data.size() != 7) return Sw(sw::kWrongLength);
    const uint8_t* p = cmd.data.data();
    const uint8_t type = p[0];
    const unsigned bits = GetU16(p + 1);
    FileNode* prv = KeyFile(ctx, GetU16(p + 3));
    FileNode* pub = KeyFile(ctx, GetU16(p + 5));
    if (!prv || !pub) return Sw(sw::kFileNotFound);
    const bool rsa = type == kTypeRsa;
    if (type != kTypeRsa && type != kTypeEc) return Sw(sw::kWrongData);
    if (prv->descriptor != (rsa ? kDescRsaPrivate : kDescEcPrivate) ||
        pub->descriptor != (rsa ? kDescRsaPublic : kDescEcPublic))
        return Sw(sw::kWrongData);
    if (!ctx.Allows(prv->acs[kAcKeyWrite]) || !ctx.Allows(pub->acs[kAcKeyWrite])) return Sw(sw::kSecurityNotSatisfied);
    if (rsa ? (bits < kRsaMinBits || bits > kRsaMaxBits || bits % 64 != 0) : (bits != 192 && bits != 256))
        return Sw(sw::kWrongData);
    for (FileNode* f : {prv, pub})
        for (auto& rec : f->ext) Wipe(rec.second);
    prv->ext.clear();
    pub->ext.clear();
    if (rsa) {
        pk::RsaKey k;
        if (!pk::GenerateRsa(bits, &k)) return Sw(sw::kNoPreciseDiagnosis);
        prv->ext[kExtRsaN] = k.n;
        prv->ext[kExtRsaD] = k.d;
        pub->ext[kExtRsaN] = k.n;
        pub->ext[kExtRsaE] = k.e;
        Wipe(k.d);
    } else {
        pk::EcKey k;
        if (!pk::GenerateEc(bits / 8, &k)) return Sw(sw::kNoPreciseDiagnosis);
        prv->ext[kExtEcPrivate] = k.priv;
        prv->ext[kExtEcPublic] = k.pub;
        pub->ext[kExtEcPublic] = k.pub;
        Wipe(k.priv);
    }
    ctx.modified = true;
    return Sw(sw::kOk);
}

// FID(2) value; the file must be a key file of the right algorithm.
FileNode* ComponentTarget(CardContext& ctx, const CommandApdu& cmd, bool rsa, uint16_t* sw)
{
    if (cmd.p2 != 0) {
        *sw = sw::kWrongP1P2;
        return nullptr;
    }
    if (cmd.data.size() < 3) {
        *sw = sw::kWrongLength;
        return nullptr;
    }
    FileNode* f = KeyFile(ctx, GetU16(cmd.data.data()));
    if (!f) {
        *sw = sw::kFileNotFound;
        return nullptr;
    }
    if (rsa ? !IsRsaKeyFile(*f) : !IsEcKeyFile(*f)) {
        *sw = sw::kWrongData;
        return nullptr;
    }
    if (!ctx.Allows(f->acs[kAcKeyWrite])) {
        *sw = sw::kSecurityNotSatisfied;
        return nullptr;
    }
    return f;
}

CommandResult WriteRsaItem(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t status = 0;
    FileNode* f = ComponentTarget(ctx, cmd, true, &status);
    if (!f) return Sw(status);
    Bytes value(cmd.data.begin() + 2, cmd.data.end());
    switch (cmd.p1) {
        case kRsaItemE:
            if (value.size() > 8) return Sw(sw::kWrongData);
            f->ext[kExtRsaE] = value;
            break;
        case kRsaItemN:
            if (value.size() > kRsaMaxBits / 8) return Sw(sw::kWrongData);
            f->ext[kExtRsaN] = value;
            break;
        case kRsaItemD: {
            if (f->descriptor != kDescRsaPrivate) return Sw(sw::kWrongData);
            Bytes d = Unshare(ctx, value);
            Wipe(f->ext[kExtRsaD]);
            f->ext[kExtRsaD] = d;
            Wipe(d);
            break;
        }
        default:
            return Sw(sw::kWrongP1P2);
    }
    Wipe(value);
    ctx.modified = true;
    return Sw(sw::kOk);
}

CommandResult WriteEcItem(CardContext& ctx, const CommandApdu& cmd)
{
    uint16_t status = 0;
    FileNode* f = ComponentTarget(ctx, cmd, false, &status);
    if (!f) return Sw(status);
    Bytes value(cmd.data.begin() + 2, cmd.data.end());
    if (cmd.p1 == kEcItemPrivate) {
        if (f->descriptor != kDescEcPrivate || !pk::CurveKnown(value.size())) return Sw(sw::kWrongData);
        f->ext[kExtEcPrivate] = value;
        Wipe(value);
    } else if (cmd.p1 == kEcItemPublic) {
        if (value.size() % 2 != 0 || !pk::CurveKnown(value.size() / 2)) return Sw(sw::kWrongData);
        f->ext[kExtEcPublic] = value;
    } else {
        return Sw(sw::kWrongP1P2);
    }
    ctx.modified = true;
    return Sw(sw::kOk);
}

CommandResult ReadPublicKey(CardContext& ctx, const CommandApdu& cmd)
{
    if (cmd.data.size() != 2) return Sw(sw::kWrongLength);
    FileNode* f = KeyFile(ctx, GetU16(cmd.data.data()));
    if (!f) return Sw(sw::kFileNotFound);
    if (!IsRsaKeyFile(*f) && !IsEcKeyFile(*f)) return Sw(sw::kWrongData);
    if (!ctx.Allows(f->acs[kAcKeyRead]) && !ctx.Allows(f->acs[kAcKeyUse])) return Sw(sw::kSecurityNotSatisfied);
    Bytes out;
    if (IsRsaKeyFile(*f)) {
        const Bytes& e = ExtOf(*f, kExtRsaE);
        const Bytes& n = ExtOf(*f, kExtRsaN);
        if (e.empty() || n.empty()) return Sw(kSwNoKey);
        out = {kTagRsaE, uint8_t(e.size())};
        Append(out, e);
        out.insert(out.end(), {kTagRsaN, kLongForm});
        PutU16(out, uint16_t(n.size()));
        Append(out, n);
    } else {
        const Bytes& xy = ExtOf(*f, kExtEcPublic);
        if (xy.empty()) return Sw(kSwNoKey);
        const size_t cs = xy.size() / 2;
        out = {kTagEcX, uint8_t(cs)};
        out.insert(out.end(), xy.begin(), xy.begin() + cs);
        out.insert(out.end(), {kTagEcY, uint8_t(cs)});
        out.insert(out.end(), xy.begin() + cs, xy.end());
    }
    return CommandResult{out, sw::kOk};
}

// [0] kind [1] id [2] use AC [3] change AC [4..5] [6] [7] state after verify
// [8] FF [9] tries (max << 4 | remaining) [10..] value.
CommandResult InstallSecretKey(CardContext& ctx, const CommandApdu& cmd)
{
    if (cmd.data.size() <= kInstallHeader) return Sw(sw::kWrongLength);
    FileNode* file = CurrentKeyFile(ctx);
    if (!file) return Sw(sw::kFileNotFound);
    if (!ctx.Allows(file->acs[kAcKeyFileAdd])) return Sw(sw::kSecurityNotSatisfied);
    const uint8_t* p = cmd.data.data();
    if (cmd.data.size() - kInstallHeader > 255) return Sw(sw::kWrongLength);
    auto entries = LoadSecretKeys(*file);
    if (FindSecretKey(entries, p[0], p[1])) return Sw(kSwKeyExists);
    SecretKeyEntry e;
    e.kind = p[0];
    e.id = p[1];
    e.useAc = p[2];
    e.changeAc = p[3];
    e.verifiedState = p[7];
    e.maxTries = p[9] >> 4;
    e.triesLeft = p[9] & 0x0F;
    e.value.assign(cmd.data.begin() + kInstallHeader, cmd.data.end());
    entries.push_back(e);
    StoreSecretKeys(*file, entries);
    for (auto& x : entries) Wipe(x.value);
    Wipe(e.value);
    ctx.modified = true;
    return Sw(sw::kOk);
}

// 80 E5 05 id: 00 value. Secret slots of the current directory's key file.
CommandResult UpdateSecretKey(CardContext& ctx, const CommandApdu& cmd)
{
    if (cmd.data.size() < 2 || cmd.data[0] != 0x00) return Sw(sw::kWrongLength);
    FileNode* file = CurrentKeyFile(ctx);
    if (!file) return Sw(sw::kFileNotFound);
    auto entries = LoadSecretKeys(*file);
    SecretKeyEntry* e = FindSecretKey(entries, kKeyKindSecret, cmd.p2);
    if (!e) return Sw(sw::kDataNotFound);
    if (!ctx.Allows(e->changeAc)) return Sw(sw::kSecurityNotSatisfied);
    Bytes value = Unshare(ctx, Bytes(cmd.data.begin() + 1, cmd.data.end()));
    if (value.size() > 255) return Sw(sw::kWrongLength);
    Wipe(e->value);
    e->value = value;
    StoreSecretKeys(*file, entries);
    for (auto& x : entries) Wipe(x.value);
    Wipe(value);
    ctx.modified = true;
    return Sw(sw::kOk);
}

}  // namespace

void RegisterKeyCommands(CommandTable& t)
{
    t.Add({0x46, -1, kNeedsApplication, Generate, "GENERATE KEY PAIR"});
    t.Add({0xE7, -1, kNeedsApplication, WriteRsaItem, "WRITE RSA ITEM"});
    t.Add({0xE9, -1, kNeedsApplication, WriteEcItem, "WRITE EC ITEM"});
    t.Add({0xB4, -1, kNeedsApplication, ReadPublicKey, "READ PUBLIC KEY"});
    t.Add({0xE3, -1, 0, InstallSecretKey, "INSTALL SECRET KEY"});
    t.Add({0xE5, kUpdateSecretP1, kNeedsApplication, UpdateSecretKey, "UPDATE SECRET KEY"});
}

}  // namespace zemu
