// Reader discovery: the reader context, the libusb bus with its reader list,
// and the monitor thread that reports arrivals and removals every 500 ms.
#include "common/monitor/reader_context.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "common/monitor/libusb_dev.h"
#include "platform/debug_line.h"
#include "platform/oem_config.h"
#include "platform/thread.h"
#include "platform/user_claim.h"

namespace qx {

const uint16_t QX_BUILTIN_VIDS[1] = {0x3A7D};
const uint16_t QX_BUILTIN_PIDS[3] = {0x5101, 0x5104, 0x5109};

ReaderContext::ReaderContext(IReaderSink* sink, BusSettings settings) : sink_(sink), settings_(std::move(settings)) {}

ReaderContext::~ReaderContext() { bus_.reset(); }

uint32_t ReaderContext::PopulateAll()
{
    DevBus* bus;
    {
        std::lock_guard<std::mutex> hold(busLock_);
        if (!bus_) bus_.reset(new LibusbBus(this, settings_));
        bus = bus_.get();
    }
    return bus->PopulateAll() == 1 ? 0 : 5;
}

bool ReaderContext::PopulateDev(const std::string&, unsigned) { return PopulateAll() == 0; }

void ReaderContext::RequestStop()
{
    std::lock_guard<std::mutex> hold(busLock_);
    if (bus_) bus_->RequestStop();
}

bool ReaderContext::OnInsert(qx_dev_t* dev) { return sink_ != nullptr && sink_->OnInsert(dev, nullptr); }

void ReaderContext::OnRemove(qx_dev_t* dev)
{
    if (sink_ != nullptr) sink_->OnRemove(dev);
}

void ReaderContext::OnError()
{
    if (sink_ != nullptr) sink_->OnError();
}

// What the monitor thread works with. The bus and the thread share it, so a
// monitor that outlives the bus (a transfer that did not end in time) still
// finds it; the owner link is what the bus takes back when it goes.
struct LibusbBus::Watch {
    explicit Watch(IUsbLib& usb) : usb(usb) {}

    // One poll of the bus; false ends the monitor run.
    bool Investigate();
    bool IsReader(const struct usb_device* dev) const;
    // Closes the handles of the readers handed to the sink whose locks are
    // had by `deadline`; under ownerLock.
    void DisconnectHandedOver(std::chrono::steady_clock::time_point deadline);

    IUsbLib& usb;
    std::vector<uint16_t> vids;
    std::vector<uint16_t> pids;
    Thread monitor;
    qxCThreadEvent firstPoll;
    ThreadMutex populate;  // one run start at a time

    // Held while the monitor reports to the owner or polls a device the sink
    // owns; the owner leaves under it, and the monitor looks before each use.
    std::mutex ownerLock;
    DevBus* owner = nullptr;
    std::map<std::string, struct usb_device> known;
    std::map<std::string, libusb_dev_t*> devices;  // the sink's, reported and not yet removed
    std::set<std::string> refused;                 // readers another user holds, told once
};

LibusbBus::LibusbBus(ReaderContext* ctx, BusSettings settings)
    : DevBus(ctx), watch_(std::make_shared<Watch>(settings.usb != nullptr ? *settings.usb : SystemUsbLib()))
{
    signal(SIGPIPE, SIG_IGN);
    watch_->firstPoll.Create();
    watch_->owner = this;

    std::string path = settings.readerListPath;
    if (path.empty()) {
        const char* setting = std::getenv(QX_READER_LIST_ENV);
        path = setting != nullptr && *setting != '\0' ? setting : QX_READER_LIST_PATH;
    }
    // A list that cannot be read counts as no list.
    ParseXmlCardRd parser;
    if (ParseXmlCardRd::FileExists(path) == 0 && parser.readXml(path)) {
        watch_->vids = parser.GetVidVec();
        watch_->pids = parser.GetPidVec();
    } else {
        watch_->vids.assign(std::begin(QX_BUILTIN_VIDS), std::end(QX_BUILTIN_VIDS));
        watch_->pids.assign(std::begin(QX_BUILTIN_PIDS), std::end(QX_BUILTIN_PIDS));
    }
}

LibusbBus::~LibusbBus()
{
    // One bound for the whole stop. The monitor looks at the stop in each of
    // its waits, so it lets the owner lock go within one wait slice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QX_MONITOR_STOP_MS);
    watch_->monitor.Stop(QX_MONITOR_STOP_MS);
    std::lock_guard<std::mutex> hold(watch_->ownerLock);
    watch_->owner = nullptr;
    watch_->DisconnectHandedOver(deadline);
}

void LibusbBus::RequestStop() { watch_->monitor.RequestStop(); }

bool LibusbBus::IsRunning() const { return watch_->monitor.IsRunning(); }
const std::vector<uint16_t>& LibusbBus::VendorIds() const { return watch_->vids; }
const std::vector<uint16_t>& LibusbBus::ProductIds() const { return watch_->pids; }

uint32_t LibusbBus::PopulateAll()
{
    Watch& watch = *watch_;
    ThreadMutexHolder hold(&watch.populate);
    if (watch.monitor.IsRunning()) return 1;
    watch.firstPoll.ResetEvent();
    auto* share = new std::shared_ptr<Watch>(watch_);
    if (watch.monitor.Run(MonitorMain, nullptr, share) != 0) {
        delete share;
        return 1;
    }
    watch.firstPoll.WaitForEvent();
    return 1;
}

void LibusbBus::UnplugAll()
{
    std::lock_guard<std::mutex> hold(watch_->ownerLock);
    for (auto& entry : watch_->known) {
        libusb_dev_t dev(entry.first, entry.second, &watch_->usb);
        OnRemove(&dev);
    }
}

namespace {

// Sets the first-poll event once per run, also when the run ends by an
// exception, so the caller that started the run never waits forever.
class FirstPollSignal {
public:
    explicit FirstPollSignal(qxCThreadEvent& event) : event_(event) {}
    ~FirstPollSignal() { Set(); }
    FirstPollSignal(const FirstPollSignal&) = delete;
    FirstPollSignal& operator=(const FirstPollSignal&) = delete;
    void Set()
    {
        if (!set_) event_.SetEvent();
        set_ = true;
    }

private:
    qxCThreadEvent& event_;
    bool set_ = false;
};

// Every process that exchanges with a reader holds its claim, so two users'
// processes, whose locks and caches are their own, never share a card. Only
// the first refusal of a reader is told; it is tried again at every poll.
std::unique_ptr<CUserClaim> ClaimReader(const std::string& name, const std::string& node,
                                        std::set<std::string>& refused)
{
    std::unique_ptr<CUserClaim> claim(new CUserClaim);
    uid_t holder = 0;
    const CUserClaim::Result result = claim->Take(node, &holder);
    if (result == CUserClaim::kHeld) {
        refused.erase(name);
        return claim;
    }
    if (refused.insert(name).second) {
        if (result == CUserClaim::kOtherUser && holder == geteuid())
            DebugLine(
                "reader %s is in use by programs of this user that share no locks with this one (another "
                "IPC namespace or key secret); it is used here once they have ended",
                name.c_str());
        else if (result == CUserClaim::kOtherUser)
            DebugLine(
                "reader %s is in use by another user (uid %d); it is used here once that user's programs "
                "using it have ended",
                name.c_str(), static_cast<int>(holder));
        else if (result == CUserClaim::kNoWriteAccess)
            DebugLine("reader %s: this user has no write access to its device node %s; not used", name.c_str(),
                      node.c_str());
        else
            DebugLine("reader %s: its device node %s cannot be opened or locked; not used", name.c_str(), node.c_str());
    }
    return nullptr;
}

}  // namespace

uint32_t LibusbBus::MonitorMain(void* data)
{
    std::shared_ptr<Watch> watch;
    {
        auto* share = static_cast<std::shared_ptr<Watch>*>(data);
        watch = std::move(*share);
        delete share;
    }
    FirstPollSignal firstPoll(watch->firstPoll);
    const std::atomic<bool>& stop = watch->monitor.StopRequest();
    while (!stop) {
        bool goOn = watch->Investigate();
        firstPoll.Set();
        if (!goOn) break;
        // A stop request ends the pause at once: the owner's exit waits for it.
        watch->monitor.PauseUnlessStopped(QX_MONITOR_POLL_MS);
    }
    return 0;
}

bool LibusbBus::Watch::IsReader(const struct usb_device* dev) const
{
    return std::find(vids.begin(), vids.end(), dev->descriptor.idVendor) != vids.end() &&
           std::find(pids.begin(), pids.end(), dev->descriptor.idProduct) != pids.end();
}

void LibusbBus::Watch::DisconnectHandedOver(std::chrono::steady_clock::time_point deadline)
{
    for (auto& entry : devices) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!entry.second->Disconnect(left.count() > 0 ? uint32_t(left.count()) : 0))
            DebugLine("reader %s: its lock is held elsewhere; its USB handle is left open", entry.first.c_str());
    }
}

// A stop request is looked at before every reader and inside every transfer
// (the status queries watch it), so a stop is answered within one read slice.
// A query that a stop cut short says nothing about the reader: nothing is
// reported for it.
bool LibusbBus::Watch::Investigate()
{
    const std::atomic<bool>& stop = monitor.StopRequest();
    usb.Init();
    usb.FindBusses();
    usb.FindDevices();
    std::map<std::string, struct usb_device*> scan;
    for (struct usb_bus* bus = usb.GetBusses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (IsReader(dev)) scan[std::string(dev->filename) + ":" + bus->dirname] = dev;
        }
    }

    for (auto it = refused.begin(); it != refused.end();) it = scan.count(*it) != 0 ? std::next(it) : refused.erase(it);

    // Removals first, in name order.
    for (auto it = known.begin(); it != known.end();) {
        std::lock_guard<std::mutex> hold(ownerLock);
        if (stop || owner == nullptr) return true;
        const std::string name = it->first;
        auto found = devices.find(name);
        libusb_dev_t* dev = found != devices.end() ? found->second : nullptr;
        if (scan.count(name) != 0 && dev != nullptr && dev->PollStatus(stop) == QX_DEV_OK) {
            ++it;
            continue;
        }
        if (stop) return true;
        if (found != devices.end()) devices.erase(found);
        it = known.erase(it);
        owner->OnRemove(dev);
    }

    // Then arrivals, in ascending name order.
    for (auto& entry : scan) {
        const std::string& name = entry.first;
        if (stop) return true;
        if (known.count(name) != 0) continue;
        std::unique_ptr<CUserClaim> claim = ClaimReader(name, usb.NodePath(entry.second), refused);
        if (!claim) continue;
        // The monitor's own until the sink takes it.
        std::unique_ptr<libusb_dev_t> dev(new libusb_dev_t(name, *entry.second, &usb, std::move(claim)));
        if (dev->PollStatus(stop) != QX_DEV_OK) continue;
        std::lock_guard<std::mutex> hold(ownerLock);
        if (stop || owner == nullptr) return true;
        known[name] = *entry.second;
        devices[name] = dev.get();
        bool taken = false;
        try {
            taken = owner->OnInsert(dev.get());
        } catch (...) {
            known.erase(name);
            devices.erase(name);
            throw;
        }
        if (!taken) {
            known.erase(name);
            devices.erase(name);
            return false;
        }
        dev.release();
    }
    return true;
}

}  // namespace qx
