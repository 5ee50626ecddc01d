// A raw libusb-0.1 client for the emulator tests: linked with -lusb, run with
// the stand-in library first on LD_LIBRARY_PATH. Reads commands from stdin,
// answers each with one line on stdout.
#include <usb.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A struct copy: the path-sized filename is copied, while pointer members such as bus and config
// still point at the library's records.
struct usb_device saved;  // the caller's own copy, as a host keeps it
bool haveSaved = false;
// Set by open, cleared by close, and used by every transfer command.
usb_dev_handle* handle = nullptr;

std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

// Takes two digits at a time; a trailing odd digit is ignored.
std::vector<char> FromHex(const std::string& text)
{
    std::vector<char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(char(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

unsigned Le32(const unsigned char* p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

// "NAME VID:PID class=.. extra=N features=.. maxmsg=.. eps=..": what a host reads of a reader.
std::string Describe(const struct usb_device* d)
{
    char text[2 * (PATH_MAX + 1) + 64];  // filename and dirname are path-sized
    std::snprintf(text, sizeof text, "%s:%s %04X:%04X", d->filename, d->bus->dirname, d->descriptor.idVendor,
                  d->descriptor.idProduct);
    std::string s = text;
    // A device without a configuration record ends the description here.
    if (!d->config) return s + " noconfig";
    for (int i = 0; i < d->config[0].bNumInterfaces; ++i) {
        const struct usb_interface_descriptor* alt = &d->config[0].interface[i].altsetting[0];
        std::snprintf(text, sizeof text, " if%d class=%02X extra=%d", alt->bInterfaceNumber, alt->bInterfaceClass,
                      alt->extralen);
        s += text;
        // At least 48 bytes are needed before offsets 40 to 47 can be read.
        if (alt->extralen >= 48) {
            std::snprintf(text, sizeof text, " features=%08X maxmsg=%u", Le32(alt->extra + 40), Le32(alt->extra + 44));
            s += text;
        }
        s += " eps=";
        for (int e = 0; e < alt->bNumEndpoints; ++e) {
            std::snprintf(text, sizeof text, "%s%02X/%02X", e ? "," : "", alt->endpoint[e].bEndpointAddress,
                          alt->endpoint[e].bmAttributes);
            s += text;
        }
    }
    return s;
}

std::string Enumerate()
{
    // Each enum rescans buses and devices before walking them.
    usb_init();
    usb_find_busses();
    usb_find_devices();
    std::string s;
    int n = 0;
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* d = bus->devices; d; d = d->next) {
            // Only the first device ever seen is saved, once across all calls, so later enums
            // leave the host's copy as it was.
            if (!haveSaved) {
                saved = *d;
                haveSaved = true;
            }
            s += (n++ ? " | " : "") + Describe(d);
        }
    // Just "0" when nothing is found, otherwise the count, then descriptions separated by " | ".
    return std::to_string(n) + (n ? " " + s : "");
}

std::string Run(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "enum") return Enumerate();
    if (cmd == "saved") return haveSaved ? Describe(&saved) : "none";
    // What the host's copy holds by itself, and the bus record it names.
    if (cmd == "savedname") return haveSaved ? std::string(saved.filename) + ":" + saved.bus->dirname : "none";
    // The library's record of the open handle's device.
    if (cmd == "device") {
        const struct usb_device* d = handle != nullptr ? usb_device(handle) : nullptr;
        return d != nullptr ? Describe(d) : "none";
    }
    if (cmd == "open") {
        if (!haveSaved) return "none";
        // Opens from the caller's copy, not from the library's current list.
        handle = usb_open(&saved);
        return handle ? "0" : "null";
    }
    if (cmd == "close") {
        int rc = usb_close(handle);
        handle = nullptr;
        return std::to_string(rc);
    }
    int arg = 0;
    // The comma operator reads the interface number first, then makes the call.
    if (cmd == "claim") return in >> arg, std::to_string(usb_claim_interface(handle, arg));
    if (cmd == "release") return in >> arg, std::to_string(usb_release_interface(handle, arg));
    if (cmd == "detach") return in >> arg, std::to_string(usb_detach_kernel_driver_np(handle, arg));
    if (cmd == "reset") return std::to_string(usb_reset(handle));
    if (cmd == "write") {
        std::string hex;
        in >> hex;
        std::vector<char> data = FromHex(hex);
        // OUT endpoint 0x01 with a 5000 ms timeout; the result is the byte count or a negative
        // error.
        return std::to_string(usb_bulk_write(handle, 0x01, data.data(), int(data.size()), 5000));
    }
    if (cmd == "read") {
        int size = 2122, timeout = 5000;
        in >> size >> timeout;
        // One byte more than asked for is allocated.
        std::vector<char> buffer(size_t(size) + 1);
        int rc = usb_bulk_read(handle, 0x82, buffer.data(), size, timeout);
        if (rc < 0) return std::to_string(rc);
        return Hex(reinterpret_cast<unsigned char*>(buffer.data()), size_t(rc));
    }
    if (cmd == "xfer") {
        // substr(5) drops "xfer "; a failed write is returned with the prefix "write" so it cannot
        // be mistaken for a read error.
        std::string r = Run("write " + line.substr(5));
        if (r[0] == '-') return "write " + r;
        return Run("read");
    }
    if (cmd == "stress") {
        // Enumeration on one thread while the handle transfers on this one.
        int rounds = 0;
        in >> rounds;
        int seen = 0;
        // Counts devices with vendor 0x3A7D in every round; exactly one per round is expected, so
        // seen must equal rounds.
        std::thread monitor([&] {
            for (int i = 0; i < rounds; ++i) {
                usb_find_busses();
                usb_find_devices();
                for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
                    for (struct usb_device* d = bus->devices; d; d = d->next) seen += d->descriptor.idVendor == 0x3A7D;
            }
        });
        std::string result = "ok";
        // Stops at the first bad reply, yet the monitor finishes all its rounds before join.
        for (int i = 0; i < rounds && result == "ok"; ++i) {
            std::string r = Run("xfer 65000000000000000000");
            if (r.substr(0, 2) != "81") result = "bad reply " + r;
        }
        monitor.join();
        return seen == rounds ? result : result + " seen=" + std::to_string(seen);
    }
    if (cmd == "fork-write") {
        // The child must get its own connection, not talk on the parent's.
        std::string hex;
        in >> hex;
        int pipefd[2];
        if (pipe(pipefd) != 0) return "pipe";
        pid_t pid = fork();
        // The child writes on the inherited handle and reports the result through the pipe; _exit
        // skips atexit handlers and flushing the copied stdio buffers.
        if (pid == 0) {
            std::vector<char> data = FromHex(hex);
            int rc = usb_bulk_write(handle, 0x01, data.data(), int(data.size()), 5000);
            std::string s = std::to_string(rc);
            (void)!write(pipefd[1], s.data(), s.size());
            _exit(0);
        }
        // The parent closes its write end so read sees end of file if the child writes nothing;
        // buf starts zeroed and one byte is kept back so the text stays terminated.
        close(pipefd[1]);
        char buf[32] = {0};
        (void)!read(pipefd[0], buf, sizeof buf - 1);
        close(pipefd[0]);
        // Reaps the child so it does not linger as a zombie.
        waitpid(pid, nullptr, 0);
        return buf;
    }
    return "unknown " + cmd;
}

}  // namespace

int main()
{
    std::string line;
    // endl flushes, so a parent reading line by line gets each answer at once; "quit" ends the
    // loop.
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        std::cout << Run(line) << std::endl;
    }
    // Closes a handle that the commands left open.
    if (handle) usb_close(handle);
    return 0;
}
