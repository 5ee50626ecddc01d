// The daemon's side of the stand-in libusb: enumeration, open, the claim rules
// of Linux usbfs, and bulk transfers to and from the virtual readers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/daemon/emu_daemon.h"
#include "emulator/daemon/remove_tree.h"
#include "emulator/usbshim/usb_wire.h"

namespace zemu {

// Layout: a little-endian 32-bit count, then for each plugged token its bus name and node name,
// each after a one-byte length, the device number, the device descriptor, and the configuration
// descriptor after a 16-bit little-endian length. Tokens are sorted by bus name, then device
// number, independent of their order in tokens_; e.g. tokens at 002/3 and 001/7 list 001/7 first.
Bytes EmuDaemon::Enumerate() const
{
    std::vector<const VirtualToken*> present;
    for (const auto& t : tokens_)
        if (t->plugged) present.push_back(t.get());
    std::sort(present.begin(), present.end(), [](const VirtualToken* a, const VirtualToken* b) {
        return a->dirname != b->dirname ? a->dirname < b->dirname : a->devnum < b->devnum;
    });
    Bytes out(4);
    PutLe32(out.data(), uint32_t(present.size()));
    for (const auto* t : present) {
        out.push_back(uint8_t(t->dirname.size()));
        out.insert(out.end(), t->dirname.begin(), t->dirname.end());
        out.push_back(uint8_t(t->filename.size()));
        out.insert(out.end(), t->filename.begin(), t->filename.end());
        out.push_back(t->devnum);
        Bytes device = DeviceDescriptor(t->reader.shape());
        out.insert(out.end(), device.begin(), device.end());
        Bytes config = ConfigurationDescriptor(t->reader.shape());
        out.push_back(uint8_t(config.size()));
        out.push_back(uint8_t(config.size() >> 8));
        out.insert(out.end(), config.begin(), config.end());
    }
    return out;
}

namespace {

// A folder under `at` opened for work by descriptor: never through a symbolic
// link, and only when it is this daemon's own and nobody else may write in
// it, so that no other user can lead the node files onto a file of ours.
// -1 otherwise; `foreign` then says whether something else stood there.
int OpenOwnFolder(int at, const std::string& name, bool create, bool& foreign)
{
    // Errors of mkdirat are ignored: an existing folder is fine, and the checks after the open
    // decide.
    foreign = false;
    if (create) mkdirat(at, name.c_str(), 0755);
    // O_NOFOLLOW makes a link in the last place fail with an error other than ENOENT, which marks
    // it foreign; a folder that is simply absent does not.
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        foreign = errno != ENOENT;
        return -1;
    }
    struct stat st;
    // Refused unless owned by the effective user with no group or other write bit; e.g. mode 0755
    // passes, 0775 does not.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        foreign = true;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The folder is the USB socket path plus the device folder suffix. The line is printed at most
// once per daemon, and only when something else stands there; a folder that is merely absent stays
// silent.
int EmuDaemon::OpenNodeFolder(bool create)
{
    const std::string folder = options_.usbSocket + wire::kDeviceFolderSuffix;
    bool foreign = false;
    const int fd = OpenOwnFolder(AT_FDCWD, folder, create, foreign);
    if (fd < 0 && foreign && !nodeFolderRefused_) {
        nodeFolderRefused_ = true;
        std::fprintf(stderr,
                     "zarq-emud: %s is not a folder of this daemon's own that only it may write in: no device node "
                     "files are made or removed there\n",
                     folder.c_str());
    }
    return fd;
}

// Runs on each enumeration with the lock held. It does nothing unless the USB socket path is a
// socket, because that socket's owner and mode are copied. Each plugged token gets its bus folder
// and node file, and existing ones are reused.
void EmuDaemon::SyncDeviceNodes()
{
    struct stat socket;
    if (lstat(options_.usbSocket.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode)) return;
    const int folder = OpenNodeFolder(true);
    if (folder < 0) return;
    for (const auto& t : tokens_) {
        if (!t->plugged) continue;
        bool foreign = false;
        const int bus = OpenOwnFolder(folder, t->dirname, true, foreign);
        if (bus < 0) continue;
        // O_CREAT without O_EXCL reopens an existing node; O_NOFOLLOW refuses a link. 0600 holds
        // until the mode is copied below.
        const int fd = openat(bus, t->filename.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        close(bus);
        if (fd < 0) continue;
        struct stat now;
        // Only a file of this folder alone gets the socket's owner and mode.
        if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) {
            if (now.st_uid != socket.st_uid || now.st_gid != socket.st_gid)
                (void)!fchown(fd, socket.st_uid, socket.st_gid);
            // Only read and write bits are copied; e.g. a socket of mode 0775 gives a node of
            // 0664.
            if ((now.st_mode & 07777) != (socket.st_mode & 0666)) fchmod(fd, socket.st_mode & 0666);
        }
        close(fd);
    }
    close(folder);
}

void EmuDaemon::RemoveDeviceNode(const VirtualToken& t)
{
    // Nothing is created when removing; an absent or foreign folder means nothing is touched.
    const int folder = OpenNodeFolder(false);
    if (folder < 0) return;
    bool foreign = false;
    const int bus = OpenOwnFolder(folder, t.dirname, false, foreign);
    if (bus >= 0) {
        unlinkat(bus, t.filename.c_str(), 0);
        close(bus);
        // Gone with its last device, as a bus folder of usbfs is not.
        unlinkat(folder, t.dirname.c_str(), AT_REMOVEDIR);
    }
    close(folder);
}

// Holding the lock keeps an enumeration from making nodes again meanwhile. The ownership check
// runs before the whole tree is removed, so a folder that fails it is left alone.
void EmuDaemon::RemoveDeviceNodes()
{
    std::lock_guard<std::mutex> hold(lock_);
    const int folder = OpenNodeFolder(false);
    if (folder < 0) return;
    close(folder);
    // Every node the daemon ever made, those of readers re-plugged under
    // another address too, so that the folder around the socket can go.
    RemoveFolderTree(options_.usbSocket + wire::kDeviceFolderSuffix);
}

bool EmuDaemon::Live(const Handle& h) const
{
    // A handle is live only while its token is plugged and has not been plugged again since the
    // open: each plug raises the generation, so a handle from before stays dead.
    return h.token && h.token->plugged && h.token->generation == h.generation;
}

// A transfer on an interface nobody holds claims it, as the kernel does; one
// that another handle holds is refused.
int EmuDaemon::CheckOwner(Handle& h)
{
    // The claim is taken on the reader shape's CCID interface number, whatever interface the
    // transfer names.
    int ifc = h.token->reader.shape().CcidInterfaceNumber();
    auto it = h.token->claims.find(ifc);
    if (it == h.token->claims.end()) {
        h.token->claims[ifc] = h.id;
        h.token->reader.Log("claim " + h.client + " ifc=" + std::to_string(ifc) + " implicit");
        return 0;
    }
    return it->second == h.id ? 0 : -EBUSY;
}

// Runs with the lock held and returns a negative errno, 0, or for a read the byte count, with data
// in out. Only a read gives up the lock, while waiting.
int EmuDaemon::Dispatch(Handle& h, uint32_t op, int a, int b, int timeoutMs, const Bytes& payload, Bytes& out,
                        std::unique_lock<std::mutex>& lock)
{
    // Needs no open handle.
    if (op == wire::kEnumerate) {
        SyncDeviceNodes();
        out = Enumerate();
        return 0;
    }
    if (op == wire::kOpen) {
        // A connection opens one device at most.
        if (h.token) return -EINVAL;
        const char* names = reinterpret_cast<const char*>(payload.data());
        // The payload holds two names, each ended by NUL: bus, then node. With no NUL, or with
        // nothing after the first, it is refused.
        size_t firstEnd = strnlen(names, payload.size());
        if (firstEnd + 1 >= payload.size()) return -EINVAL;
        std::string dirname(names, firstEnd);
        // The second name is bounded by the rest of the payload, so its own NUL may be missing.
        std::string filename(names + firstEnd + 1, strnlen(names + firstEnd + 1, payload.size() - firstEnd - 1));
        for (auto& t : tokens_) {
            if (t->plugged && t->dirname == dirname && t->filename == filename) {
                h.token = t.get();
                h.generation = t->generation;
                h.client = "pid=" + std::to_string(h.pid) + " h=" + std::to_string(h.id);
                t->reader.Log("open " + h.client);
                return 0;
            }
        }
        return -ENODEV;
    }
    // Every operation below needs an open, live handle.
    if (!Live(h)) return -ENODEV;
    VirtualToken& t = *h.token;

    switch (op) {
        case wire::kClaim: {
            auto it = t.claims.find(a);
            // Claiming again by the holder succeeds; a claim held by another handle gives -EBUSY.
            if (it != t.claims.end()) return it->second == h.id ? 0 : -EBUSY;
            t.claims[a] = h.id;
            t.reader.Log("claim " + h.client + " ifc=" + std::to_string(a));
            return 0;
        }
        case wire::kRelease: {
            auto it = t.claims.find(a);
            // Only the holding handle may release.
            if (it == t.claims.end() || it->second != h.id) return -EINVAL;
            t.claims.erase(it);
            t.reader.Log("release " + h.client + " ifc=" + std::to_string(a));
            return 0;
        }
        case wire::kDetach: {
            // Unbinds whoever holds the interface, another process's claim included.
            auto it = t.claims.find(a);
            if (it == t.claims.end()) return -ENODATA;
            t.reader.Log("detach " + h.client + " ifc=" + std::to_string(a) + " from h=" + std::to_string(it->second));
            t.claims.erase(it);
            return 0;
        }
        case wire::kGetDriver:
            // An interface counts as bound to a driver whenever any handle claims it.
            return t.claims.count(a) ? 0 : -ENODATA;
        case wire::kReset:
            // The card loses power and queued replies are dropped; claims stay.
            t.reader.PowerDown();
            t.bulkIn.clear();
            t.reader.Log("usb-reset " + h.client);
            return 0;
        case wire::kClearHalt:
            return 0;
        case wire::kWrite: {
            // Only the bulk-out endpoint is written.
            if (a != kEndpointBulkOut) return -EINVAL;
            int rc = CheckOwner(h);
            if (rc < 0) return rc;
            WriteOutcome outcome = t.reader.OnWrite(payload, h.client);
            auto now = std::chrono::steady_clock::now();
            // Each reply gets a ready time of now plus its delay; a read waits until the front
            // reply is ready.
            for (auto& r : outcome.replies)
                t.bulkIn.push_back({std::move(r.message), now + std::chrono::milliseconds(r.delayMs)});
            // Saved before a possible unplug; notify_all wakes waiting reads, which then return
            // their reply or, after an unplug, -ENODEV.
            SaveIfChanged(t);
            if (outcome.unplug) Unplug(t);
            changed_.notify_all();
            return outcome.result;
        }
        case wire::kRead: {
            // b is the host's buffer length.
            if (a != kEndpointBulkIn || b < 0) return -EINVAL;
            int rc = CheckOwner(h);
            if (rc < 0) return rc;
            // A timeout of 0 or less waits without limit, waking at least every hour.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                if (!Live(h)) return -ENODEV;
                auto now = std::chrono::steady_clock::now();
                if (!t.bulkIn.empty() && t.bulkIn.front().ready <= now) break;
                if (timeoutMs > 0 && now >= deadline) return -ETIMEDOUT;
                // Wakes at the earlier of the deadline and the front reply's ready time; e.g. a
                // 500 ms timeout with the reply ready in 20 ms wakes after 20 ms.
                auto wakeAt = timeoutMs > 0 ? deadline : now + std::chrono::hours(1);
                if (!t.bulkIn.empty() && t.bulkIn.front().ready < wakeAt) wakeAt = t.bulkIn.front().ready;
                // Releases the lock while waiting, so writes and other handles go on.
                changed_.wait_until(lock, wakeAt);
            }
            Bytes message = std::move(t.bulkIn.front().message);
            t.bulkIn.pop_front();
            // The transfer fails whole when the host's buffer is too small.
            if (message.size() > size_t(b)) {
                t.reader.Log("overflow " + h.client + " reply=" + std::to_string(message.size()) +
                             " buffer=" + std::to_string(b));
                // The reply was already taken off the queue, so a later read does not get it
                // either.
                return -EOVERFLOW;
            }
            out = std::move(message);
            return int(out.size());
        }
        default:
            return -ENOSYS;
    }
}

void EmuDaemon::ServeUsb(int fd)
{
    // Each connection is one handle; its id comes from a counter under the lock.
    Handle h;
    {
        std::lock_guard<std::mutex> guard(lock_);
        h.id = nextHandle_++;
    }
    ucred cred{};
    socklen_t credLength = sizeof cred;
    // The peer's process id is used only in the client text of the log; it stays 0 when
    // unavailable.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0) h.pid = int(cred.pid);

    Bytes in(wire::kMaxMessage);
    for (;;) {
        ssize_t got = recv(fd, in.data(), in.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // End of file, an error, or a message shorter than the request header ends the connection.
        if (got < ssize_t(sizeof(wire::Request))) break;
        wire::Request req;
        std::memcpy(&req, in.data(), sizeof req);
        Bytes payload(in.begin() + sizeof req, in.begin() + got);
        Bytes data;
        int result;
        {
            // The lock spans the whole dispatch; a read may give it up while it waits.
            std::unique_lock<std::mutex> lock(lock_);
            result = Dispatch(h, req.op, req.a, req.b, req.timeoutMs, payload, data, lock);
        }
        // The reply is the result header followed by any data.
        Bytes reply(sizeof(wire::Reply) + data.size());
        wire::Reply rep{result};
        std::memcpy(reply.data(), &rep, sizeof rep);
        if (!data.empty()) std::memcpy(reply.data() + sizeof rep, data.data(), data.size());
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    // A handle's claims end with its connection (close or process exit). They are
    // dropped before hanging up: a closing client waits for the hang-up.
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Claims of a handle that is no longer live are not touched here.
        if (Live(h)) {
            for (auto it = h.token->claims.begin(); it != h.token->claims.end();) {
                if (it->second == h.id)
                    it = h.token->claims.erase(it);
                else
                    ++it;
            }
            h.token->reader.Log("close " + h.client);
        }
    }
    close(fd);
}

}  // namespace zemu
