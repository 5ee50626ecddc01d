// The libusb-0.1 calls a host makes, answered by the emulator daemon. As with
// libusb, a device's record lives while the device is on the bus: the scan
// that no longer finds it frees it, with its descriptors, so a host may keep
// only what it copied; bus records stay until unload.
#include <usb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/usbshim/usb_wire.h"

using Bytes = std::vector<uint8_t>;

struct usb_dev_handle {
    std::mutex lock;  // one request at a time on the handle's connection
    int fd = -1;
    pid_t pid = 0;  // the process that made the connection
    std::string dirname;
    std::string filename;
};

// Declared by usb.h outside its extern "C" block; global variables keep plain names.
struct usb_bus* usb_busses = nullptr;

namespace {

namespace wire = zemu::wire;

struct DeviceRecord {
    std::string dirname;
    std::string filename;
    Bytes shape;  // devnum, descriptors and configurations as sent
    struct usb_device* device;
};

struct ShimState {
    std::mutex lock;
    std::map<std::string, struct usb_bus*> buses;  // every bus record ever made
    std::vector<DeviceRecord> records;             // the records of the last enumeration
    std::vector<struct usb_device*> present;       // the last enumeration
    std::vector<std::string> presentBuses;
    int pendingDeviceChanges = 0;
    // usb_find_busses fetched the list just now; the usb_find_devices that
    // follows it in a scan uses that list instead of asking again.
    bool listFresh = false;
};

// The state once made, for the release at unload.
std::atomic<ShimState*> g_state{nullptr};

// Not destroyed at process exit: hosts may call in from their own exit handlers.
// The lock is held across fork, so a child never inherits it taken by a thread
// that fork did not copy (the module's reader monitor refreshes from its own thread).
ShimState& State()
{
    static ShimState* state = [] {
        auto* made = new ShimState;
        pthread_atfork([] { State().lock.lock(); }, [] { State().lock.unlock(); }, [] { State().lock.unlock(); });
        g_state = made;
        return made;
    }();
    return *state;
}

thread_local char lastError[128] = "no error";

int Fail(int code)
{
    std::snprintf(lastError, sizeof lastError, "emulated USB: %s", std::strerror(-code));
    return code;
}

int TimeoutFor(int timeoutMs)
{
    if (timeoutMs <= 0) return 0;
    const char* text = std::getenv(wire::kTimeoutDivisorVariable);
    long divisor = text ? std::strtol(text, nullptr, 10) : 1;
    if (divisor <= 1) return timeoutMs;
    long scaled = timeoutMs / divisor;
    return scaled > 0 ? int(scaled) : 1;
}

// At load, before any caller looks for device nodes: the emulated bus's
// nodes are the daemon's files beside its socket.
__attribute__((constructor)) void NameDeviceFolder()
{
    const char* path = std::getenv(wire::kSocketVariable);
    if (!path || !*path) return;
    setenv(wire::kDeviceFolderVariable, (std::string(path) + wire::kDeviceFolderSuffix).c_str(), 0);
}

int Connect()
{
    const char* path = std::getenv(wire::kSocketVariable);
    if (!path || !*path) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request, one reply. A lost daemon reads as a device that is gone.
int Call(int fd, uint32_t op, int a, int b, int timeoutMs, const void* payload, size_t payloadSize, Bytes* replyData,
         size_t replyCapacity)
{
    if (fd < 0) return -ENODEV;
    Bytes message(sizeof(wire::Request) + payloadSize);
    wire::Request req{op, a, b, timeoutMs};
    std::memcpy(message.data(), &req, sizeof req);
    if (payloadSize) std::memcpy(message.data() + sizeof req, payload, payloadSize);
    ssize_t sent;
    do {
        sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(message.size())) return -ENODEV;

    Bytes reply(sizeof(wire::Reply) + replyCapacity);
    ssize_t got;
    do {
        got = recv(fd, reply.data(), reply.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < ssize_t(sizeof(wire::Reply))) return -ENODEV;
    wire::Reply rep;
    std::memcpy(&rep, reply.data(), sizeof rep);
    if (replyData) replyData->assign(reply.begin() + sizeof rep, reply.begin() + got);
    return rep.result;
}

// One device of the daemon's list.
struct Listed {
    std::string dirname;
    std::string filename;
    Bytes shape;
};

std::vector<Listed> FetchDevices()
{
    std::vector<Listed> out;
    int fd = Connect();
    if (fd < 0) return out;
    Bytes data;
    int rc = Call(fd, wire::kEnumerate, 0, 0, 0, nullptr, 0, &data, wire::kMaxMessage);
    close(fd);
    if (rc < 0 || data.size() < 4) return out;
    size_t pos = 4;
    uint32_t count;
    std::memcpy(&count, data.data(), 4);
    auto take = [&](size_t n) { return pos + n <= data.size(); };
    for (uint32_t i = 0; i < count; ++i) {
        Listed item;
        if (!take(1)) break;
        size_t n = data[pos++];
        if (!take(n + 1)) break;
        item.dirname.assign(reinterpret_cast<const char*>(&data[pos]), n);
        pos += n;
        n = data[pos++];
        if (!take(n)) break;
        item.filename.assign(reinterpret_cast<const char*>(&data[pos]), n);
        pos += n;
        size_t shapeStart = pos;
        if (!take(1 + USB_DT_DEVICE_SIZE)) break;
        pos += 1 + USB_DT_DEVICE_SIZE;
        uint8_t configs = data[pos - 1];  // bNumConfigurations
        bool ok = true;
        for (uint8_t c = 0; c < configs && ok; ++c) {
            if (!take(2)) {
                ok = false;
                break;
            }
            size_t len = data[pos] | data[pos + 1] << 8;
            pos += 2;
            if (!take(len))
                ok = false;
            else
                pos += len;
        }
        if (!ok) break;
        item.shape.assign(data.begin() + long(shapeStart), data.begin() + long(pos));
        out.push_back(std::move(item));
    }
    return out;
}

unsigned char* CopyExtra(const Bytes& extra, int& length)
{
    length = int(extra.size());
    if (extra.empty()) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(extra.size()));
    std::memcpy(p, extra.data(), extra.size());
    return p;
}

// Splits a raw configuration descriptor set the way libusb does: interfaces
// grouped by number into alternate settings, class descriptors kept as extra.
void ParseConfiguration(const uint8_t* p, size_t n, struct usb_config_descriptor& config)
{
    struct Endpoint {
        struct usb_endpoint_descriptor d;
        Bytes extra;
    };
    struct Alt {
        struct usb_interface_descriptor d;
        Bytes extra;
        std::vector<Endpoint> endpoints;
    };
    std::vector<std::vector<Alt>> interfaces;
    Bytes configExtra;

    if (n < USB_DT_CONFIG_SIZE) return;
    config.bLength = p[0];
    config.bDescriptorType = p[1];
    config.wTotalLength = uint16_t(p[2] | p[3] << 8);
    config.bNumInterfaces = p[4];
    config.bConfigurationValue = p[5];
    config.iConfiguration = p[6];
    config.bmAttributes = p[7];
    config.MaxPower = p[8];

    size_t pos = p[0] >= USB_DT_CONFIG_SIZE ? p[0] : USB_DT_CONFIG_SIZE;
    while (pos + 2 <= n) {
        size_t len = p[pos];
        uint8_t type = p[pos + 1];
        if (len < 2 || pos + len > n) break;
        const uint8_t* d = p + pos;
        if (type == USB_DT_INTERFACE && len >= USB_DT_INTERFACE_SIZE) {
            Alt alt{};
            alt.d.bLength = d[0];
            alt.d.bDescriptorType = d[1];
            alt.d.bInterfaceNumber = d[2];
            alt.d.bAlternateSetting = d[3];
            alt.d.bNumEndpoints = d[4];
            alt.d.bInterfaceClass = d[5];
            alt.d.bInterfaceSubClass = d[6];
            alt.d.bInterfaceProtocol = d[7];
            alt.d.iInterface = d[8];
            if (interfaces.empty() || interfaces.back().front().d.bInterfaceNumber != alt.d.bInterfaceNumber)
                interfaces.emplace_back();
            interfaces.back().push_back(std::move(alt));
        } else if (type == USB_DT_ENDPOINT && len >= USB_DT_ENDPOINT_SIZE && !interfaces.empty()) {
            Endpoint ep{};
            ep.d.bLength = d[0];
            ep.d.bDescriptorType = d[1];
            ep.d.bEndpointAddress = d[2];
            ep.d.bmAttributes = d[3];
            ep.d.wMaxPacketSize = uint16_t(d[4] | d[5] << 8);
            ep.d.bInterval = d[6];
            if (len >= 9) {
                ep.d.bRefresh = d[7];
                ep.d.bSynchAddress = d[8];
            }
            interfaces.back().back().endpoints.push_back(std::move(ep));
        } else if (interfaces.empty()) {
            configExtra.insert(configExtra.end(), d, d + len);
        } else if (interfaces.back().back().endpoints.empty()) {
            interfaces.back().back().extra.insert(interfaces.back().back().extra.end(), d, d + len);
        } else {
            auto& ep = interfaces.back().back().endpoints.back();
            ep.extra.insert(ep.extra.end(), d, d + len);
        }
        pos += len;
    }

    config.extra = CopyExtra(configExtra, config.extralen);
    config.bNumInterfaces = uint8_t(interfaces.size());
    config.interface =
        static_cast<struct usb_interface*>(std::calloc(interfaces.size() + 1, sizeof(struct usb_interface)));
    for (size_t i = 0; i < interfaces.size(); ++i) {
        auto& alts = interfaces[i];
        auto& ifc = config.interface[i];
        ifc.num_altsetting = int(alts.size());
        ifc.altsetting = static_cast<struct usb_interface_descriptor*>(
            std::calloc(alts.size(), sizeof(struct usb_interface_descriptor)));
        for (size_t a = 0; a < alts.size(); ++a) {
            auto& out = ifc.altsetting[a];
            out = alts[a].d;
            out.extra = CopyExtra(alts[a].extra, out.extralen);
            out.bNumEndpoints = uint8_t(alts[a].endpoints.size());
            out.endpoint = static_cast<struct usb_endpoint_descriptor*>(
                std::calloc(alts[a].endpoints.size() + 1, sizeof(struct usb_endpoint_descriptor)));
            for (size_t e = 0; e < alts[a].endpoints.size(); ++e) {
                out.endpoint[e] = alts[a].endpoints[e].d;
                out.endpoint[e].extra = CopyExtra(alts[a].endpoints[e].extra, out.endpoint[e].extralen);
            }
        }
    }
}

void FreeConfiguration(struct usb_config_descriptor& config)
{
    std::free(config.extra);
    if (config.interface == nullptr) return;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        struct usb_interface& ifc = config.interface[i];
        for (int a = 0; a < ifc.num_altsetting; ++a) {
            struct usb_interface_descriptor& alt = ifc.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) std::free(alt.endpoint[e].extra);
            std::free(alt.endpoint);
            std::free(alt.extra);
        }
        std::free(ifc.altsetting);
    }
    std::free(config.interface);
}

void FreeDeviceRecord(struct usb_device* dev)
{
    if (dev->config != nullptr)
        for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) FreeConfiguration(dev->config[c]);
    std::free(dev->config);
    std::free(dev);
}

struct usb_bus* BusRecord(ShimState& s, const std::string& dirname)
{
    auto it = s.buses.find(dirname);
    if (it != s.buses.end()) return it->second;
    auto* bus = static_cast<struct usb_bus*>(std::calloc(1, sizeof(struct usb_bus)));
    std::snprintf(bus->dirname, sizeof bus->dirname, "%s", dirname.c_str());
    bus->location = uint32_t(std::strtoul(dirname.c_str(), nullptr, 10));
    s.buses[dirname] = bus;
    return bus;
}

struct usb_device* DeviceRecordFor(ShimState& s, const Listed& item)
{
    for (auto& r : s.records)
        if (r.dirname == item.dirname && r.filename == item.filename && r.shape == item.shape) return r.device;
    auto* dev = static_cast<struct usb_device*>(std::calloc(1, sizeof(struct usb_device)));
    std::snprintf(dev->filename, sizeof dev->filename, "%s", item.filename.c_str());
    dev->bus = BusRecord(s, item.dirname);
    const uint8_t* p = item.shape.data();
    dev->devnum = p[0];
    std::memcpy(&dev->descriptor, p + 1, USB_DT_DEVICE_SIZE);
    size_t pos = 1 + USB_DT_DEVICE_SIZE;
    uint8_t configs = dev->descriptor.bNumConfigurations;
    dev->config =
        static_cast<struct usb_config_descriptor*>(std::calloc(configs + 1u, sizeof(struct usb_config_descriptor)));
    for (uint8_t c = 0; c < configs; ++c) {
        size_t len = p[pos] | p[pos + 1] << 8;
        pos += 2;
        ParseConfiguration(p + pos, len, dev->config[c]);
        pos += len;
    }
    s.records.push_back({item.dirname, item.filename, item.shape, dev});
    return dev;
}

// Re-reads the daemon's list and relinks the bus list; counts the devices and
// buses that appeared or went away.
void Refresh(int& busChanges, int& deviceChanges)
{
    std::vector<Listed> listed = FetchDevices();
    ShimState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);

    std::vector<struct usb_device*> now;
    std::vector<std::string> busNames;
    for (const auto& item : listed) {
        now.push_back(DeviceRecordFor(s, item));
        if (busNames.empty() || busNames.back() != item.dirname) busNames.push_back(item.dirname);
    }
    deviceChanges = 0;
    for (auto* d : now)
        if (std::find(s.present.begin(), s.present.end(), d) == s.present.end()) ++deviceChanges;
    for (auto* d : s.present)
        if (std::find(now.begin(), now.end(), d) == now.end()) ++deviceChanges;
    busChanges = 0;
    for (auto& b : busNames)
        if (std::find(s.presentBuses.begin(), s.presentBuses.end(), b) == s.presentBuses.end()) ++busChanges;
    for (auto& b : s.presentBuses)
        if (std::find(busNames.begin(), busNames.end(), b) == busNames.end()) ++busChanges;

    // A device that left the bus goes with its record; a device plugged in
    // again is a new one, with another address and record.
    for (auto r = s.records.begin(); r != s.records.end();) {
        if (std::find(now.begin(), now.end(), r->device) != now.end()) {
            ++r;
            continue;
        }
        FreeDeviceRecord(r->device);
        r = s.records.erase(r);
    }
    for (auto& [name, bus] : s.buses)
        if (std::find(busNames.begin(), busNames.end(), name) == busNames.end()) {
            bus->next = bus->prev = nullptr;
            bus->devices = nullptr;
        }
    // Buses in order, each with its present devices in order.
    struct usb_bus* previousBus = nullptr;
    struct usb_bus* first = nullptr;
    for (auto& name : busNames) {
        struct usb_bus* bus = BusRecord(s, name);
        bus->prev = previousBus;
        bus->next = nullptr;
        if (previousBus)
            previousBus->next = bus;
        else
            first = bus;
        previousBus = bus;
        struct usb_device* previousDev = nullptr;
        bus->devices = nullptr;
        for (auto* d : now) {
            if (d->bus != bus) continue;
            d->prev = previousDev;
            d->next = nullptr;
            if (previousDev)
                previousDev->next = d;
            else
                bus->devices = d;
            previousDev = d;
        }
    }
    usb_busses = first;
    s.present = std::move(now);
    s.presentBuses = std::move(busNames);
}

// The record of a device on the bus as the last enumeration found it; none
// for a device that has left it.
struct usb_device* FindRecord(const std::string& dirname, const std::string& filename)
{
    ShimState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto* d : s.present)
        if (d->bus && dirname == d->bus->dirname && filename == d->filename) return d;
    return nullptr;
}

int OpenConnection(const std::string& dirname, const std::string& filename)
{
    int fd = Connect();
    if (fd < 0) return -1;
    std::string names = dirname + '\0' + filename + '\0';
    int rc = Call(fd, wire::kOpen, int(getpid()), 0, 0, names.data(), names.size(), nullptr, 0);
    if (rc < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Ends a handle's connection the way closing a usbfs file does: its claims are gone
// when this returns. The daemon drops them, then hangs up; a daemon that does not
// answer in time is not waited for.
void EndConnection(int fd)
{
    if (shutdown(fd, SHUT_WR) != 0) return;
    const int kWaitMs = 5000;
    char sink[64];
    for (int waited = 0; waited < kWaitMs;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
            waited += 100;
            continue;
        }
        ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// A child after fork must not talk on its parent's connection.
void Reattach(usb_dev_handle* h)
{
    if (h->pid == getpid()) return;
    if (h->fd >= 0) close(h->fd);
    h->fd = OpenConnection(h->dirname, h->filename);
    h->pid = getpid();
}

int Simple(usb_dev_handle* h, uint32_t op, int a)
{
    if (!h) return Fail(-EINVAL);
    std::lock_guard<std::mutex> guard(h->lock);
    Reattach(h);
    int rc = Call(h->fd, op, a, 0, 0, nullptr, 0, nullptr, 0);
    return rc < 0 ? Fail(rc) : rc;
}

// Destroyed with the statics: at process exit before the release below runs,
// at an unload (dlclose) only after it. So the release finds it alive exactly
// when the library goes while the process carries on.
std::atomic<bool> g_staticsGone{false};
struct StaticsGoneMark {
    ~StaticsGoneMark() { g_staticsGone = true; }
} g_staticsGoneMark;

// At unload every record goes with the library: no host that linked it is
// left to hold one, and a host that loads it again starts from nothing.
__attribute__((destructor)) void ReleaseAtUnload()
{
    if (g_staticsGone) return;
    ShimState* state = g_state.exchange(nullptr);
    if (state == nullptr) return;
    usb_busses = nullptr;
    for (DeviceRecord& record : state->records) FreeDeviceRecord(record.device);
    for (auto& named : state->buses) std::free(named.second);
    delete state;
}

}  // namespace

extern "C" {

void usb_init(void) { State(); }

void usb_set_debug(int) {}

int usb_find_busses(void)
{
    int busChanges = 0, deviceChanges = 0;
    Refresh(busChanges, deviceChanges);
    std::lock_guard<std::mutex> guard(State().lock);
    State().pendingDeviceChanges += deviceChanges;
    State().listFresh = true;
    return busChanges;
}

int usb_find_devices(void)
{
    int busChanges = 0, deviceChanges = 0;
    bool fresh;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        fresh = State().listFresh;
        State().listFresh = false;
    }
    if (!fresh) Refresh(busChanges, deviceChanges);
    std::lock_guard<std::mutex> guard(State().lock);
    int changes = State().pendingDeviceChanges + deviceChanges;
    State().pendingDeviceChanges = 0;
    return changes;
}

struct usb_bus* usb_get_busses(void) { return usb_busses; }

usb_dev_handle* usb_open(struct usb_device* dev)
{
    if (!dev || !dev->bus) {
        Fail(-EINVAL);
        return nullptr;
    }
    // Found by names: the caller may pass its own copy of the record.
    std::string dirname(dev->bus->dirname, strnlen(dev->bus->dirname, sizeof dev->bus->dirname));
    std::string filename(dev->filename, strnlen(dev->filename, sizeof dev->filename));
    int fd = OpenConnection(dirname, filename);
    if (fd < 0) {
        Fail(-ENODEV);
        return nullptr;
    }
    auto* h = new usb_dev_handle;
    h->fd = fd;
    h->pid = getpid();
    h->dirname = dirname;
    h->filename = filename;
    return h;
}

int usb_close(usb_dev_handle* dev)
{
    if (!dev) return Fail(-EINVAL);
    if (dev->fd >= 0 && dev->pid == getpid()) EndConnection(dev->fd);
    if (dev->fd >= 0) close(dev->fd);
    delete dev;
    return 0;
}

// Looked up at each call: the record goes when its device leaves the bus.
struct usb_device* usb_device(usb_dev_handle* dev) { return dev ? FindRecord(dev->dirname, dev->filename) : nullptr; }

int usb_claim_interface(usb_dev_handle* dev, int interface) { return Simple(dev, wire::kClaim, interface); }

int usb_release_interface(usb_dev_handle* dev, int interface) { return Simple(dev, wire::kRelease, interface); }

int usb_detach_kernel_driver_np(usb_dev_handle* dev, int interface) { return Simple(dev, wire::kDetach, interface); }

int usb_reset(usb_dev_handle* dev) { return Simple(dev, wire::kReset, 0); }

int usb_clear_halt(usb_dev_handle* dev, unsigned int ep) { return Simple(dev, wire::kClearHalt, int(ep)); }

int usb_resetep(usb_dev_handle* dev, unsigned int ep) { return Simple(dev, wire::kClearHalt, int(ep)); }

int usb_get_driver_np(usb_dev_handle* dev, int interface, char* name, unsigned int namelen)
{
    int rc = Simple(dev, wire::kGetDriver, interface);
    if (rc < 0) return rc;
    if (name && namelen) std::snprintf(name, namelen, "%s", "usbfs");
    return 0;
}

int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    if (!dev || size < 0 || (size > 0 && !bytes) || size_t(size) > wire::kMaxMessage - sizeof(wire::Request))
        return Fail(-EINVAL);
    std::lock_guard<std::mutex> guard(dev->lock);
    Reattach(dev);
    int rc = Call(dev->fd, wire::kWrite, ep, 0, TimeoutFor(timeout), bytes, size_t(size), nullptr, 0);
    return rc < 0 ? Fail(rc) : rc;
}

int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    if (!dev || size < 0 || (size > 0 && !bytes)) return Fail(-EINVAL);
    std::lock_guard<std::mutex> guard(dev->lock);
    Reattach(dev);
    Bytes data;
    int rc = Call(dev->fd, wire::kRead, ep, size, TimeoutFor(timeout), nullptr, 0, &data, size_t(size));
    if (rc < 0) return Fail(rc);
    size_t n = std::min(data.size(), size_t(size));
    if (n) std::memcpy(bytes, data.data(), n);
    return int(n);
}

int usb_interrupt_write(usb_dev_handle*, int, const char*, int, int) { return Fail(-ENOSYS); }

int usb_interrupt_read(usb_dev_handle*, int, char*, int, int) { return Fail(-ENOSYS); }

int usb_control_msg(usb_dev_handle*, int, int, int, int, char*, int, int) { return Fail(-ENOSYS); }

int usb_set_configuration(usb_dev_handle*, int) { return 0; }

int usb_set_altinterface(usb_dev_handle*, int) { return 0; }

int usb_get_string(usb_dev_handle*, int, int, char*, size_t) { return Fail(-ENOSYS); }

int usb_get_string_simple(usb_dev_handle*, int, char*, size_t) { return Fail(-ENOSYS); }

int usb_get_descriptor(usb_dev_handle*, unsigned char, unsigned char, void*, int) { return Fail(-ENOSYS); }

int usb_get_descriptor_by_endpoint(usb_dev_handle*, int, unsigned char, unsigned char, void*, int)
{
    return Fail(-ENOSYS);
}

char* usb_strerror(void) { return lastError; }

}  // extern "C"
