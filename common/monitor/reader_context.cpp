// Reader discovery: the reader context, the libusb bus with its reader list,
// and the monitor thread that reports arrivals and removals every 500 ms.
#include "common/monitor/reader_context.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/monitor/libusb_dev.h"
#include "platform/thread.h"

namespace qx {

const uint16_t QX_BUILTIN_VIDS[1] = {0x3A7D};
const uint16_t QX_BUILTIN_PIDS[3] = {0x5101, 0x5104, 0x5109};

namespace {
constexpr unsigned kSleepSliceMs = 20;
} // namespace

ReaderContext::ReaderContext(IReaderSink* sink, BusSettings settings)
    : sink_(sink), settings_(std::move(settings)) {}

ReaderContext::~ReaderContext() { bus_.reset(); }

uint32_t ReaderContext::PopulateAll() {
    DevBus* bus;
    {
        std::lock_guard<std::mutex> hold(busLock_);
        if (!bus_)
            bus_.reset(new LibusbBus(this, settings_));
        bus = bus_.get();
    }
    return bus->PopulateAll() == 1 ? 0 : 5;
}

bool ReaderContext::PopulateDev(const std::string&, unsigned) { return PopulateAll() == 0; }

bool ReaderContext::OnInsert(qx_dev_t* dev) { return sink_ != nullptr && sink_->OnInsert(dev, nullptr); }

void ReaderContext::OnRemove(qx_dev_t* dev) {
    if (sink_ != nullptr)
        sink_->OnRemove(dev);
}

void ReaderContext::OnError() {
    if (sink_ != nullptr)
        sink_->OnError();
}

struct LibusbBus::Impl {
    Thread monitor;
    qxCThreadEvent firstPoll;
    ThreadMutex populate; // one run start at a time
};

LibusbBus::LibusbBus(ReaderContext* ctx, BusSettings settings)
    : DevBus(ctx), usb_(settings.usb != nullptr ? *settings.usb : SystemUsbLib()), impl_(new Impl) {
    signal(SIGPIPE, SIG_IGN);
    impl_->firstPoll.Create();

    std::string path = settings.readerListPath;
    if (path.empty()) {
        const char* setting = std::getenv(QX_READER_LIST_ENV);
        path = setting != nullptr && *setting != '\0' ? setting : QX_READER_LIST_PATH;
    }
    // A list that cannot be read counts as no list.
    if (ParseXmlCardRd::FileExists(path) == 0 && parser_.readXml(path)) {
        vids_ = parser_.GetVidVec();
        pids_ = parser_.GetPidVec();
    } else {
        vids_.assign(std::begin(QX_BUILTIN_VIDS), std::end(QX_BUILTIN_VIDS));
        pids_.assign(std::begin(QX_BUILTIN_PIDS), std::end(QX_BUILTIN_PIDS));
    }
}

LibusbBus::~LibusbBus() {
    impl_->monitor.Stop(QX_MONITOR_STOP_MS);
    impl_->firstPoll.Close();
}

bool LibusbBus::IsRunning() const { return impl_->monitor.IsRunning(); }

uint32_t LibusbBus::PopulateAll() {
    ThreadMutexHolder hold(&impl_->populate);
    if (impl_->monitor.IsRunning())
        return 1;
    impl_->firstPoll.ResetEvent();
    if (impl_->monitor.Run(MonitorMain, nullptr, this) != 0)
        return 1;
    impl_->firstPoll.WaitForEvent();
    return 1;
}

void LibusbBus::UnplugAll() {
    for (auto& entry : known_) {
        libusb_dev_t dev(entry.first, entry.second, &usb_);
        OnRemove(&dev);
    }
}

uint32_t LibusbBus::MonitorMain(void* self) {
    LibusbBus* bus = static_cast<LibusbBus*>(self);
    Thread& thread = bus->impl_->monitor;
    bool signalled = false;
    while (!thread.IsStopping()) {
        bool goOn = bus->Investigate();
        if (!signalled) {
            bus->impl_->firstPoll.SetEvent();
            signalled = true;
        }
        if (!goOn)
            break;
        for (unsigned slept = 0; slept < QX_MONITOR_POLL_MS && !thread.IsStopping(); slept += kSleepSliceMs)
            usleep(kSleepSliceMs * 1000);
    }
    // Exactly one set per run, so the caller that started it never waits forever.
    if (!signalled)
        bus->impl_->firstPoll.SetEvent();
    return 0;
}

bool LibusbBus::IsReader(const struct usb_device* dev) const {
    return std::find(vids_.begin(), vids_.end(), dev->descriptor.idVendor) != vids_.end() &&
           std::find(pids_.begin(), pids_.end(), dev->descriptor.idProduct) != pids_.end();
}

bool LibusbBus::Investigate() {
    usb_.Init();
    usb_.FindBusses();
    usb_.FindDevices();
    std::map<std::string, struct usb_device*> scan;
    for (struct usb_bus* bus = usb_.GetBusses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (IsReader(dev))
                scan[std::string(dev->filename) + ":" + bus->dirname] = dev;
        }
    }

    // Removals first, in name order.
    for (auto it = known_.begin(); it != known_.end();) {
        const std::string name = it->first;
        libusb_dev_t* dev = devices_[name];
        if (scan.count(name) != 0 && dev != nullptr && dev->getReaderCardStatus() == QX_DEV_OK) {
            ++it;
            continue;
        }
        devices_.erase(name);
        it = known_.erase(it);
        OnRemove(dev);
    }

    // Then arrivals, in ascending name order.
    for (auto& entry : scan) {
        const std::string& name = entry.first;
        if (known_.count(name) != 0)
            continue;
        libusb_dev_t* dev = new libusb_dev_t(name, *entry.second, &usb_);
        if (dev->getReaderCardStatus() != QX_DEV_OK) {
            delete dev;
            continue;
        }
        devices_[name] = dev;
        if (!OnInsert(dev)) {
            devices_.erase(name);
            delete dev;
            return false;
        }
        known_[name] = *entry.second;
    }
    return true;
}

} // namespace qx
