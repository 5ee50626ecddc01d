// The virtual CCID reader: answers the host's bulk-OUT messages with the
// replies it queues on bulk-IN, drives the card through T=1 or extended-APDU
// chaining, and holds the transport fault knobs and the transcript.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "emulator/card/card_model.h"
#include "emulator/reader/t1_card.h"
#include "emulator/reader/usb_descriptors.h"

namespace zemu {

namespace ccid {
constexpr size_t kHeaderSize = 10;
constexpr uint8_t kGetSlotStatus = 0x65;
constexpr uint8_t kIccPowerOn = 0x62;
constexpr uint8_t kIccPowerOff = 0x63;
constexpr uint8_t kXfrBlock = 0x6F;
constexpr uint8_t kSetParameters = 0x61;
constexpr uint8_t kGetParameters = 0x6C;
constexpr uint8_t kResetParameters = 0x6D;
constexpr uint8_t kDataBlock = 0x80;
constexpr uint8_t kSlotStatus = 0x81;
constexpr uint8_t kParameters = 0x82;

constexpr uint8_t kIccActive = 0x00;
constexpr uint8_t kIccInactive = 0x01;
constexpr uint8_t kIccAbsent = 0x02;
constexpr uint8_t kCommandFailed = 0x40;
constexpr uint8_t kTimeExtension = 0x80;
constexpr uint8_t kErrorIccMute = 0xFE;
constexpr uint8_t kErrorBadLength = 0x01;
constexpr uint8_t kErrorNotSupported = 0x00;

// wLevelParameter of extended-APDU exchanges, and bChainParameter of the replies.
constexpr uint16_t kChainWhole = 0x0000;
constexpr uint16_t kChainFirst = 0x0001;
constexpr uint16_t kChainLast = 0x0002;
constexpr uint16_t kChainMiddle = 0x0003;
constexpr uint16_t kChainContinue = 0x0010;

Bytes Message(uint8_t type, uint8_t seq, uint8_t b7, uint8_t b8, uint8_t b9, const Bytes& data);
}  // namespace ccid

struct QueuedReply {
    Bytes message;
    unsigned delayMs = 0;
};

struct WriteOutcome {
    int result = 0;                    // bytes accepted or a negative errno
    std::vector<QueuedReply> replies;  // for the reader's bulk-IN queue, in order
    bool unplug = false;               // the reader disappears after this write
};

class CcidReader {
public:
    CcidReader(ReaderShape shape, CardModel& card);

    const ReaderShape& shape() const { return shape_; }
    // Takes effect for the host at the next enumeration (the daemon re-plugs).
    void SetShape(const ReaderShape& shape) { shape_ = shape; }

    WriteOutcome OnWrite(const Bytes& message, const std::string& client);

    // USB reset or unplug: the card loses power, exchanges in progress end.
    void PowerDown();
    // What the reader answers to a message whose reply the card had not
    // finished when it lost power: the reply's type and bSeq, command
    // failed, card mute, no data.
    Bytes FailedReply(const Bytes& unfinished) const;

    // Knobs: mute, card (present), lenient (switches), card-ifs, wtx, time-ext,
    // bad-lrc, drop-reply, delay-ms, busy-write, unplug-on-write (decimal
    // numbers, each with its range). Counts are of XfrBlock messages from the
    // moment the knob is set (1 = the next one, 0 = off). A refused value
    // changes nothing.
    std::string SetKnob(const std::string& name, const std::string& value);
    std::string Knobs() const;

    void Log(const std::string& line);
    const std::deque<std::string>& transcript() const { return transcript_; }
    void ClearTranscript() { transcript_.clear(); }

    bool cardActive() const { return slot_ == ccid::kIccActive; }
    T1Card& t1() { return t1_; }

private:
    Bytes Execute(const Bytes& apdu);
    Bytes SlotStatusReply(uint8_t seq, uint8_t status, uint8_t error) const;
    Bytes DataBlockReply(uint8_t seq, uint8_t status, uint8_t error, uint8_t chain, const Bytes& data) const;
    uint8_t IccStatus() const;
    std::vector<Bytes> OnXfrBlock(const Bytes& message, const Bytes& data);
    Bytes OnTpdu(uint8_t seq, const Bytes& data);
    Bytes OnExtended(uint8_t seq, uint16_t level, const Bytes& data);
    Bytes NextResponsePart(uint8_t seq);
    void ResetExchange();

    ReaderShape shape_;
    CardModel& card_;
    T1Card t1_;
    uint8_t slot_ = ccid::kIccInactive;
    bool mute_ = false;
    bool cardPresent_ = true;
    Bytes parameters_{0x11, 0x10, 0x00, 0x15, 0x00, 0xFE, 0x00};

    Bytes command_;  // extended level: parts received so far
    bool commandOpen_ = false;
    Bytes response_;  // extended level: rest of a chained response
    bool responseOpen_ = false;

    std::string client_;
    uint64_t exchanges_ = 0;
    uint64_t busyAt_ = 0, dropAt_ = 0, unplugAt_ = 0;
    unsigned delayMs_ = 0;
    unsigned timeExtensions_ = 0;
    std::deque<std::string> transcript_;
};

}  // namespace zemu
