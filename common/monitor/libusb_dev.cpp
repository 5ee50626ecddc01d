// The libusb reader device: identity, cross-process lock, status query and
// the APDU exchange with its status-word handling.
#include "common/monitor/libusb_dev.h"

#include <unistd.h>

#include <cstring>

#include "platform/process_mutex.h"
#include "platform/user_claim.h"

namespace qx {

namespace {
const uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x00};
constexpr uint32_t kLongReply = 255;
// The monitor's poll has no bound of its own: only the stop ends its wait.
constexpr uint32_t kNoBound = 0xFFFFFFFFu;
}  // namespace

libusb_dev_t::libusb_dev_t(const std::string& name, const struct usb_device& record, IUsbLib* usb)
    : libusb_dev_t(name, record, usb, nullptr)
{
}

libusb_dev_t::libusb_dev_t(const std::string& name, const struct usb_device& record, IUsbLib* usb,
                           std::unique_ptr<CUserClaim> claim)
    : qx_dev_base<libusb_dev_t>(name),
      claim_(std::move(claim)),
      mutex_(new CProcessMutex),
      record_(record),
      ccid_(usb != nullptr ? *usb : SystemUsbLib(), name)
{
    if (mutex_->Create(name) == QX_IPC_EXISTS) mutex_->Open(name);
}

libusb_dev_t::~libusb_dev_t() { mutex_->Close(); }

bool libusb_dev_t::IsSameAs(const libusb_dev_t* other) const
{
    return other != nullptr && other->GetName() == GetName();
}

uint32_t libusb_dev_t::Lock()
{
    // Only the outermost lock reports: the token's repair after a power-up
    // runs its own commands under nested locks.
    const bool outermost = !mutex_->IsOwner();
    if (mutex_->Lock() != QX_IPC_OK) return QX_DEV_FAILED;
    return outermost && ccid_.PoweredUpSinceLastExchange() ? QX_DEV_CARD_RESET : QX_DEV_OK;
}

uint32_t libusb_dev_t::Unlock() { return mutex_->Unlock() == QX_IPC_OK ? QX_DEV_OK : QX_DEV_FAILED; }

uint32_t libusb_dev_t::getReaderCardStatus()
{
    usleep(1000);
    DevLockHolder lock(this);
    if (!lock.Held()) return QX_DEV_FAILED;
    return ccid_.ccid_dev_status(&record_) == 0 ? QX_DEV_OK : QX_DEV_FAILED;
}

uint32_t libusb_dev_t::PollStatus(const std::atomic<bool>& stop)
{
    usleep(1000);
    LockProcessMutexHolder lock(mutex_.get());
    if (lock.LockWithin(kNoBound, &stop) != QX_IPC_OK) return QX_DEV_FAILED;
    CcidReader::StopWatch watch(ccid_, &stop);
    return ccid_.ccid_dev_status(&record_) == 0 ? QX_DEV_OK : QX_DEV_FAILED;
}

bool libusb_dev_t::Disconnect(uint32_t boundMs)
{
    // Under the lock: another thread of this process may be mid-exchange on the handle.
    LockProcessMutexHolder lock(mutex_.get());
    if (lock.LockWithin(boundMs) != QX_IPC_OK) return false;
    ccid_.Disconnect();
    return true;
}

uint32_t libusb_dev_t::Connect()
{
    DevLockHolder lock(this);
    if (!lock.Held()) return QX_DEV_FAILED;
    return ccid_.ccid_open_dev(&record_) == 0 ? QX_DEV_OK : QX_DEV_FAILED;
}

uint32_t libusb_dev_t::Exchange(const uint8_t* cmd, uint32_t cmdLen, uint8_t* reply, uint32_t* replyLen)
{
    *replyLen = QX_APDU_REPLY_BUFFER;
    if (ccid_.CmdXfrBlock(cmdLen, cmd, replyLen, reply) != CCID_OK || *replyLen < 2) return QX_DEV_EXCHANGE_FAILED;
    return QX_DEV_OK;
}

uint32_t libusb_dev_t::Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                                uint8_t* sw2)
{
    uint8_t s1 = 0x90, s2 = 0x00;
    if (sw1 != nullptr) *sw1 = s1;
    if (sw2 != nullptr) *sw2 = s2;
    const uint32_t capacity = respLen != nullptr ? *respLen : 0;

    DevLockHolder lock(this);
    if (!lock.Held()) return QX_DEV_FAILED;
    if (ccid_.prepare_dev() != 0) return QX_DEV_FAILED;

    uint8_t reply[QX_APDU_REPLY_BUFFER];
    uint32_t n = 0;
    if (Exchange(cmd, cmdLen, reply, &n) != QX_DEV_OK) return QX_DEV_EXCHANGE_FAILED;
    // Long replies may carry a trailing 61 xx after a real 90 00.
    if (n > kLongReply && reply[n - 4] == 0x90 && reply[n - 3] == 0x00 && (reply[n - 2] & 0xF0) == 0x60) n -= 2;

    // Hands the response over, never beyond the caller's capacity.
    auto deliver = [&](uint32_t len) {
        uint32_t dataLen = len - 2;
        if (resp != nullptr && dataLen > 0) {
            if (respLen == nullptr || dataLen > capacity) return false;
            std::memcpy(resp, reply, dataLen);
        }
        if (respLen != nullptr) *respLen = dataLen;
        s1 = reply[len - 2];
        s2 = reply[len - 1];
        if (sw1 != nullptr) *sw1 = s1;
        if (sw2 != nullptr) *sw2 = s2;
        return true;
    };
    if (!deliver(n)) return QX_DEV_EXCHANGE_FAILED;

    while (s1 == 0x61) {
        if (Exchange(kGetResponse, sizeof(kGetResponse), reply, &n) != QX_DEV_OK) return QX_DEV_EXCHANGE_FAILED;
        if (!deliver(n)) return QX_DEV_EXCHANGE_FAILED;
    }
    return QX_DEV_OK;
}

}  // namespace qx
