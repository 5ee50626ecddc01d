// zarq-emu: sends control commands to a running zarq-emud, or runs a program
// against the emulated token, starting a daemon when none is reachable.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator/daemon/control_words.h"
#include "emulator/usbshim/usb_wire.h"

namespace {

const char kUsage[] =
    "usage: zarq-emu [-r READER] COMMAND [ARGS...]\n"
    "  run [DAEMON-OPTIONS...] -- PROGRAM [ARGS...]\n"
    "       run PROGRAM against the emulated token (a daemon with one default token is started\n"
    "       when $ZARQ_EMU_SOCKET is not served); its exit status is returned. The default\n"
    "       token is initialised (--preset initialised); --preset blank|application overrides it.\n"
    "       Each run's token has a serial and reader address of its own (--profile serial=HEX16,\n"
    "       bus=N or a saved --state names them), so that runs side by side are separate tokens.\n"
    "       SIGTERM, SIGHUP, SIGINT or SIGQUIT sent to zarq-emu is passed on to PROGRAM; the\n"
    "       daemon stops after it\n"
    "  list                         readers, their shape, knobs and card faults\n"
    "  plug | unplug | reset        reset: the card loses power\n"
    "  knob NAME VALUE              mute, card, lenient: on|off;\n"
    "                               card-ifs 0-254, wtx 0-255, time-ext 0-255, delay-ms 0-3600000;\n"
    "                               bad-lrc, drop-reply, busy-write, unplug-on-write: the Nth\n"
    "                               message from now, 1-1000000 (0: off)\n"
    "  shape KEY=VALUE...           vid, pid (hex), level, maxmsg 64-65536, classdesc, iface (re-plugs)\n"
    "  profile KEY=VALUE...         card profile: sm, sm-required, sensor, oem, serial, ...\n"
    "  card-fault WHAT ARGS...      inject INS|any SW N [TIMES] (INS, SW in hex: D6 or 0xD6;\n"
    "                               N 1-1000000, TIMES 0-1000000), inject-clear,\n"
    "                               get-response off|full61|chunked61, trailer on|off,\n"
    "                               sm-length shortest|81|82, sm-status-mac on|off,\n"
    "                               share-key normal|refuse|wrong, card-challenge HEX|off,\n"
    "                               short-challenge 0-255|off (GET CHALLENGE answers N bytes short)\n"
    "  finger place NAME [once] | finger lift | finger show\n"
    "                               the card's fingerprint sensor: a finger stays until lifted\n"
    "                               (once: until the next verification); show: enrolled fingers\n"
    "  transcript | transcript-clear\n"
    "  save [FILE] | load [FILE]    card state\n"
    "  add-reader [KEY=VALUE,...]   | shutdown\n"
    "numbers are decimal (leading zeros too: 010 is ten); on|off also takes 1|0, yes|no,\n"
    "  true|false. A wrong command, value or number of words exits 2 and changes nothing.\n"
    "environment: ZARQ_EMU_SOCKET (USB socket), ZARQ_EMU_CONTROL (default SOCKET.ctl),\n"
    "  ZARQ_EMU_TIMEOUT_DIVISOR, ZARQ_EMU_STATE, ZARQ_EMUD (daemon program), ZARQ_EMU_SHIM_DIR\n";

std::string ExeDir()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int ConnectUnix(const std::string& path, int type)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ControlPath()
{
    if (const char* control = std::getenv("ZARQ_EMU_CONTROL")) return control;
    const char* socket = std::getenv(zemu::wire::kSocketVariable);
    return socket ? std::string(socket) + ".ctl" : std::string();
}

// A usage the daemon gives ("usage: knob READER NAME VALUE") as the words a
// user types here ("usage: zarq-emu [-r READER] knob NAME VALUE").
std::string AsTyped(std::string message)
{
    const std::string usage = "usage: ";
    const size_t at = message.find(usage);
    if (at == std::string::npos) return message;
    const size_t verb = at + usage.size();
    const size_t end = message.find_first_of(" )\n", verb);
    const std::string reader = " READER";
    const bool takesReader = end != std::string::npos && message.compare(end, reader.size(), reader) == 0;
    if (takesReader) message.erase(end, reader.size());
    message.insert(verb, takesReader ? "zarq-emu [-r READER] " : "zarq-emu ");
    return message;
}

int SendControl(const std::string& command)
{
    int fd = ConnectUnix(ControlPath(), SOCK_STREAM);
    if (fd < 0) {
        std::fprintf(stderr, "zarq-emu: no daemon at '%s' (set %s)\n", ControlPath().c_str(),
                     zemu::wire::kSocketVariable);
        return 3;
    }
    std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        close(fd);
        return 3;
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(buffer, size_t(got));
    }
    close(fd);
    if (reply.compare(0, 3, "ok\n") == 0) {
        std::fwrite(reply.data() + 3, 1, reply.size() - 3, stdout);
        return 0;
    }
    // A wrong command (a bad value, an unknown name) is a usage error, as an
    // unknown command is; the daemon changed nothing.
    const std::string refused = "refused: ";
    if (reply.compare(0, refused.size(), refused) == 0) {
        std::fprintf(stderr, "zarq-emu: %s", AsTyped(reply.substr(refused.size())).c_str());
        return 2;
    }
    std::fprintf(stderr, "zarq-emu: %s", reply.empty() ? "no reply\n" : reply.c_str());
    return 1;
}

std::string FindDaemon()
{
    if (const char* d = std::getenv("ZARQ_EMUD")) return d;
    std::string dir = ExeDir();
    for (const std::string& candidate : {dir + "/../daemon/zarq-emud", dir + "/zarq-emud"})
        if (Exists(candidate)) return candidate;
    return "zarq-emud";
}

std::string FindShimDir()
{
    if (const char* d = std::getenv("ZARQ_EMU_SHIM_DIR")) return d;
    std::string dir = ExeDir();
    for (const std::string& candidate : {dir + "/../usbshim", dir + "/../lib/zarq-emu"})
        if (Exists(candidate + "/libusb-0.1.so.4")) return candidate;
    return dir;
}

int StatusOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The signals that end a run: the program gets them, and the daemon and its
// folder go after it.
const int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t runningProgram = 0;  // its pid, once started
volatile std::sig_atomic_t endingSignal = 0;    // the last one that came

// A key of the terminal (Ctrl-C, Ctrl-\) reached the whole foreground
// group, the program with it; a signal that a process sent to zarq-emu (a
// service manager's stop, a shell's hang-up, kill) is passed on.
void PassOn(int sig, siginfo_t* info, void*)
{
    endingSignal = sig;
    const bool fromTerminal = (sig == SIGINT || sig == SIGQUIT) && info != nullptr && info->si_code == SI_KERNEL;
    if (runningProgram > 0 && !fromTerminal) kill(pid_t(runningProgram), sig);
}

// Catches the ending signals that are not ignored (as under nohup: those stay
// ignored, for the program too); none is taken before `held` is let go.
void CatchEndingSignals(sigset_t& held)
{
    sigemptyset(&held);
    for (const int sig : kEndingSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction pass {};
        pass.sa_sigaction = PassOn;
        pass.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&pass.sa_mask);
        sigaction(sig, &pass, nullptr);
        sigaddset(&held, sig);
    }
}

// The program's own dispositions: a handler of ours is the default again.
void DefaultEndingSignals()
{
    for (const int sig : kEndingSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) std::signal(sig, SIG_DFL);
    }
}

// Stops the daemon this run started and removes its folder.
void StopDaemon(pid_t daemon, const std::string& folder, int link)
{
    if (daemon <= 0) return;
    int status = 0;
    kill(daemon, SIGTERM);
    while (waitpid(daemon, &status, 0) < 0 && errno == EINTR) {}
    close(link);
    rmdir(folder.c_str());
}

int Run(int argc, char** argv, int first)
{
    std::vector<std::string> daemonOptions;
    int i = first;
    bool presetGiven = false;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        presetGiven = presetGiven || std::strcmp(argv[i], "--preset") == 0;
        daemonOptions.push_back(argv[i]);
    }
    // Programs run here mostly want a usable token, not a card still to be initialised.
    if (!presetGiven) daemonOptions.insert(daemonOptions.begin(), {"--preset", "initialised"});
    // Runs side by side (the manager in one terminal, a client in another)
    // are separate tokens to the module, which knows a token by its serial
    // and its reader's address.
    daemonOptions.insert(daemonOptions.begin(), "--own-identity");
    if (i >= argc - 1) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    char** command = argv + i + 1;

    // A signal that comes while the daemon starts ends the run before the
    // program does; the daemon and its folder go all the same.
    sigset_t held;
    CatchEndingSignals(held);
    const char* existing = std::getenv(zemu::wire::kSocketVariable);
    int probe = existing ? ConnectUnix(existing, SOCK_SEQPACKET) : -1;
    pid_t daemon = -1;
    int daemonLink = -1;
    std::string tempDir;
    if (probe >= 0) {
        close(probe);
    } else {
        char pattern[] = "/tmp/zarq-emu.XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("zarq-emu: mkdtemp");
            return 1;
        }
        tempDir = pattern;
        std::string socketPath = tempDir + "/usb";
        // The daemon says on this link that it is ready, and ends, removing
        // the folder, when zarq-emu's end of it closes: also when zarq-emu is
        // killed and cannot stop it.
        int link[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
            rmdir(tempDir.c_str());
            return 1;
        }
        std::string emud = FindDaemon();
        daemon = fork();
        if (daemon == 0) {
            const std::string fd = std::to_string(link[1]);
            std::vector<std::string> args{emud,         "--socket", socketPath,   "--control", socketPath + ".ctl",
                                          "--ready-fd", fd,         "--watch-fd", fd,          "--watch-folder",
                                          tempDir};
            args.insert(args.end(), daemonOptions.begin(), daemonOptions.end());
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            fcntl(link[1], F_SETFD, 0);
            DefaultEndingSignals();
            sigprocmask(SIG_UNBLOCK, &held, nullptr);
            // Out of the terminal's group, so that its keys (Ctrl-C) and its
            // hang-up reach the program but not the daemon, which is stopped
            // after the program; a line it writes to the terminal from there
            // must not stop it.
            setpgid(0, 0);
            std::signal(SIGTTOU, SIG_IGN);
            execvp(raw[0], raw.data());
            std::fprintf(stderr, "zarq-emu: cannot start %s: %s\n", emud.c_str(), std::strerror(errno));
            _exit(127);
        }
        close(link[1]);
        daemonLink = link[0];
        char byte = 0;
        ssize_t got;
        do {
            got = read(daemonLink, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) {
            int status = 0;
            while (waitpid(daemon, &status, 0) < 0 && errno == EINTR) {}
            close(daemonLink);
            rmdir(tempDir.c_str());
            std::fprintf(stderr, "zarq-emu: the daemon did not start\n");
            // A refused option (it has said which) is a usage error here too.
            return StatusOf(status) == 2 ? 2 : 1;
        }
        setenv(zemu::wire::kSocketVariable, socketPath.c_str(), 1);
        unsetenv("ZARQ_EMU_CONTROL");
    }

    std::string libraryPath = FindShimDir();
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) libraryPath += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);

    // Signals held from here until the program's pid is known, so that none
    // is lost between the fork and the pass-on.
    sigprocmask(SIG_BLOCK, &held, nullptr);
    if (endingSignal != 0) {
        const int sig = endingSignal;
        StopDaemon(daemon, tempDir, daemonLink);
        // Ended as that signal ends a program.
        std::signal(sig, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        raise(sig);
        return 128 + sig;
    }
    pid_t child = fork();
    if (child == 0) {
        DefaultEndingSignals();
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        execvp(command[0], command);
        std::fprintf(stderr, "zarq-emu: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    if (child > 0) runningProgram = child;
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    int status = 0;
    int result = 1;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        result = StatusOf(status);
    }
    runningProgram = 0;
    // The daemon is stopped after the program, however the run ends.
    sigprocmask(SIG_BLOCK, &held, nullptr);
    StopDaemon(daemon, tempDir, daemonLink);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    int i = 1;
    std::string reader = "0";
    if (i + 1 < argc && std::strcmp(argv[i], "-r") == 0) {
        reader = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string verb = argv[i];
    if (verb == "-h" || verb == "--help" || verb == "help") {
        std::fprintf(stdout, "%s", kUsage);
        return 0;
    }
    if (verb == "run") return Run(argc, argv, i + 1);
    // Told here rather than by the daemon, so that a mistyped command or one
    // with words missing or left over is not taken for a missing daemon.
    const zemu::ControlCommand* known = zemu::FindControlCommand(verb);
    if (known == nullptr) {
        std::fprintf(stderr, "zarq-emu: unknown command '%s' (zarq-emu -h lists them)\n", verb.c_str());
        return 2;
    }

    std::string command = verb;
    if (known->takesReader) command += " " + reader;
    for (int k = i + 1; k < argc; ++k) command += std::string(" ") + argv[k];
    // The words as the daemon will split them.
    if (const std::string wrong = zemu::CheckControlWords(zemu::ControlWords(command)); !wrong.empty()) {
        std::fprintf(stderr, "zarq-emu: %s\n", AsTyped(wrong).c_str());
        return 2;
    }
    return SendControl(command);
}
