// The emulator daemon of one test, its control tool and its transcript.
#include "tests/support/emu_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/support/staged_build.h"

namespace harness {

namespace {

const char kSocketVariable[] = "ZARQ_EMU_SOCKET";
const char kControlVariable[] = "ZARQ_EMU_CONTROL";
const char kUsbShimFolder[] = "emulator/usbshim";
// The name the module's loader asks for: the stand-in's SONAME.
const char kUsbShimLibrary[] = "libusb-0.1.so.4";

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::stringstream s(text);
    for (std::string w; s >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::string UsbShimDir() { return BuildPath(kUsbShimFolder); }

namespace {

std::string CompilerFile(const std::string& name)
{
    std::string path = RunToEnd({"gcc", "-print-file-name=" + name}).text;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

}  // namespace

const Env& ForeignClientEnv()
{
    static const Env env = [] {
        Env e;
        if (RunToEnd({"ldd", BuildPath("quarnix.so")}).text.find("libasan") != std::string::npos) {
            e["LD_PRELOAD"] = CompilerFile("libasan.so") + " " + CompilerFile("libstdc++.so.6");
            e["ASAN_OPTIONS"] = "detect_leaks=0";
        }
        return e;
    }();
    return env;
}

std::string CardCommand::Header() const { return (plain.empty() ? wire : plain).substr(0, 8); }

Emulator::Emulator(const std::vector<std::string>& daemonArgs, const std::string& dir) : dir_(dir)
{
    if (dir_.empty()) {
        char pattern[] = "/tmp/qx_emu_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        ownsDir_ = true;
    }
    socket_ = dir_ + "/usb";
    // The daemon says on the link that it is ready, and stops when the
    // test's end closes: a test killed alone takes its daemon with it,
    // whichever of its threads started it, and the folder made here too.
    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return;
    link_ = link[0];
    // What the daemon writes is kept here, not in the output of the test's
    // runner, which would otherwise wait for the daemon as for the test.
    log_ = memfd_create("zarq-emud output", MFD_CLOEXEC);
    const std::string passed = std::to_string(kPassedFd);
    std::vector<std::string> argv = {
        BuildPath("emulator/daemon/zarq-emud"), "--socket", socket_, "--ready-fd", passed, "--watch-fd", passed};
    if (ownsDir_) argv.insert(argv.end(), {"--watch-folder", dir_});
    argv.insert(argv.end(), daemonArgs.begin(), daemonArgs.end());
    // The daemon's own control socket follows its USB socket; a control
    // socket named by the test's environment would lead elsewhere.
    pid_ = SpawnPassing(argv, {{kControlVariable, std::nullopt}}, link[1], log_);
    close(link[1]);
    char byte = 0;
    ssize_t got;
    do {
        got = read(link_, &byte, 1);
    } while (got < 0 && errno == EINTR);
    ok_ = pid_ > 0 && got == 1;
    if (!ok_) PassOnLog();
}

Emulator::Emulator(CurrentTag) : ambient_(true)
{
    const char* socket = std::getenv(kSocketVariable);
    socket_ = socket != nullptr ? socket : "";
    ok_ = !socket_.empty();
}

Emulator Emulator::Current() { return Emulator(CurrentTag{}); }

Emulator::~Emulator()
{
    Stop();
    if (link_ >= 0) close(link_);
    if (log_ >= 0) close(log_);
    if (ownsDir_) RunToEnd({"/bin/rm", "-rf", dir_});
}

int Emulator::Stop()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int code = Wait(pid_);
    pid_ = -1;
    PassOnLog();
    return code;
}

std::string Emulator::Log() const
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; log_ >= 0 && (got = pread(log_, buffer, sizeof buffer, off_t(text.size()))) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, size_t(got));
    }
    return text;
}

// What the daemon wrote goes to the test's standard error once, at its end.
void Emulator::PassOnLog()
{
    const std::string text = Log();
    if (text.size() > logPassedOn_) {
        (void)!write(2, text.data() + logPassedOn_, text.size() - logPassedOn_);
        logPassedOn_ = text.size();
    }
}

Env Emulator::ClientEnv() const
{
    if (ambient_) return {};
    return {{kSocketVariable, socket_}, {kControlVariable, std::nullopt}, {"LD_LIBRARY_PATH", UsbShimDir()}};
}

Env Emulator::StagedClientEnv() const
{
    Env env = ClientEnv();
    if (!ambient_) {
        const std::string library = Staged(std::string(kUsbShimFolder) + "/" + kUsbShimLibrary);
        env["LD_LIBRARY_PATH"] = library.substr(0, library.rfind('/'));
    }
    return env;
}

pid_t Emulator::Start(const std::vector<std::string>& argv, const std::string& outFile, const Env& env) const
{
    return Spawn(argv, Merge(ClientEnv(), env), outFile);
}

Output Emulator::Run(const std::vector<std::string>& argv, const Env& env) const
{
    return RunToEnd(argv, Merge(ClientEnv(), env));
}

Env Emulator::ControlEnv() const
{
    if (ambient_) return {};
    return {{kSocketVariable, socket_}, {kControlVariable, std::nullopt}};
}

Output Emulator::ControlOutput(const std::string& args) const
{
    std::vector<std::string> argv = {BuildPath("emulator/ctl/zarq-emu")};
    for (auto& w : Words(args)) argv.push_back(w);
    return RunToEnd(argv, ControlEnv(), true);
}

std::string Emulator::Control(const std::string& args) const
{
    Output out = ControlOutput(args);
    return out.exit == 0 ? out.text : "error " + out.text;
}

std::vector<std::string> Emulator::Transcript(int reader) const
{
    const Output out = ControlOutput(reader >= 0 ? "-r " + std::to_string(reader) + " transcript" : "transcript");
    std::vector<std::string> lines;
    if (out.exit != 0) return lines;
    std::stringstream s(out.text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// "apdu pid=P h=H WIRE" opens a command; "card pid=P h=H ... sw=SW plain=HEX
// note=TEXT" (the note runs to the line's end) completes it.
std::vector<CardCommand> Emulator::Commands(int reader) const
{
    std::vector<CardCommand> out;
    for (const std::string& line : Transcript(reader)) {
        std::stringstream w(line);
        std::string kind, pid, handle;
        w >> kind >> pid >> handle;
        if (kind == "apdu") {
            CardCommand c;
            c.pid = pid.rfind("pid=", 0) == 0 ? pid.substr(4) : pid;
            w >> c.wire;
            out.push_back(c);
        } else if (kind == "card" && !out.empty()) {
            for (std::string word; w >> word;) {
                if (word.rfind("sw=", 0) == 0) {
                    out.back().sw = word.substr(3);
                } else if (word.rfind("plain=", 0) == 0) {
                    out.back().plain = word.substr(6);
                } else if (word.rfind("note=", 0) == 0) {
                    out.back().note = line.substr(line.find("note=") + 5);
                    break;
                }
            }
        }
    }
    return out;
}

void Emulator::ClearTranscript() const { ControlOutput("transcript-clear"); }

}  // namespace harness
