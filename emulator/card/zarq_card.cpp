// The emulated card: power, APDU execution (secure messaging, dispatch,
// fault knobs, GET RESPONSE modes) and the transcript record of each command.
#include "emulator/card/zarq_card.h"

#include <algorithm>

#include "emulator/card/personalised_card.h"
#include "emulator/card/state_codec.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

// T=1 card: TS 3B, T0 88 (TD1, 8 historical bytes), TD1 80 (TD2), TD2 01 (T=1), TCK.
Bytes MakeAtr()
{
    Bytes atr = {0x3B, 0x88, 0x80, 0x01, 'Z', 'A', 'R', 'Q', 0x01, 0x00, 0x00, 0x00};
    uint8_t tck = 0;
    // TCK is the XOR of every byte from T0 onward, so T0 through TCK together XOR to zero. TS is
    // left out.
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

constexpr uint8_t kInsGetResponse = 0xC0;
// The size of each piece in split replies and in chunked GET RESPONSE.
constexpr size_t kResponseChunk = 256;
// Successful replies longer than this get the extra 61 00 trailer when that fault is on.
constexpr size_t kLongReply = 253;
constexpr size_t kKb = 1024;

Bytes WithSw(Bytes data, uint16_t sw)
{
    PutU16(data, sw);
    return data;
}

Bytes PlainImage(const CommandApdu& c)
{
    Bytes b = {c.cla, c.ins, c.p1, c.p2};
    Append(b, c.data);
    return b;
}

// For example, 44 bytes left gives 0x612C, while 300 bytes left gives 0x6100, since 256 or more
// cannot fit in one byte.
uint16_t MoreData(size_t rest) { return uint16_t(0x6100 | (rest >= 256 ? 0 : rest)); }

}  // namespace

// Builds an MF with fixed access bytes, then the tree the preset asks for, then the command table.
// ResetSession comes last so the current DF points at the MF built here.
ZarqCard::ZarqCard(const CardProfile& profile, CardPreset preset)
{
    card_.profile = profile;
    card_.mf = MakeDf(kMfFid, Bytes(), 0, Bytes{0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF, 0xFF});
    if (preset == CardPreset::Application) {
        // The application name is padded with zero bytes to 16.
        Bytes name(16, 0);
        const char kName[] = "VARNSTONE-QXPK";
        std::copy(kName, kName + sizeof kName - 1, name.begin());
        auto app = MakeDf(kApplicationFid, name, 127, Bytes{0x90, 0x96, 0xFF, 0x96, 0xFF, 0xFF, 0xFF, 0xFF});
        app->parent = card_.mf.get();
        card_.mf->children.push_back(std::move(app));
    } else if (preset == CardPreset::Initialised) {
        LayOutPersonalisedCard(card_);
    }
    RegisterChannelCommands(table_);
    RegisterDataCommands(table_);
    RegisterFileCommands(table_);
    RegisterPinCommands(table_);
    RegisterFingerCommands(table_);
    RegisterKeyCommands(table_);
    RegisterSecurityCommands(table_);
    ResetSession();
}

std::unique_ptr<ZarqCard> MakeZarqCard(const CardProfile& profile, CardPreset preset)
{
    return std::make_unique<ZarqCard>(profile, preset);
}

// The share key and the last challenge are wiped before the session is replaced, so the old secret
// bytes are cleared and not just dropped.
void ZarqCard::ResetSession()
{
    channel_.Close();
    Wipe(session_.shareKey);
    Wipe(session_.lastChallenge);
    session_ = SessionState{};
    session_.currentDf = card_.mf.get();
    // A card without its application is being personalised: nothing is enforced yet.
    CardContext ctx{card_, session_, channel_, faults_};
    session_.personalising = ctx.Application() == nullptr;
}

Bytes ZarqCard::PowerOn()
{
    powered_ = true;
    ResetSession();
    return MakeAtr();
}

void ZarqCard::PowerOff()
{
    powered_ = false;
    ResetSession();
}

// The channel is closed because its session keys came from the old profile. Bumping the generation
// marks the card as changed.
void ZarqCard::SetProfile(const CardProfile& profile)
{
    card_.profile = profile;
    channel_.Close();
    ++generation_;
}

Bytes ZarqCard::SaveState() const { return EncodeCardState(card_); }

// On a failed decode the current card and session stay exactly as they were.
bool ZarqCard::LoadState(const Bytes& state)
{
    PersistentState loaded;
    if (!DecodeCardState(state, &loaded)) return false;
    card_ = std::move(loaded);
    ResetSession();
    return true;
}

// Rules that match the instruction but are still counting down their skip are decremented, even
// after another rule has fired. For example, with two rules for B0, one skipping 1 and one
// skipping 0, the first B0 is answered by the second rule and leaves the first due next time.
bool ZarqCard::TakeInjection(uint8_t ins, uint16_t* sw)
{
    // Every rule counts every command it matches; the first one due answers.
    bool fired = false;
    for (auto it = faults_.injections.begin(); it != faults_.injections.end();) {
        if (it->ins >= 0 && it->ins != ins) {
            ++it;
        } else if (it->skip > 0) {
            --it->skip;
            ++it;
        } else if (!fired) {
            fired = true;
            *sw = it->sw;
            // A rule is removed when its last use has been taken.
            it = --it->times == 0 ? faults_.injections.erase(it) : it + 1;
        } else {
            ++it;
        }
    }
    return fired;
}

// Every path ends with a status word, so reading the last two bytes is always valid. Deliver sets
// rec.sw itself when it splits a reply.
Bytes ZarqCard::ProcessApdu(const Bytes& apdu, const std::string& client)
{
    ApduRecord rec;
    rec.client = client;
    Bytes out;
    CommandApdu wire;
    if (!powered_) {
        rec.command = apdu;
        rec.note = "card not powered";
        out = WithSw({}, sw::kNoPreciseDiagnosis);
    } else if (ParseCommand(apdu, &wire) != ParseStatus::Ok) {
        rec.command = apdu;
        rec.note = "malformed command";
        session_.hasPending = false;
        out = WithSw({}, sw::kWrongLength);
    } else {
        // Only the parsed length is recorded, so padding after the command is dropped.
        rec.command.assign(apdu.begin(), apdu.begin() + wire.length);
        out = Execute(wire, rec);
    }
    rec.response = out;
    if (rec.sw == 0) rec.sw = GetU16(&out[out.size() - 2]);
    if (hook_) hook_(rec);
    return out;
}

Bytes ZarqCard::Execute(const CommandApdu& wire, ApduRecord& rec)
{
    bool secure = (wire.cla & 0x0C) == 0x0C;
    // Only plain-class GET RESPONSE reads pending data. Every other command drops what is left of
    // an earlier reply.
    if (wire.ins == kInsGetResponse && (wire.cla & 0x0C) == 0) {
        rec.note = "GET RESPONSE";
        return GetResponse();
    }
    session_.hasPending = false;
    Wipe(session_.pending);

    // A zero buffer-size byte still means the smallest buffer.
    size_t buffer = (card_.profile.bufferKb ? card_.profile.bufferKb : 1) * kKb;
    if (wire.length > buffer) {
        rec.note = "longer than the card buffer";
        return WithSw({}, sw::kWrongLength);
    }

    CommandApdu cmd;
    rec.secure = secure;
    // Class bits 0x08 without 0x04 would mean secure messaging without a MAC over the header,
    // which this card refuses.
    if ((wire.cla & 0x0C) == 0x08) {
        rec.note = "class without command header authentication";
        return WithSw({}, sw::kSmObjectsWrong);
    }
    if (secure) {
        switch (channel_.Unwrap(wire, &cmd)) {
            case SecureChannel::UnwrapResult::Ok:
                break;
            case SecureChannel::UnwrapResult::NoChannel:
                rec.note = "no channel";
                return WithSw({}, sw::kSmObjectsWrong);
            case SecureChannel::UnwrapResult::BadStructure:
                rec.note = "bad secure-messaging objects";
                return WithSw({}, sw::kSmObjectsWrong);
            case SecureChannel::UnwrapResult::BadMac:
                rec.note = "bad MAC";
                return WithSw({}, sw::kSmObjectsWrong);
        }
        rec.plain = PlainImage(cmd);
    } else {
        cmd = wire;
    }

    uint16_t injected = 0;
    CommandResult result;
    if (TakeInjection(cmd.ins, &injected)) {
        rec.note = "injected";
        result = Sw(injected);
    } else {
        CardContext ctx{card_, session_, channel_, faults_, secure};
        result = Dispatch(ctx, cmd, rec);
        if (ctx.modified) ++generation_;
    }
    rec.plainResponse = result.data;

    Bytes out;
    // If the channel is no longer open after the command, a secure command gets only the status
    // word, without data or wrapping.
    if (secure && channel_.IsOpen()) {
        out = channel_.WrapResponse(result.data, result.sw, faults_.smLengthForm, faults_.smStatusAndMac);
    } else if (secure) {
        out = WithSw({}, result.sw);
    } else {
        out = WithSw(result.data, result.sw);
    }
    return Deliver(std::move(out), rec);
}

// The checks run in order: unknown instruction, a plain command on a card that requires secure
// messaging, a secure command sent to a plain-only entry, and then the application context. Only
// after these does the handler run.
CommandResult ZarqCard::Dispatch(CardContext& ctx, const CommandApdu& cmd, ApduRecord& rec)
{
    const CommandEntry* entry = table_.Find(cmd.ins, cmd.p1);
    if (!entry) {
        rec.note = "instruction not supported";
        return Sw(sw::kInsNotSupported);
    }
    rec.note = entry->name;
    const CardProfile& p = card_.profile;
    // A card that requires secure messaging refuses plain commands as SM failures.
    if (!ctx.secure && p.sm != SmKind::None && p.smRequired && !(entry->flags & kPlainAllowed))
        return Sw(sw::kSmObjectsWrong);
    if (ctx.secure && (entry->flags & kPlainOnly)) return Sw(sw::kSmObjectsWrong);
    // This applies only once an application exists, so a card being personalised is not held to
    // it.
    if ((entry->flags & kNeedsApplication) && ctx.Application() && !ctx.InApplication())
        return Sw(sw::kConditionsNotSatisfied);
    return entry->handler(ctx, cmd);
}

// In Full61 mode all data is held back and only 61xx is sent. In Chunked61 mode the first 256
// bytes go now. For example, 600 bytes give 256 with 6100, then 256 with 6158, then 88 with the
// final SW.
Bytes ZarqCard::Deliver(Bytes out, ApduRecord& rec)
{
    size_t dataLen = out.size() - 2;
    uint16_t finalSw = GetU16(&out[dataLen]);
    if (dataLen > 0 && faults_.getResponse != GetResponseMode::Off) {
        bool full = faults_.getResponse == GetResponseMode::Full61;
        if (full || dataLen > kResponseChunk) {
            size_t now = full ? 0 : kResponseChunk;
            session_.pending.assign(out.begin() + now, out.begin() + dataLen);
            session_.pendingSw = finalSw;
            session_.hasPending = true;
            Bytes first(out.begin(), out.begin() + now);
            rec.sw = MoreData(session_.pending.size());
            return WithSw(first, rec.sw);
        }
    }
    rec.sw = finalSw;
    // The trailer goes after the real SW, so the reply ends 90 00 61 00.
    if (faults_.longReplyTrailer && dataLen > kLongReply && finalSw == sw::kOk) {
        out.push_back(0x61);
        out.push_back(0x00);
        rec.note += "; long reply trailer";
    }
    return out;
}

Bytes ZarqCard::GetResponse()
{
    if (!session_.hasPending) return WithSw({}, sw::kNoPreciseDiagnosis);
    if (faults_.getResponse == GetResponseMode::Chunked61 && session_.pending.size() > kResponseChunk) {
        Bytes piece(session_.pending.begin(), session_.pending.begin() + kResponseChunk);
        session_.pending.erase(session_.pending.begin(), session_.pending.begin() + kResponseChunk);
        return WithSw(piece, MoreData(session_.pending.size()));
    }
    // A moved-from vector is left in an unspecified state, so clear() makes the pending buffer
    // empty for sure before the next command.
    Bytes all = std::move(session_.pending);
    session_.pending.clear();
    session_.hasPending = false;
    return WithSw(all, session_.pendingSw);
}

}  // namespace zemu
