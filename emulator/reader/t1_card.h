// The card's half of the T=1 block protocol: reassembles chained commands,
// sends responses in IFSD-sized blocks, and answers R- and S-blocks.
#pragma once

#include <cstdint>
#include <functional>

#include "emulator/reader/reader_bytes.h"

namespace zemu {

namespace t1 {
constexpr uint8_t kPcbR = 0x80;
constexpr uint8_t kPcbS = 0xC0;
constexpr uint8_t kRErrorParity = 0x01;  // bad LRC
constexpr uint8_t kRErrorOther = 0x02;
constexpr uint8_t kSResynch = 0x00;
constexpr uint8_t kSIfs = 0x01;
constexpr uint8_t kSAbort = 0x02;
constexpr uint8_t kSWtx = 0x03;
constexpr uint8_t kSResponse = 0x20;
constexpr size_t kMaxInf = 254;
constexpr size_t kResetIfsd = 32;

uint8_t Lrc(const uint8_t* p, size_t n);
// NAD 00, PCB, LEN, INF, LRC.
Bytes Block(uint8_t pcb, const Bytes& inf = {});
}  // namespace t1

class T1Card {
public:
    using Execute = std::function<Bytes(const Bytes& apdu)>;

    struct Options {
        bool lenientSequence = false;  // accept a host I-block with an unexpected N(S)
        uint8_t ifsRequest = 0;        // next response: first ask the host for this IFS (one shot)
        uint8_t wtxRequest = 0;        // next response: first ask for this waiting-time multiplier (one shot)
        unsigned badLrcOnBlock = 0;    // corrupt the LRC of the Nth card block from now (1-based)
    };

    explicit T1Card(Execute execute) : execute_(std::move(execute)) {}

    // Power-on state: sequence numbers 0, IFSD 32, nothing assembled or pending.
    void Reset();

    // One host block in, one card block out.
    Bytes OnBlock(const Bytes& block);

    Options& options() { return options_; }
    const Options& options() const { return options_; }
    // Setting the LRC fault restarts the block count.
    void SetBadLrcOnBlock(unsigned n)
    {
        options_.badLrcOnBlock = n;
        blocksSent_ = 0;
    }
    // Card blocks still to go until the corrupted one; 0 when none is set.
    unsigned BadLrcBlocksLeft() const
    {
        return options_.badLrcOnBlock > blocksSent_ ? unsigned(options_.badLrcOnBlock - blocksSent_) : 0;
    }
    size_t ifsd() const { return ifsd_; }
    size_t hostIfs() const { return hostIfs_; }

private:
    Bytes Send(const Bytes& block);
    Bytes SendResponseBlock();
    Bytes StartResponse();
    Bytes OnIBlock(uint8_t pcb, const Bytes& inf);
    Bytes OnRBlock(uint8_t pcb);
    Bytes OnSBlock(uint8_t pcb, const Bytes& inf);
    Bytes RBlock(uint8_t error) const;

    Execute execute_;
    Options options_;
    uint8_t expectedHostNs_ = 0;
    uint8_t cardNs_ = 0;
    size_t ifsd_ = t1::kResetIfsd;
    size_t hostIfs_ = t1::kMaxInf;
    Bytes command_;
    Bytes response_;
    size_t responseOffset_ = 0;
    size_t lastChunk_ = 0;
    bool chaining_ = false;         // a response block with M set awaits the host's ack
    bool responsePending_ = false;  // a response waits for the host's S-response
    Bytes lastSent_;
    unsigned blocksSent_ = 0;
};

}  // namespace zemu
