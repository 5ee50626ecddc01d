// The CCID side of a USB reader: interface description, bring-up, slot status
// and the exchange of one APDU at the reader's level (T=1 blocks or chained
// extended APDUs). Every operation runs under the owning device's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/monitor/t1.h"
#include "common/monitor/t1_shared.h"
#include "common/monitor/usb_lib.h"

namespace qx {

// CCID message layout (CCID 1.1).
constexpr size_t CCID_HEADER = 10;
constexpr size_t CCID_OFF_TYPE = 0;
constexpr size_t CCID_OFF_LENGTH = 1;
constexpr size_t CCID_OFF_SLOT = 5;
constexpr size_t CCID_OFF_SEQ = 6;
constexpr size_t CCID_OFF_STATUS = 7;  // replies: bStatus
constexpr size_t CCID_OFF_ERROR = 8;   // replies: bError
constexpr size_t CCID_OFF_CHAIN = 9;   // data-block replies: bChainParameter
constexpr size_t CCID_OFF_BWI = 7;     // XfrBlock: bBWI
constexpr size_t CCID_OFF_LEVEL = 8;   // XfrBlock: wLevelParameter
constexpr size_t CCID_MAX_MESSAGE = 2122;
constexpr size_t CCID_BRINGUP_REPLY = 259;
constexpr size_t CCID_PAD_UNIT = 64;
constexpr size_t CCID_CLASS_DESC_MIN = 48;
constexpr size_t CCID_CLASS_OFF_FEATURES = 40;
constexpr size_t CCID_CLASS_OFF_MAX_MESSAGE = 44;
constexpr uint8_t CCID_CLASS_DESC_TYPE = 0x21;
constexpr uint8_t USB_CLASS_SMART_CARD = 0x0B;

constexpr uint8_t PC_TO_RDR_SET_PARAMETERS = 0x61;
constexpr uint8_t PC_TO_RDR_ICC_POWER_ON = 0x62;
constexpr uint8_t PC_TO_RDR_ICC_POWER_OFF = 0x63;
constexpr uint8_t PC_TO_RDR_GET_SLOT_STATUS = 0x65;
constexpr uint8_t PC_TO_RDR_XFR_BLOCK = 0x6F;

constexpr uint8_t CCID_STATUS_COMMAND_MASK = 0xC0;
constexpr uint8_t CCID_STATUS_FAILED = 0x40;
constexpr uint8_t CCID_STATUS_TIME_EXTENSION = 0x80;
constexpr uint8_t CCID_ERROR_MUTE = 0xFE;

// wLevelParameter and bChainParameter values of chained exchanges.
constexpr uint16_t CCID_CHAIN_ONE = 0x0000;
constexpr uint16_t CCID_CHAIN_BEGIN = 0x0001;
constexpr uint16_t CCID_CHAIN_END = 0x0002;
constexpr uint16_t CCID_CHAIN_MIDDLE = 0x0003;
constexpr uint16_t CCID_CHAIN_CONTINUE = 0x0010;

// Exchange levels, bits 16 to 18 of dwFeatures.
constexpr int CCID_LEVEL_CHARACTER = 0;
constexpr int CCID_LEVEL_TPDU = 1;
constexpr int CCID_LEVEL_SHORT_APDU = 2;
constexpr int CCID_LEVEL_EXTENDED_APDU = 4;

constexpr int CCID_TIMEOUT_BRINGUP_MS = 114000;
constexpr int CCID_TIMEOUT_WRITE_MS = 5000;
constexpr int CCID_TIMEOUT_READ_MS = 15000;
// While a stop is watched, reads wait in slices of this length and look at
// the stop request between them.
constexpr int CCID_STOP_CHECK_MS = 200;
// Time extensions followed for one reply: a reader asks about once a second
// while a slow card command runs; one that never stops asking is given up on.
constexpr int CCID_MAX_TIME_EXTENSIONS = 600;

constexpr int USB_ERR_BUSY = -16;

// Results of this layer.
constexpr int CCID_OK = 0;
constexpr int CCID_COMM_ERROR = 612;
constexpr int CCID_REPLY_TOO_LONG = 618;

// Slot status answers.
constexpr int CCID_SLOT_READY = 0;
constexpr int CCID_SLOT_GONE = -1;      // mute card or no card
constexpr int CCID_SLOT_INACTIVE = -2;  // card present, not powered

struct _ccid_reader {
    int intr_ep;
    int bulk_in;
    int bulk_out;
    int ifc_num;
    int ifc_proto;
    int max_msg_len;  // dwMaxCCIDMessageLength
    int features;     // dwFeatures
    int seq;          // low byte = bSeq of the next message
    char identity[20];
    uint8_t brought_up;
    t1_state_t t1;
    usb_dev_handle* handle;
};

class CcidReader : public T1Port {
public:
    // `name` keys the T=1 state shared with the other processes.
    CcidReader(IUsbLib& usb, const std::string& name);
    ~CcidReader() override;
    CcidReader(const CcidReader&) = delete;
    CcidReader& operator=(const CcidReader&) = delete;

    // Interface description: 0, or -1 when the device has no usable smart-card interface.
    int parse_device(struct usb_device* dev);
    // Slot status: CCID_SLOT_* or a negative libusb error.
    int cmd_status();
    // Status step (brings the card up when needed): 0 or -1.
    int parse_dev_status(struct usb_device* dev);
    // Connection check before an exchange: 0 or -1.
    int prepare_dev();
    int ccid_dev_status(struct usb_device* dev);
    int ccid_open_dev(struct usb_device* dev);
    // Releases the interface and closes the handle; the next status step
    // opens, claims and brings the card up again.
    void Disconnect() { CloseHandle(); }

    // For its scope, a raised `stop` fails the transfers of this reader
    // before they start and ends a waiting read within one slice.
    class StopWatch {
    public:
        StopWatch(CcidReader& reader, const std::atomic<bool>* stop) : reader_(reader) { reader_.stop_ = stop; }
        ~StopWatch() { reader_.stop_ = nullptr; }
        StopWatch(const StopWatch&) = delete;
        StopWatch& operator=(const StopWatch&) = delete;

    private:
        CcidReader& reader_;
    };

    // One exchange at the reader's level; `*replyLen` is the capacity on entry.
    int CmdXfrBlock(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply);

    // True when the card was powered up (by any process or thread) since this
    // process's last exchange with it; false before the first exchange.
    bool PoweredUpSinceLastExchange();

    // A transfer found the device gone from the bus: this reader never
    // answers again.
    bool DeviceGone() const { return gone_.load(); }

    int ExchangeLevel() const { return (rec_.features >> 16) & 7; }
    const _ccid_reader& Record() const { return rec_; }
    t1_state_t& T1() { return rec_.t1; }

    int XcvBlock(uint8_t* block, size_t len, size_t cap, uint8_t bwi) override;

    // Not used by the exchange path; kept for readers whose bulk-in pipe stalls.
    int RePairBrokenPipe();
    // Reply length a T=0 command header expects, or CCID_COMM_ERROR.
    static int T0CmdParsing(const uint8_t* cmd, uint32_t len, uint32_t* expected);

private:
    bool StopRequested() const { return stop_ != nullptr && stop_->load(); }
    int Write(const uint8_t* msg, size_t len, int timeoutMs);
    // Reads the reply to the message numbered `seq`, dropping stale replies.
    int ReadReply(uint8_t seq, uint8_t* buf, size_t cap, int timeoutMs);
    int SimpleCommand(uint8_t type, uint8_t b7, const uint8_t* data, size_t dataLen, uint8_t* reply, size_t replyCap);
    int cmd_poweroff();
    int cmd_poweron();
    int cmd_set_pts();
    int sendPPSAndIFSDAPDU(const uint8_t* data, size_t len);
    int BringUpCard();
    void CloseHandle();
    // Marks the reader gone on a transfer result that says its device left.
    void NoteTransfer(int result);

    int CCID_Transmit(const uint8_t* data, size_t len, uint16_t level, uint8_t bwi);
    int CCID_Receive(uint8_t* data, uint32_t* len, uint8_t* chain);
    int CmdXfrBlockTPDU_T1(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply);
    int CmdXfrBlockAPDU_extended(uint32_t cmdLen, const uint8_t* cmd, uint32_t* replyLen, uint8_t* reply);
    uint8_t NextSeq();

    IUsbLib& usb_;
    _ccid_reader rec_;
    T1SharedState shared_;
    bool claimed_ = false;
    uint8_t lastSeq_ = 0;
    const std::atomic<bool>* stop_ = nullptr;
    bool exchanged_ = false;
    uint32_t lastExchangeGeneration_ = 0;
    std::atomic<bool> gone_{false};
};

}  // namespace qx
