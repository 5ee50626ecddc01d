// The card side of T=1 (NAD, PCB, LEN, INF, LRC; CRC is never chosen).
#include "emulator/reader/t1_card.h"

#include <algorithm>

namespace zemu {

namespace t1 {

// The XOR of all bytes; a whole block including its LRC therefore XORs to zero.
uint8_t Lrc(const uint8_t* p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

// NAD is always 0; LEN is inf's size as one byte, followed by INF and an LRC over everything
// before it.
Bytes Block(uint8_t pcb, const Bytes& inf)
{
    Bytes b{0x00, pcb, uint8_t(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    b.push_back(Lrc(b.data(), b.size()));
    return b;
}

}  // namespace t1

namespace {
constexpr uint8_t kPcbNs = 0x40;
constexpr uint8_t kPcbMore = 0x20;
constexpr uint8_t kPcbNr = 0x10;
}  // namespace

// Returns the protocol to its power-on state. blocksSent_ and options_ are left alone, so fault
// options survive a reset.
void T1Card::Reset()
{
    expectedHostNs_ = 0;
    cardNs_ = 0;
    ifsd_ = t1::kResetIfsd;
    hostIfs_ = t1::kMaxInf;
    command_.clear();
    response_.clear();
    responseOffset_ = 0;
    lastChunk_ = 0;
    chaining_ = false;
    responsePending_ = false;
    lastSent_.clear();
}

// N(R) in bit 4 is the host's next expected N(S); the low bits carry the error code, 0 for a plain
// acknowledgement.
Bytes T1Card::RBlock(uint8_t error) const { return t1::Block(uint8_t(t1::kPcbR | expectedHostNs_ << 4 | error)); }

// Every block leaves through here. lastSent_ keeps the unaltered block, so a retransmission after
// a corrupted LRC is correct. The bad-LRC fault fires once, when the running count equals the
// option, then clears itself.
Bytes T1Card::Send(const Bytes& block)
{
    lastSent_ = block;
    ++blocksSent_;
    if (options_.badLrcOnBlock && blocksSent_ == options_.badLrcOnBlock) {
        options_.badLrcOnBlock = 0;
        Bytes bad = block;
        bad.back() ^= 0xFF;
        return bad;
    }
    return block;
}

Bytes T1Card::OnBlock(const Bytes& block)
{
    // Framing check: NAD 0, LEN not 0xFF, and a total size of exactly LEN plus 4. The LRC is
    // checked only after that, so its error is reported separately.
    if (block.size() < 4 || block[0] != 0x00 || block[2] == 0xFF || block.size() != size_t(block[2]) + 4)
        return Send(RBlock(t1::kRErrorOther));
    if (t1::Lrc(block.data(), block.size() - 1) != block.back()) return Send(RBlock(t1::kRErrorParity));
    uint8_t pcb = block[1];
    Bytes inf(block.begin() + 3, block.end() - 1);
    // PCB bit 7 clear means an I-block; top bits equal to kPcbR mean an R-block; everything else
    // is treated as an S-block.
    if ((pcb & 0x80) == 0) return OnIBlock(pcb, inf);
    if ((pcb & 0xC0) == t1::kPcbR) return OnRBlock(pcb);
    return OnSBlock(pcb, inf);
}

Bytes T1Card::OnIBlock(uint8_t pcb, const Bytes& inf)
{
    uint8_t ns = (pcb & kPcbNs) ? 1 : 0;
    // In lenient mode an out-of-sequence block is accepted, and the expected N(S) follows whatever
    // the host sent.
    if (ns != expectedHostNs_ && !options_.lenientSequence) return Send(RBlock(t1::kRErrorOther));
    // A new command ends whatever response was still being sent.
    chaining_ = false;
    responsePending_ = false;
    expectedHostNs_ = ns ^ 1;
    command_.insert(command_.end(), inf.begin(), inf.end());
    // A chained part is acknowledged with an R-block whose N(R) is the next expected N(S).
    if (pcb & kPcbMore) return Send(RBlock(0));

    Bytes apdu;
    apdu.swap(command_);
    response_ = execute_(apdu);
    responseOffset_ = 0;
    return StartResponse();
}

Bytes T1Card::StartResponse()
{
    // One-shot requests: an IFS request goes first, then a WTX request, each cleared when sent.
    // The host's S-response comes back through OnSBlock, which returns here until both are gone.
    if (options_.ifsRequest) {
        uint8_t ifs = options_.ifsRequest;
        options_.ifsRequest = 0;
        responsePending_ = true;
        return Send(t1::Block(t1::kPcbS | t1::kSIfs, Bytes{ifs}));
    }
    if (options_.wtxRequest) {
        uint8_t wtx = options_.wtxRequest;
        options_.wtxRequest = 0;
        responsePending_ = true;
        return Send(t1::Block(t1::kPcbS | t1::kSWtx, Bytes{wtx}));
    }
    responsePending_ = false;
    return SendResponseBlock();
}

Bytes T1Card::SendResponseBlock()
{
    size_t left = response_.size() - responseOffset_;
    // Example: a 300-byte response with ifsd_ 254 goes as 254 bytes with the M bit, then 46 bytes
    // after the host's R-block. The offset advances only on that acknowledgement.
    lastChunk_ = std::min(left, ifsd_);
    bool more = lastChunk_ < left;
    Bytes inf(response_.begin() + long(responseOffset_), response_.begin() + long(responseOffset_ + lastChunk_));
    uint8_t pcb = uint8_t((cardNs_ ? kPcbNs : 0) | (more ? kPcbMore : 0));
    cardNs_ ^= 1;
    chaining_ = more;
    return Send(t1::Block(pcb, inf));
}

Bytes T1Card::OnRBlock(uint8_t pcb)
{
    uint8_t nr = (pcb & kPcbNr) ? 1 : 0;
    bool error = (pcb & 0x03) != 0;
    // An error-free R-block whose N(R) equals the card's next N(S) acknowledges the last chunk.
    // Any other R-block repeats lastSent_, or draws an error R-block if nothing has been sent yet.
    if (chaining_ && !error && nr == cardNs_) {
        responseOffset_ += lastChunk_;
        return SendResponseBlock();
    }
    if (lastSent_.empty()) return Send(RBlock(t1::kRErrorOther));
    return Send(lastSent_);
}

Bytes T1Card::OnSBlock(uint8_t pcb, const Bytes& inf)
{
    switch (pcb) {
        case t1::kPcbS | t1::kSResynch:
            // Sequence numbers and response state restart from zero, but command_ is kept.
            expectedHostNs_ = 0;
            cardNs_ = 0;
            chaining_ = false;
            responsePending_ = false;
            // Acknowledged command bytes stay: the host resumes after them.
            return Send(t1::Block(t1::kPcbS | t1::kSResponse | t1::kSResynch));
        case t1::kPcbS | t1::kSIfs:
            // Only a single-byte IFSD from 1 to 254 is taken; it sets the chunk size for later
            // response blocks.
            if (inf.size() != 1 || inf[0] == 0 || inf[0] == 0xFF) break;
            ifsd_ = inf[0];
            return Send(t1::Block(t1::kPcbS | t1::kSResponse | t1::kSIfs, inf));
        case t1::kPcbS | t1::kSAbort:
            command_.clear();
            chaining_ = false;
            responsePending_ = false;
            return Send(t1::Block(t1::kPcbS | t1::kSResponse | t1::kSAbort));
        case t1::kPcbS | t1::kSResponse | t1::kSIfs:
            // The host's answers to the card's own requests count only while a response is held
            // back; otherwise they fall to the error R-block.
            if (!responsePending_ || inf.size() != 1 || inf[0] == 0) break;
            hostIfs_ = inf[0];
            return StartResponse();
        case t1::kPcbS | t1::kSResponse | t1::kSWtx:
            if (!responsePending_) break;
            return StartResponse();
        default:
            break;
    }
    return Send(RBlock(t1::kRErrorOther));
}

}  // namespace zemu
