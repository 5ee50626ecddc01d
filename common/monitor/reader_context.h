// Reader discovery: the reader context the slot manager owns, the USB bus it
// watches and the monitor thread that polls the bus every 500 ms.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <usb.h>

#include "common/monitor/reader_list.h"
#include "common/monitor/reader_sink.h"
#include "common/monitor/usb_lib.h"

namespace qx {

class DevBus;
class qx_dev_t;
class libusb_dev_t;

constexpr unsigned QX_MONITOR_POLL_MS = 500;
constexpr unsigned QX_MONITOR_STOP_MS = 10000;
extern const uint16_t QX_BUILTIN_VIDS[1];
extern const uint16_t QX_BUILTIN_PIDS[3];

// How the bus reaches USB and the reader list; the defaults are the product's.
struct BusSettings {
    IUsbLib* usb = nullptr;      // null: the process's libusb
    std::string readerListPath;  // empty: the setting QX_READER_LIST, else the fixed path
};

class ReaderContext {
public:
    explicit ReaderContext(IReaderSink* sink, BusSettings settings = {});
    ~ReaderContext();
    ReaderContext(const ReaderContext&) = delete;
    ReaderContext& operator=(const ReaderContext&) = delete;

    // Makes sure the monitor runs and has finished the first poll of its run:
    // 0, else 5. The first poll reports to the sink on the monitor thread, so
    // the caller must not hold a lock that the sink's OnInsert/OnRemove take.
    uint32_t PopulateAll();
    bool PopulateDev(const std::string& name, unsigned number);
    // Asks the monitor to end without waiting: it ends while the owner stops
    // its other threads, and the destructor then finds it (nearly) gone.
    void RequestStop();
    bool OnInsert(qx_dev_t* dev);
    void OnRemove(qx_dev_t* dev);
    void OnError();

    DevBus* Bus() { return bus_.get(); }

private:
    IReaderSink* sink_;
    BusSettings settings_;
    std::mutex busLock_;  // the bus is created once, whoever calls first
    std::unique_ptr<DevBus> bus_;
};

class DevBus {
public:
    explicit DevBus(ReaderContext* ctx) : ctx_(ctx) {}
    virtual ~DevBus() = default;
    virtual uint32_t PopulateAll() = 0;
    virtual void UnplugAll() = 0;
    virtual void RequestStop() {}
    bool OnInsert(qx_dev_t* dev) { return ctx_->OnInsert(dev); }
    void OnRemove(qx_dev_t* dev) { ctx_->OnRemove(dev); }

private:
    ReaderContext* ctx_;
};

class LibusbBus : public DevBus {
public:
    LibusbBus(ReaderContext* ctx, BusSettings settings = {});
    // Stops the monitor, waiting up to the stop bound; from then on the
    // monitor (even one still ending) reports nothing and touches no device
    // it handed over. The readers it reported lose their USB handles and
    // claims; the device objects stay with the sink.
    ~LibusbBus() override;

    // Starts a monitor run when none is going and waits for its first poll; returns 1.
    uint32_t PopulateAll() override;
    void UnplugAll() override;
    void RequestStop() override;

    bool IsRunning() const;
    const std::vector<uint16_t>& VendorIds() const;
    const std::vector<uint16_t>& ProductIds() const;

private:
    struct Watch;
    static uint32_t MonitorMain(void* watch);

    // Shared with the monitor thread: it lives until that thread has ended.
    std::shared_ptr<Watch> watch_;
};

}  // namespace qx
