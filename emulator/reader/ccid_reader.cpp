// CCID message handling of the virtual reader (one slot, T=1 or extended APDU).
#include "emulator/reader/ccid_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "emulator/card/setting_values.h"

namespace zemu {

namespace ccid {

// Builds one CCID message. Byte 0 is the type, bytes 1-4 hold the data size as a little-endian
// dwLength, byte 5 (the slot) is always 0 and byte 6 is bSeq. Bytes 7-9 are the type-specific
// fields, and the data follows. Example: a DataBlock with seq 3 and 2 data bytes is 12 bytes long,
// with 02 00 00 00 in bytes 1-4.
Bytes Message(uint8_t type, uint8_t seq, uint8_t b7, uint8_t b8, uint8_t b9, const Bytes& data)
{
    Bytes m(kHeaderSize, 0);
    m[0] = type;
    PutLe32(&m[1], uint32_t(data.size()));
    m[5] = 0;
    m[6] = seq;
    m[7] = b7;
    m[8] = b8;
    m[9] = b9;
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

}  // namespace ccid

namespace {

// Log drops the oldest line once this many are held, so the transcript stays bounded however long
// the reader runs.
constexpr size_t kTranscriptLimit = 200000;
constexpr uint8_t kPpsStart = 0xFF;
constexpr uint8_t kProtocolT1 = 0x01;

// PPSS, PPS0, the optional PPS1-3 announced in PPS0 bits 4-6, PCK.
size_t PpsLength(const Bytes& data)
{
    // With fewer than two bytes there is no PPS0 to read, so all of data is taken. Otherwise the
    // base is 3 bytes (PPSS, PPS0, PCK), plus one for each of bits 4-6 set in PPS0. Example: PPS0
    // 0x11 has bit 4 set, giving 4 bytes.
    if (data.size() < 2) return data.size();
    size_t n = 3;
    for (int bit = 4; bit <= 6; ++bit)
        if (data[1] & (1 << bit)) ++n;
    return n;
}

// The knobs and their values: a switch, or a number up to `most`.
struct KnobValues {
    const char* name;
    bool isSwitch;
    uint64_t most;
};
// An hour of delay stands for a reader that never answers.
constexpr uint64_t kMostDelayMs = 3600000;
// Each time extension is a message of its own before the reply.
constexpr uint64_t kMostTimeExtensions = 255;
// SetKnob looks names up here and passes `most` to ReadNumber as the upper bound for numeric
// knobs; for switches `most` is not read.
constexpr KnobValues kKnobValues[] = {
    {"mute", true, 1},
    {"card", true, 1},
    {"lenient", true, 1},
    {"card-ifs", false, 254},
    {"wtx", false, 255},
    {"time-ext", false, kMostTimeExtensions},
    {"bad-lrc", false, kMostCount},
    {"drop-reply", false, kMostCount},
    {"busy-write", false, kMostCount},
    {"unplug-on-write", false, kMostCount},
    {"delay-ms", false, kMostDelayMs},
};

}  // namespace

// T1Card gets Execute as its callback, so every APDU it assembles goes through the same logging
// and card call as the APDU levels.
CcidReader::CcidReader(ReaderShape shape, CardModel& card)
    : shape_(shape), card_(card), t1_([this](const Bytes& apdu) { return Execute(apdu); })
{
}

void CcidReader::Log(const std::string& line)
{
    if (transcript_.size() >= kTranscriptLimit) transcript_.pop_front();
    transcript_.push_back(line);
}

// The slot state goes into the low bits of bStatus, and callers OR kCommandFailed onto it. With no
// card the slot reads absent, whatever slot_ holds.
uint8_t CcidReader::IccStatus() const { return cardPresent_ ? slot_ : ccid::kIccAbsent; }

Bytes CcidReader::SlotStatusReply(uint8_t seq, uint8_t status, uint8_t error) const
{
    return ccid::Message(ccid::kSlotStatus, seq, status, error, 0, {});
}

Bytes CcidReader::DataBlockReply(uint8_t seq, uint8_t status, uint8_t error, uint8_t chain, const Bytes& data) const
{
    return ccid::Message(ccid::kDataBlock, seq, status, error, chain, data);
}

// Clears both the T=1 state and the extended-level chains, so no half-received command or unsent
// response part survives a power change.
void CcidReader::ResetExchange()
{
    t1_.Reset();
    command_.clear();
    commandOpen_ = false;
    response_.clear();
    responseOpen_ = false;
}

// The card is powered off only when it was active, so repeated calls call PowerOff at most once.
void CcidReader::PowerDown()
{
    if (slot_ == ccid::kIccActive) card_.PowerOff();
    slot_ = ccid::kIccInactive;
    ResetExchange();
}

// An empty reply yields a SlotStatus with seq 0. One of 1-6 bytes keeps its type byte but gets seq
// 0, since bSeq sits at byte 6.
Bytes CcidReader::FailedReply(const Bytes& unfinished) const
{
    uint8_t type = unfinished.empty() ? ccid::kSlotStatus : unfinished[0];
    uint8_t seq = unfinished.size() > 6 ? unfinished[6] : 0;
    return ccid::Message(type, seq, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorIccMute, 0, {});
}

Bytes CcidReader::Execute(const Bytes& apdu)
{
    Log("apdu " + client_ + " " + HexString(apdu));
    // An empty command is what a host sends after a resynchronisation that found
    // its command already consumed; the card sees nothing.
    Bytes response = apdu.empty() ? Bytes{0x67, 0x00} : card_.ProcessApdu(apdu, client_);
    // Both lines carry client_, which OnWrite sets before any dispatch.
    Log("resp " + client_ + " " + HexString(response));
    return response;
}

WriteOutcome CcidReader::OnWrite(const Bytes& message, const std::string& client)
{
    // result defaults to the whole message size, meaning every byte was accepted; only the busy
    // fault replaces it.
    WriteOutcome out;
    out.result = int(message.size());
    client_ = client;
    // A message shorter than a header has no trustworthy type or bSeq, so the answer is a
    // SlotStatus with seq 0 and a bad-length error.
    if (message.size() < ccid::kHeaderSize) {
        Log("ccid " + client + " torn " + HexString(message));
        out.replies.push_back({SlotStatusReply(0, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorBadLength)});
        return out;
    }
    uint8_t type = message[0];
    uint8_t seq = message[6];
    uint32_t length = GetLe32(&message[1]);
    Log("ccid " + client + " " + HexString(message.data(), ccid::kHeaderSize) +
        " len=" + std::to_string(message.size()));

    // Only XfrBlock messages advance exchanges_ and trigger faults. This is checked before the
    // length check, so a malformed XfrBlock still counts.
    bool exchange = type == ccid::kXfrBlock;
    if (exchange) {
        ++exchanges_;
        // Example: with exchanges_ 10, busy-write=2 sets busyAt_ to 12. The 12th write returns
        // -EBUSY with no reply, and exchanges_ drops back to 11 so the retry is again number 12,
        // now with busyAt_ cleared.
        if (busyAt_ && exchanges_ == busyAt_) {
            busyAt_ = 0;
            --exchanges_;  // the host's retry is the same exchange
            Log("fault busy-write " + client);
            out.result = -EBUSY;
            return out;
        }
        // The write is reported as accepted but produces no replies; the caller removes the reader
        // because of out.unplug.
        if (unplugAt_ && exchanges_ == unplugAt_) {
            unplugAt_ = 0;
            Log("fault unplug-on-write " + client);
            out.unplug = true;
            return out;
        }
    }

    // dwLength must match the bytes after the header exactly, e.g. dwLength 5 with 3 bytes
    // following is refused. XfrBlock and PowerOn get a DataBlock reply, since that is their usual
    // answer type; every other type gets a SlotStatus.
    if (size_t(length) + ccid::kHeaderSize != message.size()) {
        Log("ccid " + client + " length-mismatch dwLength=" + std::to_string(length));
        uint8_t replyType = type == ccid::kXfrBlock || type == ccid::kIccPowerOn ? ccid::kDataBlock : ccid::kSlotStatus;
        out.replies.push_back(
            {ccid::Message(replyType, seq, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorBadLength, 0, {})});
        return out;
    }
    Bytes data(message.begin() + ccid::kHeaderSize, message.end());

    std::vector<Bytes> replies;
    switch (type) {
        case ccid::kGetSlotStatus:
            // A mute card that is present reports failed and inactive even while slot_ is active.
            // Without a card, the normal absent status is sent.
            if (mute_ && cardPresent_)
                replies.push_back(
                    SlotStatusReply(seq, uint8_t(ccid::kCommandFailed | ccid::kIccInactive), ccid::kErrorIccMute));
            else
                replies.push_back(SlotStatusReply(seq, IccStatus(), 0));
            break;
        case ccid::kIccPowerOff:
            PowerDown();
            replies.push_back(SlotStatusReply(seq, IccStatus(), 0));
            break;
        case ccid::kIccPowerOn:
            // PowerDown runs first so a previously active card ends inactive, and the failure
            // status shows that.
            if (!cardPresent_ || mute_) {
                PowerDown();
                replies.push_back(
                    DataBlockReply(seq, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorIccMute, 0, {}));
            } else {
                // The exchanges are reset before the new ATR, so T=1 sequence numbers and chains
                // start fresh.
                ResetExchange();
                Bytes atr = card_.PowerOn();
                slot_ = ccid::kIccActive;
                Log("atr " + client + " " + HexString(atr));
                replies.push_back(DataBlockReply(seq, ccid::kIccActive, 0, 0, atr));
            }
            break;
        case ccid::kSetParameters:
            // Accepted only when byte 7 (bProtocolNum) is T=1 and the data has as many bytes as
            // the stored block. A refusal leaves parameters_ unchanged and returns failed status
            // with no data.
            if (message[7] == kProtocolT1 && data.size() == parameters_.size()) {
                parameters_ = data;
                replies.push_back(ccid::Message(ccid::kParameters, seq, IccStatus(), 0, kProtocolT1, parameters_));
            } else {
                replies.push_back(ccid::Message(ccid::kParameters, seq, uint8_t(ccid::kCommandFailed | IccStatus()), 7,
                                                kProtocolT1, {}));
            }
            break;
        case ccid::kGetParameters:
        // ResetParameters restores nothing; it returns the current parameters_ just as
        // GetParameters does.
        case ccid::kResetParameters:
            replies.push_back(ccid::Message(ccid::kParameters, seq, IccStatus(), 0, kProtocolT1, parameters_));
            break;
        case ccid::kXfrBlock:
            // May return several replies: queued time extensions come before the answer.
            replies = OnXfrBlock(message, data);
            break;
        default:
            replies.push_back(
                SlotStatusReply(seq, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorNotSupported));
            break;
    }

    // The card has already processed the message; only its replies are discarded. The write still
    // counts as fully accepted.
    if (exchange && dropAt_ && exchanges_ == dropAt_) {
        dropAt_ = 0;
        Log("fault drop-reply " + client);
        return out;
    }
    // Only XfrBlock replies are delayed, and each reply in the batch gets the same delay.
    for (auto& r : replies) out.replies.push_back({std::move(r), exchange ? delayMs_ : 0});
    return out;
}

std::vector<Bytes> CcidReader::OnXfrBlock(const Bytes& message, const Bytes& data)
{
    uint8_t seq = message[6];
    // wLevelParameter, little-endian in bytes 8-9; only the extended level reads it.
    uint16_t level = uint16_t(message[8] | message[9] << 8);
    std::vector<Bytes> replies;
    if (!cardPresent_ || mute_ || slot_ != ccid::kIccActive) {
        replies.push_back(DataBlockReply(seq, uint8_t(ccid::kCommandFailed | IccStatus()), ccid::kErrorIccMute, 0, {}));
        return replies;
    }
    // The time-ext count is used up here, so it adds that many time-extension DataBlocks (error
    // byte 1) to the next XfrBlock that reaches a powered card, and to no other.
    for (; timeExtensions_ > 0; --timeExtensions_)
        replies.push_back(DataBlockReply(seq, ccid::kTimeExtension | ccid::kIccActive, 1, 0, {}));

    switch (shape_.level) {
        case kLevelTpdu:
            replies.push_back(OnTpdu(seq, data));
            break;
        case kLevelExtendedApdu:
            replies.push_back(OnExtended(seq, level, data));
            break;
        case kLevelShortApdu:
            // At the short APDU level each XfrBlock is one whole command, and its response returns
            // in a single unchained DataBlock.
            replies.push_back(DataBlockReply(seq, ccid::kIccActive, 0, 0, Execute(data)));
            break;
        default:
            // Character level: the reader moves bytes, not blocks; nothing useful comes back.
            replies.push_back(DataBlockReply(seq, ccid::kIccActive, 0, 0, {}));
            break;
    }
    return replies;
}

// A leading 0xFF is a PPS request, and it is echoed back as accepted. Anything else is handed to
// T1Card as a block.
Bytes CcidReader::OnTpdu(uint8_t seq, const Bytes& data)
{
    size_t real = data.size();
    Bytes reply;
    if (!data.empty() && data[0] == kPpsStart) {
        // min stops the slice from running past the data when PPS0 announces more bytes than
        // arrived.
        real = std::min(PpsLength(data), data.size());
        reply.assign(data.begin(), data.begin() + long(real));
        Log("pps " + client_ + " " + HexString(reply));
    } else {
        // The block's own LEN gives its size; the rest is the host's padding.
        if (data.size() >= 4 && data[2] != 0xFF) real = std::min(data.size(), size_t(data[2]) + 4);
        Bytes block(data.begin(), data.begin() + long(real));
        Log("t1 " + client_ + " > " + HexString(block));
        reply = t1_.OnBlock(block);
        Log("t1 " + client_ + " < " + HexString(reply));
    }
    if (real != data.size()) Log("ccid " + client_ + " pad=" + std::to_string(data.size() - real));
    return DataBlockReply(seq, ccid::kIccActive, 0, 0, reply);
}

Bytes CcidReader::NextResponsePart(uint8_t seq)
{
    // The data room of one message. Example: if MaxMessage() were 271, part would be 261, and a
    // 600-byte response would go out as 261 (first), 261 (middle) and 78 (last).
    size_t part = shape_.MaxMessage() - ccid::kHeaderSize;
    uint8_t chain;
    Bytes data;
    // A response that fits exactly, or is empty, goes out whole when no chain is open.
    if (response_.size() <= part) {
        data.swap(response_);
        chain = responseOpen_ ? uint8_t(ccid::kChainLast) : uint8_t(ccid::kChainWhole);
        responseOpen_ = false;
    } else {
        data.assign(response_.begin(), response_.begin() + long(part));
        response_.erase(response_.begin(), response_.begin() + long(part));
        chain = responseOpen_ ? uint8_t(ccid::kChainMiddle) : uint8_t(ccid::kChainFirst);
        responseOpen_ = true;
    }
    return DataBlockReply(seq, ccid::kIccActive, 0, chain, data);
}

Bytes CcidReader::OnExtended(uint8_t seq, uint16_t level, const Bytes& data)
{
    // Whole and last complete a command; first and middle collect parts. Continue fetches the next
    // response part, and any other value is refused.
    switch (level) {
        case ccid::kChainWhole:
        case ccid::kChainLast: {
            // This is only logged; the command still runs on whatever command_ holds.
            if (level == ccid::kChainLast && !commandOpen_) Log("ccid " + client_ + " chain-last-without-first");
            command_.insert(command_.end(), data.begin(), data.end());
            commandOpen_ = false;
            Bytes apdu;
            apdu.swap(command_);
            response_ = Execute(apdu);
            responseOpen_ = false;
            return NextResponsePart(seq);
        }
        case ccid::kChainFirst:
            // First replaces anything collected so far and drops unsent response parts, abandoning
            // any earlier chain.
            command_ = data;
            commandOpen_ = true;
            response_.clear();
            responseOpen_ = false;
            return DataBlockReply(seq, ccid::kIccActive, 0, ccid::kChainContinue, {});
        case ccid::kChainMiddle:
            if (!commandOpen_) Log("ccid " + client_ + " chain-middle-without-first");
            command_.insert(command_.end(), data.begin(), data.end());
            return DataBlockReply(seq, ccid::kIccActive, 0, ccid::kChainContinue, {});
        case ccid::kChainContinue:
            // Continue is valid only while a chained response is open; otherwise it falls through
            // to the bad-chain reply.
            if (responseOpen_) return NextResponsePart(seq);
            break;
        default:
            break;
    }
    Log("ccid " + client_ + " bad-chain-parameter " + std::to_string(level));
    return DataBlockReply(seq, uint8_t(ccid::kCommandFailed | ccid::kIccActive), 8, 0, {});
}

std::string CcidReader::SetKnob(const std::string& name, const std::string& value)
{
    const KnobValues* knob = nullptr;
    // Each knob name appears once in the table, so at most one entry matches.
    for (const KnobValues& k : kKnobValues)
        if (name == k.name) knob = &k;
    if (knob == nullptr) return "unknown knob " + name;
    bool on = false;
    uint64_t n = 0;
    // Both readers return an empty string on success. Parsing happens before any assignment, so a
    // refused value leaves every field untouched.
    const std::string error =
        knob->isSwitch ? ReadSwitch(name, value, &on) : ReadNumber(name, value, 0, knob->most, &n);
    if (!error.empty()) return error;
    if (name == "mute")
        mute_ = on;
    else if (name == "card")
        cardPresent_ = on;
    else if (name == "lenient")
        t1_.options().lenientSequence = on;
    else if (name == "card-ifs")
        t1_.options().ifsRequest = uint8_t(n);
    else if (name == "wtx")
        t1_.options().wtxRequest = uint8_t(n);
    else if (name == "time-ext")
        timeExtensions_ = unsigned(n);
    else if (name == "bad-lrc")
        t1_.SetBadLrcOnBlock(unsigned(n));
    else if (name == "drop-reply")
        dropAt_ = n ? exchanges_ + n : 0;
    else if (name == "busy-write")
        busyAt_ = n ? exchanges_ + n : 0;
    else if (name == "unplug-on-write")
        unplugAt_ = n ? exchanges_ + n : 0;
    else if (name == "delay-ms")
        delayMs_ = unsigned(n);
    // Runs after every accepted knob while the card is absent or mute. It powers off an active
    // card and clears T=1 and chaining state again each time.
    if (!cardPresent_ || mute_) PowerDown();
    Log("knob " + name + "=" + value);
    return {};
}

std::string CcidReader::Knobs() const
{
    // Turns absolute targets back into counts from now. Example: dropAt_ 12 with exchanges_ 10
    // prints drop-reply=2, the same value SetKnob would take.
    auto rel = [this](uint64_t at) { return std::to_string(at ? at - exchanges_ : 0); };
    // to_string on a bool picks an integer overload, so switches print as 0 or 1.
    return "mute=" + std::to_string(mute_) + " card=" + std::to_string(cardPresent_) +
           " lenient=" + std::to_string(t1_.options().lenientSequence ? 1 : 0) +
           " card-ifs=" + std::to_string(unsigned(t1_.options().ifsRequest)) +
           " wtx=" + std::to_string(unsigned(t1_.options().wtxRequest)) +
           " time-ext=" + std::to_string(timeExtensions_) + " bad-lrc=" + std::to_string(t1_.BadLrcBlocksLeft()) +
           " drop-reply=" + rel(dropAt_) + " busy-write=" + rel(busyAt_) + " unplug-on-write=" + rel(unplugAt_) +
           " delay-ms=" + std::to_string(delayMs_);
}

}  // namespace zemu
