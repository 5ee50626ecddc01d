// The host side of the ISO/IEC 7816-3 T=1 block protocol, run by the module
// on readers that exchange at TPDU level, and the byte cursor it works with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// A cursor over a byte buffer: bytes are put at the tail and taken at the head.
struct ct_buf {
    uint8_t* base;
    size_t head;
    size_t tail;
    size_t size;
    bool overrun;
};

void ct_buf_init(ct_buf* bp, void* mem, size_t size);
void ct_buf_set(ct_buf* bp, void* mem, size_t len);
size_t ct_buf_avail(const ct_buf* bp);
uint8_t* ct_buf_head(ct_buf* bp);
int ct_buf_get(ct_buf* bp, void* out, size_t len);
int ct_buf_put(ct_buf* bp, const void* mem, size_t len);
int ct_buf_putc(ct_buf* bp, int byte);

enum T1State { T1_SENDING = 0, T1_RECEIVING = 1, T1_RESYNCH = 2, T1_DEAD = 3 };

enum T1Param {
    T1_PARAM_CHECKSUM_CRC = 2,
    T1_PARAM_CHECKSUM_LRC = 3,
    T1_PARAM_IFSC = 4,
    T1_PARAM_IFSD = 5,
    T1_PARAM_STATE = 6,
    T1_PARAM_MORE = 7,
};

// Block layout and PCB values.
constexpr size_t T1_HEADER = 3;  // NAD PCB LEN
constexpr size_t T1_MAX_BLOCK = 3 + 254 + 2;
constexpr size_t T1_REPLY_CAPACITY = 259;  // one reply block, as read from the reader
constexpr unsigned T1_DEFAULT_IFS = 32;
constexpr unsigned T1_MAX_IFS = 254;
constexpr unsigned T1_RETRY_LIMIT = 3;
constexpr unsigned T1_RESYNCH_LIMIT = 3;
constexpr uint8_t T1_I_SEQ = 0x40;
constexpr uint8_t T1_I_MORE = 0x20;
constexpr uint8_t T1_R_BLOCK = 0x80;
constexpr uint8_t T1_R_SEQ = 0x10;
constexpr uint8_t T1_R_EDC_ERROR = 0x01;
constexpr uint8_t T1_R_OTHER_ERROR = 0x02;
constexpr uint8_t T1_S_BLOCK = 0xC0;
constexpr uint8_t T1_S_RESPONSE = 0x20;
constexpr uint8_t T1_S_RESYNCH = 0x00;
constexpr uint8_t T1_S_IFS = 0x01;
constexpr uint8_t T1_S_ABORT = 0x02;
constexpr uint8_t T1_S_WTX = 0x03;

struct t1_state_t {
    int state;
    uint8_t send_seq;
    uint8_t recv_seq;
    unsigned card_ifs;
    unsigned host_ifs;
    uint8_t wait_mult;
    unsigned retry_limit;
    unsigned edc_size;
    // Writes the error-detection code of `len` bytes after them; returns its size.
    unsigned (*edc_func)(uint8_t* bytes, size_t len);
    uint8_t more_data;
    uint8_t last_block[4];
    size_t last_send;  // information bytes the last I-block carried
};

// The one primitive T=1 needs of the reader: send `len` block bytes in one
// exchange block with the given bBWI and put the reply block in `block`
// (capacity `cap`). Returns the reply length or -1.
class T1Port {
public:
    virtual ~T1Port() = default;
    virtual int XcvBlock(uint8_t* block, size_t len, size_t cap, uint8_t bwi) = 0;
};

unsigned t1_lrc(uint8_t* bytes, size_t len);
unsigned t1_crc(uint8_t* bytes, size_t len);

void t1_init(t1_state_t* t1);
int t1_set_param(t1_state_t* t1, int type, long value);
// One APDU exchange; the number of response bytes placed in `rcv`, or -1.
int t1_transceive(t1_state_t* t1, unsigned nad, const void* snd, size_t slen, void* rcv, size_t rlen, T1Port* port);
// S(RESYNCH) exchange on its own: 0 when the card answered, -1 otherwise.
int t1_resynch(t1_state_t* t1, T1Port* port);

}  // namespace qx
