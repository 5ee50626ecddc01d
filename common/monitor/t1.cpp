// T=1 block protocol, host side: cutting an APDU into I-blocks, reassembling
// the card's reply, answering S-blocks and recovering from errors.
#include "common/monitor/t1.h"

#include <algorithm>
#include <cstring>

namespace qx {

void ct_buf_init(ct_buf* bp, void* mem, size_t size)
{
    bp->base = static_cast<uint8_t*>(mem);
    bp->head = bp->tail = 0;
    bp->size = size;
    bp->overrun = false;
}

void ct_buf_set(ct_buf* bp, void* mem, size_t len)
{
    // A buffer already holding `len` bytes, ready to be read from its head; the T=1 code wraps the
    // caller's APDU this way.
    ct_buf_init(bp, mem, len);
    bp->tail = len;
}

size_t ct_buf_avail(const ct_buf* bp) { return bp->tail - bp->head; }

uint8_t* ct_buf_head(ct_buf* bp) { return bp->base + bp->head; }

int ct_buf_get(ct_buf* bp, void* out, size_t len)
{
    // Asking for more than is held fails with -1 and moves nothing. With a null `out` the bytes
    // are just dropped, which is how acknowledged APDU bytes are discarded.
    if (len > ct_buf_avail(bp)) return -1;
    if (out != nullptr && len > 0) std::memcpy(out, bp->base + bp->head, len);
    bp->head += len;
    return static_cast<int>(len);
}

int ct_buf_put(ct_buf* bp, const void* mem, size_t len)
{
    // A put that does not fit writes nothing, sets `overrun` and returns -1.
    if (len > bp->size - bp->tail) {
        bp->overrun = true;
        return -1;
    }
    if (len > 0) std::memcpy(bp->base + bp->tail, mem, len);
    bp->tail += len;
    return static_cast<int>(len);
}

int ct_buf_putc(ct_buf* bp, int byte)
{
    uint8_t b = static_cast<uint8_t>(byte);
    return ct_buf_put(bp, &b, 1);
}

unsigned t1_lrc(uint8_t* bytes, size_t len)
{
    uint8_t lrc = 0;
    // XOR of all bytes, stored right after them, so the caller needs len+1 bytes of room; header
    // 00 40 00 gives 40.
    for (size_t i = 0; i < len; ++i) lrc ^= bytes[i];
    bytes[len] = lrc;
    return 1;
}

unsigned t1_crc(uint8_t* bytes, size_t len)
{
    // Bitwise CRC over reflected bits, polynomial 0x8408, starting at 0xFFFF, no final XOR; the
    // high byte is stored first.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    bytes[len] = static_cast<uint8_t>(crc >> 8);
    bytes[len + 1] = static_cast<uint8_t>(crc);
    return 2;
}

void t1_init(t1_state_t* t1)
{
    // Zeroing leaves both sequence numbers, more_data and wait_mult at 0.
    std::memset(t1, 0, sizeof(*t1));
    t1->retry_limit = T1_RETRY_LIMIT;
    t1->card_ifs = T1_DEFAULT_IFS;
    t1->host_ifs = T1_DEFAULT_IFS;
    t1->edc_size = 1;
    t1->edc_func = t1_lrc;
    t1->state = T1_SENDING;
}

int t1_set_param(t1_state_t* t1, int type, long value)
{
    // The value is used only by IFSC, IFSD, STATE and MORE; an unknown type returns -1 and changes
    // nothing.
    switch (type) {
        case T1_PARAM_CHECKSUM_CRC:
            t1->edc_size = 2;
            t1->edc_func = t1_crc;
            return 0;
        case T1_PARAM_CHECKSUM_LRC:
            t1->edc_size = 1;
            t1->edc_func = t1_lrc;
            return 0;
        case T1_PARAM_IFSC:
            t1->card_ifs = static_cast<unsigned>(value);
            return 0;
        case T1_PARAM_IFSD:
            t1->host_ifs = static_cast<unsigned>(value);
            return 0;
        case T1_PARAM_STATE:
            t1->state = static_cast<int>(value);
            return 0;
        case T1_PARAM_MORE:
            t1->more_data = value ? 1 : 0;
            return 0;
        default:
            return -1;
    }
}

namespace {

// The PCB's top bits choose the kind: below 0x80 I-block, 0x80 to 0xBF R-block, 0xC0 and up
// S-block.
bool IsIBlock(uint8_t pcb) { return pcb < T1_R_BLOCK; }
bool IsRBlock(uint8_t pcb) { return pcb >= T1_R_BLOCK && pcb < T1_S_BLOCK; }

// Builds a block into `block`; for I-blocks the information field comes from
// `bp`, for S-blocks all of `bp` (at most one byte) is sent. Returns its length.
size_t t1_build(t1_state_t* t1, uint8_t* block, uint8_t pcb, ct_buf* bp)
{
    size_t len = bp != nullptr ? ct_buf_avail(bp) : 0;
    if (IsIBlock(pcb)) {
        // An APDU longer than the card's IFS is chained: with IFSC 32, a 40-byte APDU goes out as
        // 32 bytes with the M bit, then 8. `last_send` remembers the count so an acknowledgment
        // can drop exactly those bytes.
        bool more = len > t1->card_ifs;
        if (more) {
            len = t1->card_ifs;
            pcb |= T1_I_MORE;
        }
        t1->more_data = more ? 1 : 0;
        if (t1->send_seq) pcb |= T1_I_SEQ;
        t1->last_send = len;
    } else if (IsRBlock(pcb)) {
        if (t1->recv_seq) pcb |= T1_R_SEQ;
        len = 0;
    }
    block[0] = 0;
    block[1] = pcb;
    block[2] = static_cast<uint8_t>(len);
    if (len > 0) std::memcpy(block + T1_HEADER, ct_buf_head(bp), len);
    size_t n = T1_HEADER + len;
    n += t1->edc_func(block, n);
    // Only the first four bytes are kept, which holds a whole information-less block with LRC.
    std::memcpy(t1->last_block, block, sizeof(t1->last_block));
    return n;
}

// The last block sent again; only ever done for R-blocks (4 bytes with LRC).
size_t t1_rebuild(t1_state_t* t1, uint8_t* block)
{
    std::memcpy(block, t1->last_block, sizeof(t1->last_block));
    return T1_HEADER + t1->edc_size;
}

bool LastWasRBlock(const t1_state_t* t1) { return IsRBlock(t1->last_block[1]); }

bool EdcOk(t1_state_t* t1, const uint8_t* reply, size_t n)
{
    // The EDC is recomputed over a copy of the body and compared with the received one; replies
    // shorter than the EDC or with a body over the largest block are rejected.
    if (n < t1->edc_size) return false;
    uint8_t check[T1_MAX_BLOCK + 2];
    size_t body = n - t1->edc_size;
    if (body > T1_MAX_BLOCK) return false;
    std::memcpy(check, reply, body);
    t1->edc_func(check, body);
    return std::memcmp(check + body, reply + body, t1->edc_size) == 0;
}

int t1_xcv(t1_state_t* t1, T1Port* port, uint8_t* block, size_t len)
{
    uint8_t bwi = t1->wait_mult;
    int n = port->XcvBlock(block, len, T1_REPLY_CAPACITY, bwi);
    // A WTX multiplier applies to the next exchange only, so it is cleared once used.
    t1->wait_mult = 0;
    if (n < 0) return -1;
    if (n >= static_cast<int>(T1_HEADER)) {
        // A reply longer than header + LEN + EDC is cut to that length: LEN 5 with LRC gives 9
        // bytes.
        int whole = block[2] + static_cast<int>(t1->edc_size) + static_cast<int>(T1_HEADER);
        if (n > whole) n = whole;
    }
    return n;
}

}  // namespace

int t1_transceive(t1_state_t* t1, unsigned nad, const void* snd, size_t slen, void* rcv, size_t rlen, T1Port* port)
{
    // A null or empty APDU, or a link already marked dead, is refused without sending.
    if (snd == nullptr || slen == 0 || t1->state == T1_DEAD) return -1;

    uint8_t block[T1_REPLY_CAPACITY + 1];
    ct_buf sbuf, rbuf, tbuf;
    uint8_t sinf;
    unsigned retries = t1->retry_limit;
    unsigned resyncs = T1_RESYNCH_LIMIT;

    t1->state = T1_SENDING;
    ct_buf_set(&sbuf, const_cast<void*>(snd), slen);
    ct_buf_init(&rbuf, rcv, rlen);
    size_t n = t1_build(t1, block, 0, &sbuf);
    (void)nad;  // the host always addresses NAD 0

    for (;;) {
        // Each transmission uses one retry; blocks that make progress refill the budget to
        // retry_limit.
        if (retries > 0) --retries;
        int got = t1_xcv(t1, port, block, n);
        if (got < 0) {
            t1->state = T1_DEAD;
            return -1;
        }

        bool resync = false;
        // PCB and LEN are read only when the reply is long enough; otherwise they count as 0.
        uint8_t pcb = got >= 2 ? block[1] : 0;
        uint8_t len = got >= 3 ? block[2] : 0;
        size_t rn = static_cast<size_t>(got);

        // A block repaired by repetition, or by resynchronising when the budget is spent.
        auto bad = [&](uint8_t err) {
            if (retries == 0)
                resync = true;
            else if (LastWasRBlock(t1))
                n = t1_rebuild(t1, block);
            else
                n = t1_build(t1, block, static_cast<uint8_t>(T1_R_BLOCK | err), nullptr);
        };

        // An R-block asking for something other than a repetition.
        auto error = [&](uint8_t err) {
            if (retries == 0)
                resync = true;
            else
                n = t1_build(t1, block, static_cast<uint8_t>(T1_R_BLOCK | err), nullptr);
        };

        // Checks go from framing to content: too short is an EDC error, a non-zero NAD or LEN 0xFF
        // another error, a length that disagrees with LEN or a bad EDC an EDC error.
        if (rn < T1_HEADER) {
            bad(T1_R_EDC_ERROR);
        } else if (block[0] != 0 || len == 0xFF) {
            bad(T1_R_OTHER_ERROR);
        } else if (rn != T1_HEADER + len + t1->edc_size || !EdcOk(t1, block, rn)) {
            bad(T1_R_EDC_ERROR);
        } else if (IsRBlock(pcb)) {
            uint8_t nr = (pcb & T1_R_SEQ) ? 1 : 0;
            // An R-block carrying data or having bit 0x20 set is malformed.
            if (len != 0 || (pcb & 0x20)) {
                bad(T1_R_OTHER_ERROR);
            } else if (nr != t1->send_seq && !t1->more_data) {
                if (LastWasRBlock(t1) && retries > 0)
                    n = t1_rebuild(t1, block);
                else
                    error(T1_R_OTHER_ERROR);
            } else if (t1->state == T1_RECEIVING) {
                // The card sent an R-block while we receive: a repeated R-block of ours is sent
                // again while retries last; otherwise our R-block with the expected N(R) is sent.
                if (LastWasRBlock(t1)) {
                    if (retries == 0)
                        resync = true;
                    else
                        n = t1_rebuild(t1, block);
                } else {
                    n = t1_build(t1, block, T1_R_BLOCK, nullptr);
                    retries = t1->retry_limit;
                }
            } else {
                // N(R) different from our N(S) acknowledges our last I-block: its bytes leave
                // `sbuf` and N(S) flips.
                if (nr != t1->send_seq) {
                    ct_buf_get(&sbuf, nullptr, t1->last_send);
                    t1->send_seq ^= 1;
                }
                // The card asks for more while nothing of the APDU remains, so the link is
                // resynchronised.
                if (ct_buf_avail(&sbuf) == 0) {
                    resync = true;
                } else {
                    n = t1_build(t1, block, 0, &sbuf);
                    retries = t1->retry_limit;
                }
            }
        } else if (IsIBlock(pcb)) {
            // The card's first I-block acknowledges our last I-block without an R-block, so its
            // bytes are dropped and N(S) flips, once, on leaving SENDING.
            if (t1->state == T1_SENDING) {
                ct_buf_get(&sbuf, nullptr, t1->last_send);
                t1->send_seq ^= 1;
            }
            t1->state = T1_RECEIVING;
            uint8_t ns = (pcb & T1_I_SEQ) ? 1 : 0;
            // An I-block whose N(S) is not the expected one is refused with an error R-block and
            // not stored.
            if (ns != t1->recv_seq) {
                error(T1_R_OTHER_ERROR);
            } else {
                t1->recv_seq ^= 1;
                // A reply larger than `rlen` kills the link instead of being cut short.
                if (ct_buf_put(&rbuf, block + T1_HEADER, len) < 0) {
                    t1->state = T1_DEAD;
                    return -1;
                }
                // Without the M bit the chain is complete; the result counts all bytes collected
                // over the chain.
                if (!(pcb & T1_I_MORE)) return static_cast<int>(ct_buf_avail(&rbuf));
                n = t1_build(t1, block, T1_R_BLOCK, nullptr);
                retries = t1->retry_limit;
            }
        } else if (pcb & T1_S_RESPONSE) {
            // The card confirmed our S(RESYNCH): the reply gathered so far is discarded and the
            // unacknowledged rest of the APDU goes out again as a fresh I-block with N(S) 0.
            if (t1->state == T1_RESYNCH) {
                t1->state = T1_SENDING;
                t1->last_send = 0;
                resyncs = T1_RESYNCH_LIMIT;
                retries = t1->retry_limit;
                ct_buf_init(&rbuf, rcv, rlen);
                n = t1_build(t1, block, 0, &sbuf);
            } else {
                bad(T1_R_OTHER_ERROR);
            }
        } else {
            uint8_t type = pcb & 0x0F;
            // IFS and WTX requests must carry one byte, the others none.
            bool lenOk = (type == T1_S_IFS || type == T1_S_WTX) ? len == 1 : len == 0;
            // Unknown request types and a well-formed RESYNCH request from the card lead to our
            // own resynchronisation; a RESYNCH request with data gets an error R-block.
            if (type > T1_S_WTX || type == T1_S_RESYNCH) {
                if (!lenOk && type == T1_S_RESYNCH)
                    error(T1_R_OTHER_ERROR);
                else
                    resync = true;
            } else if (!lenOk) {
                error(T1_R_OTHER_ERROR);
            } else if (type == T1_S_IFS && block[T1_HEADER] == 0) {
                resync = true;
            } else {
                // An ABORT request without data is answered with an empty S response.
                ct_buf_init(&tbuf, &sinf, sizeof(sinf));
                if (type == T1_S_IFS) {
                    // The card's IFS is capped at 254 while the response echoes the byte as
                    // requested.
                    t1->card_ifs = std::min<unsigned>(block[T1_HEADER], T1_MAX_IFS);
                    ct_buf_putc(&tbuf, block[T1_HEADER]);
                } else if (type == T1_S_WTX) {
                    t1->wait_mult = block[T1_HEADER];
                    ct_buf_putc(&tbuf, block[T1_HEADER]);
                }
                // The response PCB is 0xE0 plus the request type, carrying the echoed byte for IFS
                // and WTX.
                n = t1_build(t1, block, static_cast<uint8_t>(T1_S_BLOCK | T1_S_RESPONSE | type), &tbuf);
                retries = t1->retry_limit;
            }
        }

        if (resync) {
            // After three resynchronisations that the card never confirmed, the link is marked
            // dead.
            if (resyncs == 0) {
                t1->state = T1_DEAD;
                return -1;
            }
            --resyncs;
            t1->send_seq = 0;
            t1->recv_seq = 0;
            n = t1_build(t1, block, T1_S_BLOCK | T1_S_RESYNCH, nullptr);
            t1->state = T1_RESYNCH;
            t1->more_data = 0;
            // One try only: the next bad reply leads straight to the next S(RESYNCH) rather than
            // an R-block.
            retries = 1;
        }
    }
}

int t1_resynch(t1_state_t* t1, T1Port* port)
{
    if (t1->state == T1_DEAD) return -1;
    uint8_t block[T1_REPLY_CAPACITY + 1];
    // Up to three S(RESYNCH) requests; a transport failure stops at once, and any failure marks
    // the link dead.
    for (unsigned attempt = 0; attempt < T1_RESYNCH_LIMIT; ++attempt) {
        size_t n = t1_build(t1, block, T1_S_BLOCK | T1_S_RESYNCH, nullptr);
        int got = t1_xcv(t1, port, block, n);
        if (got < 0) break;
        // Only an exact confirmation counts: header plus EDC, a valid EDC, NAD 0, PCB 0xE0 and no
        // data.
        if (static_cast<size_t>(got) == T1_HEADER + t1->edc_size && EdcOk(t1, block, got) && block[0] == 0 &&
            block[1] == (T1_S_BLOCK | T1_S_RESPONSE | T1_S_RESYNCH) && block[2] == 0) {
            t1->send_seq = 0;
            t1->recv_seq = 0;
            t1->more_data = 0;
            t1->state = T1_SENDING;
            return 0;
        }
    }
    t1->state = T1_DEAD;
    return -1;
}

}  // namespace qx
