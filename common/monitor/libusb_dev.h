// A reader reached through libusb 0.1: its identity, its cross-process lock,
// and the APDU exchange on top of its CCID transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <usb.h>

#include "common/monitor/ccid_reader.h"
#include "common/monitor/qx_dev.h"
#include "common/monitor/usb_lib.h"

namespace qx {

class CProcessMutex;
class CUserClaim;

constexpr uint16_t QX_READER_VID = 0x3A7D;
constexpr size_t QX_APDU_REPLY_BUFFER = 4096;
constexpr size_t QX_MAX_RESPONSE = 4094;

class libusb_dev_t : public qx_dev_base<libusb_dev_t> {
public:
    // `name` is "devfile:busdir"; `record` is copied. `usb` defaults to the
    // process's libusb.
    libusb_dev_t(const std::string& name, const struct usb_device& record, IUsbLib* usb = nullptr);
    // The same for a reader this process's user holds `claim` on: it is kept
    // until the device goes.
    libusb_dev_t(const std::string& name, const struct usb_device& record, IUsbLib* usb,
                 std::unique_ptr<CUserClaim> claim);
    ~libusb_dev_t() override;

    using qx_dev_base<libusb_dev_t>::IsSameAs;
    bool IsSameAs(const libusb_dev_t* other) const override;
    uint32_t getReaderCardStatus() override;
    bool IsGone() const override { return ccid_.DeviceGone(); }
    // The monitor's status query: a raised `stop` ends it, in its wait for
    // the device lock or at its next transfer (or read slice), with
    // QX_DEV_FAILED.
    uint32_t PollStatus(const std::atomic<bool>& stop);
    // Releases the interface and closes the USB handle, so that no claim
    // outlives the module; a later status query opens it again. A device
    // whose lock is not had within `boundMs` (a transaction left open, a
    // holder that is stopped) is left as it is: false.
    bool Disconnect(uint32_t boundMs);
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                      uint8_t* sw2) override;

    uint32_t Connect();
    uint32_t Reconnect() { return 0; }
    uint16_t GetVID() const { return QX_READER_VID; }
    uint16_t GetPID() const { return record_.descriptor.idProduct; }

    // The transport state, for tests and diagnostics.
    const _ccid_reader& Reader() const { return ccid_.Record(); }

private:
    // One exchange into `reply`; 0 with the reply length, or 0x30.
    uint32_t Exchange(const uint8_t* cmd, uint32_t cmdLen, uint8_t* reply, uint32_t* replyLen);

    std::unique_ptr<CUserClaim> claim_;  // first member: released after all else
    std::unique_ptr<CProcessMutex> mutex_;
    struct usb_device record_;
    CcidReader ccid_;
};

}  // namespace qx
