// CCID transport of a USB reader: interface description, bring-up, slot
// status, and one APDU exchange as T=1 blocks or chained extended APDUs.
#include "common/monitor/ccid_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/monitor/qx_dev.h"

namespace qx {

namespace {

// Sent by cmd_set_pts as the data of a set-parameters message; its 7 bytes fit in the 16 bytes of
// data room that SimpleCommand gives.
const uint8_t kSetParameters[] = {0x95, 0x10, 0x00, 0x9F, 0x00, 0xFE, 0x00};
// Sent as exchange-block data during BringUpCard, between power-on and set-parameters; its reply
// is read but not checked.
const uint8_t kPpsRequest[] = {0xFF, 0x11, 0x95, 0x7B};
// Sent as exchange-block data as the last bring-up step; like the block above, a failure here does
// not stop the bring-up.
const uint8_t kIfsRequest[] = {0x00, 0xC1, 0x01, 0xFE, 0x3E};
// Capacity of the reply buffers for slot-status and power-off; cmd_status needs more than
// CCID_OFF_ERROR bytes of such a reply.
constexpr size_t kSlotStatusReply = 10;
constexpr size_t kParametersReply = 17;
// parse_dev_status asks for the slot status at most this many times, and then tries the bring-up
// even when no answer said ready.
constexpr int kStatusTries = 3;

// Little-endian read: bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Little-endian write, the inverse of GetLe32: 300 is stored as 2C 01 00 00.
void i2dw(uint32_t value, uint8_t* p)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Length of an exchange-block message: padded to the next multiple of 64 when
// it reaches 64 bytes without being one.
size_t PaddedLength(size_t dataLen)
{
    // Header plus data of 70 becomes 128, while 64 or 40 stay as they are; CCID_Transmit zeroes
    // the added bytes and counts them in dwLength.
    size_t total = CCID_HEADER + dataLen;
    if (total >= CCID_PAD_UNIT && total % CCID_PAD_UNIT != 0) total += CCID_PAD_UNIT - total % CCID_PAD_UNIT;
    return total;
}

// Process-wide count of readers that met ENODEV; it is atomic because any reader's transfers may
// bump it while DevicesFoundGone reads it.
std::atomic<uint64_t> g_devicesFoundGone{0};

}  // namespace

uint64_t DevicesFoundGone() { return g_devicesFoundGone.load(); }

// The exchange on gone_ lets each reader add to the count at most once, however many transfers
// fail afterwards.
void CcidReader::NoteTransfer(int result)
{
    // usbfs answers a handle whose device left the bus with ENODEV from then
    // on: a device plugged in again is another device, with another address.
    if (result == -ENODEV && !gone_.exchange(true)) ++g_devicesFoundGone;
}

// Zeroing the record leaves it with no handle, no bring-up, sequence 0 and an empty identity, so
// the first parse_device always parses.
CcidReader::CcidReader(IUsbLib& usb, const std::string& name) : usb_(usb), shared_(name)
{
    std::memset(&rec_, 0, sizeof(rec_));
}

CcidReader::~CcidReader() { CloseHandle(); }

// Keeps the identity and endpoints and clears only brought_up, so the next parse_dev_status for
// the same device opens, claims and powers up again.
void CcidReader::CloseHandle()
{
    if (rec_.handle == nullptr) return;
    if (claimed_) usb_.ReleaseInterface(rec_.handle, rec_.ifc_num);
    usb_.Close(rec_.handle);
    rec_.handle = nullptr;
    claimed_ = false;
    rec_.brought_up = 0;
}

// Only the low byte goes on the wire, so sequence numbers run 255, 0, 1 and so on.
uint8_t CcidReader::NextSeq()
{
    uint8_t seq = static_cast<uint8_t>(rec_.seq);
    rec_.seq++;
    return seq;
}

// Returns 0 at once for the device already recorded, keeping its handle and bring-up. A rejected
// device returns -1 before rec_ is touched, so the earlier record survives.
int CcidReader::parse_device(struct usb_device* dev)
{
    // Bus directory and device file, cut to the record's 19 characters.
    std::string full = std::string(dev->bus != nullptr ? dev->bus->dirname : "") + ":" + dev->filename;
    // Zero-filled, so the copy below, cut to one byte less than the buffer, stays terminated.
    char identity[sizeof(rec_.identity)] = {};
    std::memcpy(identity, full.data(), std::min(full.size(), sizeof(identity) - 1));
    if (std::strcmp(identity, rec_.identity) == 0) return 0;
    if (dev->config == nullptr) return -1;

    const struct usb_config_descriptor& config = dev->config[0];
    const struct usb_interface_descriptor* alt = nullptr;
    for (int i = 0; i < config.bNumInterfaces && config.interface != nullptr; ++i) {
        const struct usb_interface& itf = config.interface[i];
        if (itf.num_altsetting < 1 || itf.altsetting == nullptr) continue;
        // Only the first alternate setting is looked at, and the first smart-card interface found
        // is used.
        if (itf.altsetting[0].bInterfaceClass == USB_CLASS_SMART_CARD) {
            alt = &itf.altsetting[0];
            break;
        }
    }
    if (alt == nullptr) return -1;
    // The class descriptor must hold dwFeatures and dwMaxCCIDMessageLength.
    if (alt->extra == nullptr || alt->extralen < static_cast<int>(CCID_CLASS_DESC_MIN) ||
        alt->extra[0] < CCID_CLASS_DESC_MIN || alt->extra[1] != CCID_CLASS_DESC_TYPE)
        return -1;

    // The old handle is closed and the record wiped only once the new device has passed every
    // check; the wipe also resets the sequence, the bring-up flag and the T=1 state.
    CloseHandle();
    std::memset(&rec_, 0, sizeof(rec_));
    rec_.ifc_num = alt->bInterfaceNumber;
    rec_.ifc_proto = alt->bInterfaceProtocol;
    rec_.features = static_cast<int>(GetLe32(alt->extra + CCID_CLASS_OFF_FEATURES));
    rec_.max_msg_len = static_cast<int>(GetLe32(alt->extra + CCID_CLASS_OFF_MAX_MESSAGE));
    // bmAttributes is compared as a whole value; when several interrupt endpoints are listed, the
    // last one is kept.
    for (int e = 0; e < alt->bNumEndpoints && alt->endpoint != nullptr; ++e) {
        const struct usb_endpoint_descriptor& ep = alt->endpoint[e];
        if (ep.bmAttributes == USB_ENDPOINT_TYPE_INTERRUPT)
            rec_.intr_ep = ep.bEndpointAddress;
        else if (ep.bmAttributes == USB_ENDPOINT_TYPE_BULK) {
            // A set direction bit marks an IN endpoint.
            if (ep.bEndpointAddress & USB_ENDPOINT_DIR_MASK)
                rec_.bulk_in = ep.bEndpointAddress;
            else
                rec_.bulk_out = ep.bEndpointAddress;
        }
    }
    // The identity is stored only on success, so a later call with this device skips the parse.
    std::memcpy(rec_.identity, identity, sizeof(identity));
    return 0;
}

// Returns 0 only when every byte went out, -EIO for a short write, and otherwise the negative
// error from the stack.
int CcidReader::Write(const uint8_t* msg, size_t len, int timeoutMs)
{
    if (rec_.handle == nullptr) return -ENODEV;
    if (StopRequested()) return -ECANCELED;
    const char* bytes = reinterpret_cast<const char*>(msg);
    int r = usb_.BulkWrite(rec_.handle, rec_.bulk_out, bytes, static_cast<int>(len), timeoutMs);
    if (r == USB_ERR_BUSY) {
        // Another handle holds the interface: take it back and send once more.
        usb_.DetachKernelDriver(rec_.handle, rec_.ifc_num);
        usb_.ClaimInterface(rec_.handle, rec_.ifc_num);
        r = usb_.BulkWrite(rec_.handle, rec_.bulk_out, bytes, static_cast<int>(len), timeoutMs);
    }
    NoteTransfer(r);
    if (r < 0) return r;
    return r == static_cast<int>(len) ? 0 : -EIO;
}

// Reads in slices until a reply carrying `seq` arrives, the deadline passes (-ETIMEDOUT) or a stop
// is asked for (-ECANCELED); it returns the byte count of the reply.
int CcidReader::ReadReply(uint8_t seq, uint8_t* buf, size_t cap, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (StopRequested()) return -ECANCELED;
        const Clock::time_point now = Clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return -ETIMEDOUT;
        // A stop must not wait for a bring-up read (up to 114 s) to time out.
        const long wait = stop_ != nullptr ? std::min<long>(left, CCID_STOP_CHECK_MS) : left;
        int r = usb_.BulkRead(rec_.handle, rec_.bulk_in, reinterpret_cast<char*>(buf), static_cast<int>(cap),
                              static_cast<int>(wait));
        NoteTransfer(r);
        // Only a slice that really ran its length is followed by the next one;
        // a stack that gave up sooner has answered.
        if (r == -ETIMEDOUT && wait < left && Clock::now() >= now + std::chrono::milliseconds(wait)) continue;
        if (r < 0) return r;
        // A reply to an earlier message (one that timed out) is stale: drop it.
        if (r > static_cast<int>(CCID_OFF_SEQ) && buf[CCID_OFF_SEQ] != seq) continue;
        return r;
    }
}

// Sends one short message with the bring-up timeout and waits for the reply with the same
// sequence; the callers shown pass at most 7 data bytes.
int CcidReader::SimpleCommand(uint8_t type, uint8_t b7, const uint8_t* data, size_t dataLen, uint8_t* reply,
                              size_t replyCap)
{
    uint8_t msg[CCID_HEADER + 16] = {};
    msg[CCID_OFF_TYPE] = type;
    i2dw(static_cast<uint32_t>(dataLen), msg + CCID_OFF_LENGTH);
    msg[CCID_OFF_SLOT] = 0;
    uint8_t seq = NextSeq();
    msg[CCID_OFF_SEQ] = seq;
    // Byte 7 is set by each caller: 1 for power-on and set-parameters, 0 otherwise.
    msg[7] = b7;
    if (dataLen > 0) std::memcpy(msg + CCID_HEADER, data, dataLen);
    int r = Write(msg, CCID_HEADER + dataLen, CCID_TIMEOUT_BRINGUP_MS);
    if (r < 0) return r;
    return ReadReply(seq, reply, replyCap, CCID_TIMEOUT_BRINGUP_MS);
}

// A transfer error comes back as its negative value, and a reply too short to hold the error byte
// as -EIO; ready is returned for every status not singled out below.
int CcidReader::cmd_status()
{
    uint8_t reply[kSlotStatusReply];
    int r = SimpleCommand(PC_TO_RDR_GET_SLOT_STATUS, 0, nullptr, 0, reply, sizeof(reply));
    if (r < 0) return r;
    if (r <= static_cast<int>(CCID_OFF_ERROR)) return -EIO;
    if (reply[CCID_OFF_ERROR] == CCID_ERROR_MUTE) return CCID_SLOT_GONE;
    // bStatus is compared whole: a failed command with an active card reads as ready.
    if (reply[CCID_OFF_STATUS] == 1) return CCID_SLOT_INACTIVE;
    if (reply[CCID_OFF_STATUS] == 2) return CCID_SLOT_GONE;
    return CCID_SLOT_READY;
}

int CcidReader::cmd_poweroff()
{
    uint8_t reply[kSlotStatusReply];
    // Any reply counts as success; only a failed transfer gives -1.
    return SimpleCommand(PC_TO_RDR_ICC_POWER_OFF, 0, nullptr, 0, reply, sizeof(reply)) < 0 ? -1 : 0;
}

int CcidReader::cmd_poweron()
{
    uint8_t reply[CCID_BRINGUP_REPLY];
    return SimpleCommand(PC_TO_RDR_ICC_POWER_ON, 1, nullptr, 0, reply, sizeof(reply)) < 0 ? -1 : 0;
}

int CcidReader::cmd_set_pts()
{
    uint8_t reply[kParametersReply];
    return SimpleCommand(PC_TO_RDR_SET_PARAMETERS, 1, kSetParameters, sizeof(kSetParameters), reply, sizeof(reply)) < 0
               ? -1
               : 0;
}

int CcidReader::sendPPSAndIFSDAPDU(const uint8_t* data, size_t len)
{
    uint8_t reply[CCID_BRINGUP_REPLY];
    return SimpleCommand(PC_TO_RDR_XFR_BLOCK, 0, data, len, reply, sizeof(reply)) < 0 ? -1 : 0;
}

// The order is power off, power on, PPS, set parameters, then IFS. Only the power and
// set-parameters steps can fail it; after that the T=1 state is reset and written to the shared
// copy, so other processes start from it.
int CcidReader::BringUpCard()
{
    if (cmd_poweroff() < 0 || cmd_poweron() < 0) return -1;
    sendPPSAndIFSDAPDU(kPpsRequest, sizeof(kPpsRequest));
    if (cmd_set_pts() < 0) return -1;
    sendPPSAndIFSDAPDU(kIfsRequest, sizeof(kIfsRequest));
    t1_init(&rec_.t1);
    shared_.Reset(rec_.t1);
    rec_.brought_up = 1;
    return 0;
}

// For a reader already brought up, a ready slot with a live link needs nothing and a gone card
// fails. An inactive card, a dead link or a status error go on to a new bring-up. Otherwise the
// handle is opened if needed, reset and claimed before the bring-up.
int CcidReader::parse_dev_status(struct usb_device* dev)
{
    bool opened = false;
    if (StopRequested()) return -1;
    if (rec_.brought_up) {
        int s = cmd_status();
        if (StopRequested()) return -1;
        // A dead T=1 link needs a power-up just like an inactive card.
        bool dead = ExchangeLevel() == CCID_LEVEL_TPDU && shared_.IsDead();
        if (s == CCID_SLOT_READY && !dead) return 0;
        if (s == CCID_SLOT_GONE) return -1;
    } else {
        if (rec_.handle == nullptr) {
            rec_.handle = usb_.Open(dev);
            if (rec_.handle == nullptr) return -1;
            opened = true;
        }
        usb_.Reset(rec_.handle);
        usb_.DetachKernelDriver(rec_.handle, rec_.ifc_num);
        if (usb_.ClaimInterface(rec_.handle, rec_.ifc_num) < 0) {
            CloseHandle();
            return -1;
        }
        claimed_ = true;
    }

    // A gone slot closes the handle only if it was opened in this call; three answers that are not
    // ready still lead to a bring-up.
    for (int i = 0; i < kStatusTries; ++i) {
        int s = cmd_status();
        if (s == CCID_SLOT_READY) break;
        if (s == CCID_SLOT_GONE) {
            if (opened) CloseHandle();
            return -1;
        }
    }
    if (BringUpCard() < 0) {
        // brought_up is set only on success, so a reader brought up earlier keeps its handle here
        // unless this call opened it.
        if (opened || !rec_.brought_up) CloseHandle();
        return -1;
    }
    return 0;
}

// Only a CCID_SLOT_GONE answer makes this fail; any other result of cmd_status counts as usable.
int CcidReader::prepare_dev()
{
    if (!rec_.brought_up || rec_.handle == nullptr) return -1;
    return cmd_status() == CCID_SLOT_GONE ? -1 : 0;
}

// Full path: it parses and, when needed, opens and powers up.
int CcidReader::ccid_dev_status(struct usb_device* dev)
{
    if (parse_device(dev) < 0) return -1;
    return parse_dev_status(dev);
}

// Unlike ccid_dev_status, this never opens or powers up; it only checks a reader already brought
// up.
int CcidReader::ccid_open_dev(struct usb_device* dev)
{
    if (parse_device(dev) < 0) return -1;
    return prepare_dev();
}

// lastSeq_ keeps this message's sequence so that CCID_Receive takes only the matching reply; the
// chain level goes out little-endian in two bytes.
int CcidReader::CCID_Transmit(const uint8_t* data, size_t len, uint16_t level, uint8_t bwi)
{
    size_t total = PaddedLength(len);
    // The message is built in a fixed buffer, so a padded length above CCID_MAX_MESSAGE is refused
    // before anything is copied.
    if (total > CCID_MAX_MESSAGE) return CCID_COMM_ERROR;
    uint8_t msg[CCID_MAX_MESSAGE];
    std::memset(msg, 0, total);
    msg[CCID_OFF_TYPE] = PC_TO_RDR_XFR_BLOCK;
    i2dw(static_cast<uint32_t>(total - CCID_HEADER), msg + CCID_OFF_LENGTH);
    msg[CCID_OFF_SLOT] = 0;
    lastSeq_ = NextSeq();
    msg[CCID_OFF_SEQ] = lastSeq_;
    msg[CCID_OFF_BWI] = bwi;
    msg[CCID_OFF_LEVEL] = static_cast<uint8_t>(level);
    msg[CCID_OFF_LEVEL + 1] = static_cast<uint8_t>(level >> 8);
    if (len > 0) std::memcpy(msg + CCID_HEADER, data, len);
    return Write(msg, total, CCID_TIMEOUT_WRITE_MS) < 0 ? CCID_COMM_ERROR : CCID_OK;
}

// *len is the capacity going in and the bytes copied coming out. With dwLength 300 and capacity
// 256, 256 bytes are copied and CCID_REPLY_TOO_LONG is returned.
int CcidReader::CCID_Receive(uint8_t* data, uint32_t* len, uint8_t* chain)
{
    uint8_t buf[CCID_MAX_MESSAGE];
    int r;
    for (int extensions = 0;; ++extensions) {
        r = ReadReply(lastSeq_, buf, sizeof(buf), CCID_TIMEOUT_READ_MS);
        if (r < 0) return CCID_COMM_ERROR;
        if (r <= static_cast<int>(CCID_OFF_STATUS)) return CCID_COMM_ERROR;
        uint8_t command = buf[CCID_OFF_STATUS] & CCID_STATUS_COMMAND_MASK;
        if (command == CCID_STATUS_TIME_EXTENSION) {
            // The card asked for more time: the reply follows, unless the
            // reader never stops asking.
            if (extensions >= CCID_MAX_TIME_EXTENSIONS) return CCID_COMM_ERROR;
            continue;
        }
        if (command == CCID_STATUS_FAILED) return CCID_COMM_ERROR;
        break;
    }
    size_t got = static_cast<size_t>(r);
    int result = CCID_OK;
    uint32_t dwLength = got >= CCID_OFF_LENGTH + 4 ? GetLe32(buf + CCID_OFF_LENGTH) : 0;
    // A length mismatch is reported, but the bytes received are still copied below.
    if (size_t(dwLength) + CCID_HEADER != got) result = CCID_COMM_ERROR;
    // Only the bytes actually received are data.
    size_t avail = got > CCID_HEADER ? std::min<size_t>(dwLength, got - CCID_HEADER) : 0;
    if (chain != nullptr) *chain = got > CCID_OFF_CHAIN ? buf[CCID_OFF_CHAIN] : 0;
    uint32_t cap = len != nullptr ? *len : 0;
    // Acknowledgements of chained command parts pass no buffer and capacity 0; any data arriving
    // then is an error.
    if (avail > 0 && data == nullptr) {
        if (len != nullptr) *len = 0;
        return CCID_COMM_ERROR;
    }
    size_t copied = std::min<size_t>(avail, cap);
    if (copied > 0) std::memcpy(data, buf + CCID_HEADER, copied);
    if (len != nullptr) *len = static_cast<uint32_t>(copied);
    if (result == CCID_OK && avail > cap) result = CCID_REPLY_TOO_LONG;
    return result;
}

// Sends one block and writes the reply over it, at most `cap` bytes; it returns the reply length
// or -1.
int CcidReader::XcvBlock(uint8_t* block, size_t len, size_t cap, uint8_t bwi)
{
    if (CCID_Transmit(block, len, CCID_CHAIN_ONE, bwi) != CCID_OK) return -1;
    uint32_t n = static_cast<uint32_t>(cap);
    if (CCID_Receive(block, &n, nullptr) != CCID_OK) return -1;
    return static_cast<int>(n);
}

// Levels other than TPDU and extended APDU fail without being recorded. A failed exchange is still
// recorded, together with the shared generation.
int CcidReader::CmdXfrBlock(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply)
{
    int rc = CCID_COMM_ERROR;
    switch (ExchangeLevel()) {
        case CCID_LEVEL_TPDU:
            rc = CmdXfrBlockTPDU_T1(cmdLen, cmd, replyLen, reply);
            break;
        case CCID_LEVEL_EXTENDED_APDU:
            rc = CmdXfrBlockAPDU_extended(cmdLen, cmd, replyLen, reply);
            break;
        default:
            return rc;
    }
    exchanged_ = true;
    lastExchangeGeneration_ = shared_.Generation();
    return rc;
}

// False until this reader has exchanged once.
bool CcidReader::PoweredUpSinceLastExchange() { return exchanged_ && shared_.Generation() != lastExchangeGeneration_; }

int CcidReader::CmdXfrBlockTPDU_T1(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply)
{
    // The card has one T=1 state for all processes: start from the shared one.
    if (!shared_.Load(&rec_.t1)) {
        // Unknown card state (an exchange left unfinished): power it up afresh.
        if (BringUpCard() < 0 || !shared_.Load(&rec_.t1)) return CCID_COMM_ERROR;
    }
    int n = 0;
    // When shared_.Shared() is false, a resynch runs before the exchange, and a failed resynch
    // skips the exchange.
    if (!shared_.Shared() && t1_resynch(&rec_.t1, this) < 0) n = -1;
    // *replyLen is the reply capacity here.
    if (n == 0) n = t1_transceive(&rec_.t1, 0, cmd, cmdLen, reply, *replyLen, this);
    // Stored even after a failure, so other processes continue from the state the card is really
    // in.
    shared_.Store(rec_.t1);
    if (n < 0) return CCID_COMM_ERROR;
    *replyLen = static_cast<uint32_t>(n);
    return CCID_OK;
}

// Commands larger than one message are split: with a part size of 261, a 600-byte command goes out
// as 261 (begin), 261 (middle) and 78 (end), with an empty acknowledgement read after each of the
// first two.
int CcidReader::CmdXfrBlockAPDU_extended(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply)
{
    if (rec_.max_msg_len <= static_cast<int>(CCID_HEADER)) return CCID_COMM_ERROR;
    const uint32_t part = static_cast<uint32_t>(rec_.max_msg_len) - CCID_HEADER;
    int r;
    if (cmdLen <= part) {
        r = CCID_Transmit(cmd, cmdLen, CCID_CHAIN_ONE, 0);
        if (r != CCID_OK) return r;
    } else {
        for (uint32_t off = 0; off < cmdLen; off += part) {
            uint32_t chunk = std::min(part, cmdLen - off);
            bool last = off + chunk == cmdLen;
            uint16_t level = off == 0 ? CCID_CHAIN_BEGIN : (last ? CCID_CHAIN_END : CCID_CHAIN_MIDDLE);
            r = CCID_Transmit(cmd + off, chunk, level, 0);
            if (r != CCID_OK) return r;
            if (!last) {
                uint32_t none = 0;
                r = CCID_Receive(nullptr, &none, nullptr);
                if (r != CCID_OK) return r;
            }
        }
    }
    // Each receive gets the capacity still free; while the chain byte says more follows, an empty
    // continue message asks for the next part. An overlong part stops the exchange with
    // CCID_REPLY_TOO_LONG.
    const uint32_t cap = *replyLen;
    uint32_t total = 0;
    for (;;) {
        uint32_t n = cap - total;
        uint8_t chain = 0;
        r = CCID_Receive(reply != nullptr ? reply + total : nullptr, &n, &chain);
        if (r != CCID_OK) return r;
        total += n;
        if (chain != CCID_CHAIN_BEGIN && chain != CCID_CHAIN_MIDDLE && chain != CCID_CHAIN_CONTINUE) break;
        r = CCID_Transmit(nullptr, 0, CCID_CHAIN_CONTINUE, 0);
        if (r != CCID_OK) return r;
    }
    *replyLen = total;
    return CCID_OK;
}

// Only the bulk-in endpoint is reset and cleared; the result of the clear is returned.
int CcidReader::RePairBrokenPipe()
{
    if (rec_.handle == nullptr) return -1;
    usb_.ResetEp(rec_.handle, static_cast<unsigned>(rec_.bulk_in));
    return usb_.ClearHalt(rec_.handle, static_cast<unsigned>(rec_.bulk_in));
}

// Expected reply length of a T=0 command: a 4-byte header expects 2 status bytes, and a 5-byte
// header expects P3 bytes plus 2 (16 gives 18, while 0 counts as 256 and gives 258). A header
// followed by P3 data bytes expects 2; any other length is refused.
int CcidReader::T0CmdParsing(const uint8_t* cmd, uint32_t len, uint32_t* expected)
{
    if (len == 4) {
        *expected = 2;
        return CCID_OK;
    }
    if (len < 5) return CCID_COMM_ERROR;
    uint32_t p3 = cmd[4];
    if (len == 5) {
        *expected = (p3 == 0 ? 256 : p3) + 2;
        return CCID_OK;
    }
    if (len == p3 + 5) {
        *expected = 2;
        return CCID_OK;
    }
    return CCID_COMM_ERROR;
}

}  // namespace qx
