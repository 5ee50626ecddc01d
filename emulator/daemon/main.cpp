// zarq-emud: serves virtual aRune Zarq tokens to the stand-in libusb and to
// the control tool until SIGTERM, SIGINT, SIGHUP, a "shutdown" command or the
// end of the program that started it (--watch-fd).
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/card/setting_values.h"
#include "emulator/daemon/emu_daemon.h"
#include "emulator/daemon/remove_tree.h"
#include "emulator/usbshim/usb_wire.h"

namespace {

// Printed alone for an unknown option (exit 2) or for --help (exit 0), and after the message for a
// missing value, a missing socket or --watch-folder without --watch-fd.
const char kUsage[] =
    "usage: zarq-emud [--socket PATH] [--control PATH] [--state FILE]\n"
    "                 [--preset blank|application|initialised] [--reader KEY=VALUE,...]...\n"
    "                 [--profile KEY=VALUE]... [--own-identity] [--ready-fd N]\n"
    "                 [--watch-fd N [--watch-folder DIR]]\n"
    "  --socket   the USB socket (default $ZARQ_EMU_SOCKET); --control defaults to SOCKET.ctl\n"
    "  --preset   new cards: empty MF, MF with the application directory (default), or an\n"
    "             initialised token (label, PINs 12345678 / 87654321, file table, token information)\n"
    "  --reader   one virtual token per option: vid, pid, level (tpdu|extended|short|character),\n"
    "             maxmsg, classdesc (full|missing|short), iface (ccid|other-first|none), bus, plugged,\n"
    "             and card profile keys (sm, sm-required, sensor, oem, serial, buffer-kb, ...)\n"
    "  --own-identity  cards without a serial setting get a random serial (a loaded card state\n"
    "             keeps its own), readers without a bus setting a random bus and address:\n"
    "             tokens of daemons running side by side are not taken for one\n"
    "  --state    card state file of reader 0 (reader N: FILE.N), loaded at start, saved on change\n"
    "             (default $ZARQ_EMU_STATE; none: the card lives as long as the daemon)\n"
    "  --ready-fd the daemon writes one byte there once it serves\n"
    "  --watch-fd a pipe's or socket's end whose other end its starter keeps: the daemon stops\n"
    "             when that end closes (the starter ended, however), and then removes\n"
    "             --watch-folder, the starter's folder, with everything in it\n";

// Connects to the path first: if a live server answers, it refuses instead of taking the path
// over. Only then does it unlink the leftover socket file, because bind fails on an existing path,
// and bind afresh. Each failure prints a line and returns -1.
int Listen(const std::string& path, int type)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "zarq-emud: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    // Success means another process listens there; a leftover file with no listener fails to
    // connect and falls through to the unlink.
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        close(probe);
        std::fprintf(stderr, "zarq-emud: a daemon already serves %s\n", path.c_str());
        return -1;
    }
    close(probe);
    unlink(path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        std::fprintf(stderr, "zarq-emud: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return fd;
}

// Reads until the first newline or until the peer closes. It passes only the first line, without
// its newline, to Control, so text after it is dropped. It then sends the whole reply, looping
// over partial sends, and closes.
void ServeControl(zemu::EmuDaemon& daemon, int fd)
{
    std::string command;
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        command.append(buffer, size_t(got));
        if (command.find('\n') != std::string::npos) break;
    }
    std::string reply = daemon.Control(command.substr(0, command.find('\n')));
    for (size_t off = 0; off < reply.size();) {
        // MSG_NOSIGNAL: a peer that already left makes send fail instead of raising SIGPIPE; the
        // loop then gives up.
        ssize_t sent = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (sent <= 0) break;
        off += size_t(sent);
    }
    close(fd);
    // A "shutdown" command sends SIGTERM to the process, which wakes the main thread's sigwait, so
    // saving and cleanup run in one place.
    if (daemon.shutdownRequested()) kill(getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv)
{
    zemu::DaemonOptions options;
    // Environment values come first, so the command-line options read after them override them.
    if (const char* env = std::getenv(zemu::wire::kSocketVariable)) options.usbSocket = env;
    if (const char* state = std::getenv("ZARQ_EMU_STATE")) options.statePath = state;
    int readyFd = -1;
    int watchFd = -1;
    std::string watchFolder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and advances i past it; with none left it prints the usage and
        // exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zarq-emud: %s needs a value\n%s", arg.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--socket")
            options.usbSocket = value();
        else if (arg == "--control")
            options.controlSocket = value();
        else if (arg == "--state")
            options.statePath = value();
        else if (arg == "--reader")
            options.readerSpecs.push_back(value());
        else if (arg == "--profile")
            options.profileSettings.push_back(value());
        else if (arg == "--own-identity")
            options.ownIdentity = true;
        else if (arg == "--ready-fd" || arg == "--watch-fd") {
            uint64_t fd = 0;
            // Bounds 0 and INT_MAX are passed to ReadNumber; a non-empty text is its refusal,
            // printed, and the daemon exits with 2.
            const std::string error = zemu::ReadNumber(arg, value(), 0, INT_MAX, &fd);
            if (!error.empty()) {
                std::fprintf(stderr, "zarq-emud: %s\n", error.c_str());
                return 2;
            }
            (arg == "--ready-fd" ? readyFd : watchFd) = int(fd);
        } else if (arg == "--watch-folder")
            watchFolder = value();
        else if (arg == "--preset") {
            std::string p = value();
            if (p == "blank")
                options.preset = zemu::CardPreset::Blank;
            else if (p == "application")
                options.preset = zemu::CardPreset::Application;
            else if (p == "initialised")
                options.preset = zemu::CardPreset::Initialised;
            else {
                std::fprintf(stderr, "zarq-emud: bad preset %s\n", p.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return arg == "--help" ? 0 : 2;
        }
    }
    if (options.usbSocket.empty()) {
        std::fprintf(stderr, "zarq-emud: no socket (--socket or %s)\n%s", zemu::wire::kSocketVariable, kUsage);
        return 2;
    }
    // Only the watch thread's ending leads to the folder's removal, so the folder needs that
    // descriptor.
    if (!watchFolder.empty() && watchFd < 0) {
        std::fprintf(stderr, "zarq-emud: --watch-folder needs --watch-fd\n%s", kUsage);
        return 2;
    }
    // A descriptor that is not open would read as its starter gone at once.
    for (const int fd : {readyFd, watchFd}) {
        // F_GETFD fails on a descriptor that is not open.
        if (fd >= 0 && fcntl(fd, F_GETFD) < 0) {
            std::fprintf(stderr, "zarq-emud: descriptor %d is not open\n", fd);
            return 2;
        }
    }
    if (options.controlSocket.empty()) {
        const char* control = std::getenv("ZARQ_EMU_CONTROL");
        // Order of choice: --control, then ZARQ_EMU_CONTROL, then SOCKET.ctl; e.g. --socket /tmp/z
        // gives /tmp/z.ctl.
        options.controlSocket = control ? control : options.usbSocket + ".ctl";
    }

    // Signals are taken by the main thread only; every other thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // Blocked before any thread is started, so every thread inherits the mask and sigwait below is
    // the only place these signals arrive.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
    // the daemon; this includes the ready descriptor.
    std::signal(SIGPIPE, SIG_IGN);

    static zemu::EmuDaemon daemon;  // outlives the detached service threads
    bool refused = false;
    std::string error = daemon.Configure(options, &refused);
    if (!error.empty()) {
        std::fprintf(stderr, "zarq-emud: %s\n", error.c_str());
        // A refused setting exits with 2 like a usage error; a state file that did not load exits
        // with 1.
        return refused ? 2 : 1;
    }
    int usbFd = Listen(options.usbSocket, SOCK_SEQPACKET);
    // The control socket is only tried once the USB socket listens.
    int controlFd = usbFd >= 0 ? Listen(options.controlSocket, SOCK_STREAM) : -1;
    if (usbFd < 0 || controlFd < 0) return 1;

    // Each accepted connection gets its own detached thread; a failed accept is simply tried
    // again.
    std::thread([usbFd] {
        for (;;) {
            int fd = accept4(usbFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread([fd] { daemon.ServeUsb(fd); }).detach();
        }
    }).detach();
    std::thread([controlFd] {
        for (;;) {
            int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread([fd] { ServeControl(daemon, fd); }).detach();
        }
    }).detach();

    if (readyFd >= 0) {
        (void)!write(readyFd, "1", 1);
        if (readyFd != watchFd) close(readyFd);
    }
    // The starter's end closes when it ends, even killed: the daemon it
    // started must not outlive it, nor hold what it held (a test runner's
    // output pipe).
    static std::atomic<bool> starterGone{false};
    if (watchFd >= 0) {
        std::thread([watchFd] {
            char byte;
            // Only end of file, the other end closed, or a read error other than EINTR ends the
            // wait; any bytes received are ignored.
            for (ssize_t got; (got = read(watchFd, &byte, 1)) != 0;) {
                if (got < 0 && errno != EINTR) break;
            }
            // Set before the signal, so the main thread sees it once sigwait returns; a SIGTERM
            // from elsewhere leaves it false and the folder in place.
            starterGone = true;
            kill(getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    // Blocks until SIGTERM, SIGINT or SIGHUP; the steps below then run once, on this thread.
    sigwait(&stop, &sig);
    daemon.SaveAll();
    unlink(options.usbSocket.c_str());
    unlink(options.controlSocket.c_str());
    daemon.RemoveDeviceNodes();
    if (starterGone && !watchFolder.empty()) zemu::RemoveFolderTree(watchFolder);
    // Service threads may be blocked in a read: leave without unwinding them.
    std::fflush(nullptr);
    // _exit skips static destructors, including the daemon's while detached threads may still use
    // it; stdio is flushed first because _exit does not flush it.
    _exit(0);
}
