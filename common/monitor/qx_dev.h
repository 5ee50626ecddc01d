// The reader device as the rest of the module sees it: a named reader with a
// cross-process lock, a status query that brings it up, and one APDU exchange.
#pragma once

#include <cstdint>
#include <string>

#include "platform/qx_result.h"

namespace qx {

class qx_dev_t;
class libusb_dev_t;
class pcsc_dev_t;  // PC/SC readers: declared for identity tests, never built

// Results of the device layer.
constexpr uint32_t QX_DEV_OK = 0;
constexpr uint32_t QX_DEV_FAILED = 5;              // lock or connection failed
constexpr uint32_t QX_DEV_EXCHANGE_FAILED = 0x30;  // CKR_DEVICE_ERROR
// Lock taken, and the card was powered up since this process last talked to
// it: whatever the card held for this process (selection, channel, log-in)
// is gone.
constexpr uint32_t QX_DEV_CARD_RESET = uint32_t(QXR_CARD_RESET);

// How many devices of this process a transfer has found gone so far.
uint64_t DevicesFoundGone();

// Whatever wants to bind to a device by its concrete kind (the token) derives
// from this; `qx_dev_t::Match` calls back the overload of the device's kind.
class IDevMatcher {
public:
    virtual ~IDevMatcher() = default;
    virtual bool Init(const libusb_dev_t* dev) { return false; }
};

class qx_dev_t {
public:
    explicit qx_dev_t(std::string name) : name(std::move(name)) {}
    virtual ~qx_dev_t() = default;
    qx_dev_t(const qx_dev_t&) = delete;
    qx_dev_t& operator=(const qx_dev_t&) = delete;

    virtual bool Match(IDevMatcher* token) const = 0;
    virtual bool IsSameAs(const qx_dev_t* other) const = 0;
    virtual bool IsSameAs(const pcsc_dev_t* other) const { return false; }
    virtual bool IsSameAs(const libusb_dev_t* other) const { return false; }
    // 0 when the reader is up and its card ready (brings it up when needed).
    virtual uint32_t getReaderCardStatus() = 0;
    // The device left the bus for good (a transfer found it gone); one that
    // is plugged in again is a new device. Safe without the device's lock.
    virtual bool IsGone() const { return false; }
    // The device's cross-process lock: recursive per thread; 0, 5, or
    // QX_DEV_CARD_RESET (held) from the thread's outermost lock.
    virtual uint32_t Lock() = 0;
    virtual uint32_t Unlock() = 0;
    virtual std::string GetReaderName() const { return name; }
    // One command APDU to the card. `resp` and `respLen` may be null; when
    // given, *respLen is the capacity of `resp` on entry and the response
    // length on return. SW1 SW2 are preset to 90 00 and are meaningful only
    // when the result is 0. Results: 0, 5 (lock or connection), 0x30 (the
    // exchange failed, the reply was shorter than a status word, or the
    // response exceeds the capacity).
    virtual uint32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                              uint8_t* sw2) = 0;

    const std::string& GetName() const { return name; }

private:
    std::string name;
};

// Fills the kind-dependent operations for a concrete device class `D`.
template <class D>
class qx_dev_base : public qx_dev_t {
public:
    using qx_dev_t::IsSameAs;
    using qx_dev_t::qx_dev_t;

    bool Match(IDevMatcher* token) const override
    {
        return token != nullptr && token->Init(static_cast<const D*>(this));
    }
    bool IsSameAs(const qx_dev_t* other) const override
    {
        if (other == nullptr || other->GetName() != GetName()) return false;
        return other->IsSameAs(static_cast<const D*>(this));
    }
    uint32_t getReaderCardStatus() override { return 0xFFFFFFFFu; }
};

// Holds a device's lock for a scope; `Held()` says whether it was taken.
class DevLockHolder {
public:
    explicit DevLockHolder(qx_dev_t* dev) : dev_(dev), held_(dev != nullptr && IsHeld(dev->Lock())) {}
    ~DevLockHolder()
    {
        if (held_) dev_->Unlock();
    }
    DevLockHolder(const DevLockHolder&) = delete;
    DevLockHolder& operator=(const DevLockHolder&) = delete;
    bool Held() const { return held_; }

private:
    static bool IsHeld(uint32_t rc) { return rc == QX_DEV_OK || rc == QX_DEV_CARD_RESET; }
    qx_dev_t* dev_;
    bool held_;
};

}  // namespace qx
