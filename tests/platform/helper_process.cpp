// Starting and driving ipc_helper processes.
#include "helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/staged_build.h"

// Staged as the binary loads, before any test mounts a /tmp of its own.
const std::string& HelperPath()
{
    // The helper's path is computed once, on the first call, and the same string is returned on
    // every later call.
    static const std::string path = harness::Staged("tests/platform/ipc_helper");
    return path;
}

namespace {
// Forces HelperPath to run during static initialisation, before any test body runs, so the staging
// always happens while the original /tmp is in place.
const std::string& kStagedAtLoad = HelperPath();
}  // namespace

// For example, UniqueName("cfg") in process 4242 gives "cfg_4242_1" on its first call and
// "cfg_4242_2" on the next; the pid keeps names apart between concurrent runs, and the counter
// keeps them apart within one run.
std::string UniqueName(const std::string& base)
{
    static int counter = 0;
    return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

HelperProcess::HelperProcess(const std::vector<std::string>& env, int uid, const std::vector<std::string>& launcher)
    : pid_(-1), toChild_(-1), fromChild_(-1), reaped_(false)
{
    int in[2], out[2];
    // Both pipes are close-on-exec, so the helper keeps only the ends that dup2 copies to 0 and 1
    // (the copies lose the flag). The parent can then see end-of-file once the helper's end
    // closes.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string& path = HelperPath();
    // The given settings replace inherited ones of the same name.
    std::vector<std::string> environment;
    // Entries whose "NAME=" prefix matches a given setting are dropped here, and the given
    // settings are appended after the loop. For example, "PATH=/x" removes the inherited
    // "PATH=..." entry.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& setting : env) {
            replaced = replaced || entry.compare(0, setting.find('=') + 1, setting, 0, setting.find('=') + 1) == 0;
        }
        if (!replaced) environment.push_back(entry);
    }
    for (const std::string& e : env) environment.push_back(e);
    // argv and envp are built before fork because the child may not allocate. The char pointers
    // point into environment and command, which must not change until execve has run.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> command = launcher;
    command.push_back(path);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    // Child branch: stdin becomes the read end of the command pipe and stdout the write end of the
    // answer pipe.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Groups are dropped first, and the gid is changed before the uid, because once setuid
        // gives up root the other two calls would fail. The given uid is also used as the gid.
        // Exit code 126 marks a failed switch and 127 a failed exec.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        // execve does not search PATH, so a launcher's first word must be a path. Without a
        // launcher, argv[0] is the helper's path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes the child's ends; otherwise its own copy of the answer pipe's write end
    // would stop end-of-file from ever arriving.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    std::string ready = ReadAnswer();
    if (ready.rfind("ready", 0) != 0) throw std::runtime_error("helper did not start: " + path);
    // The first line is "ready <pid>". Skipping the five letters leaves " 1234", and atoi skips
    // the leading space, giving 1234.
    ownPid_ = static_cast<pid_t>(std::atoi(ready.c_str() + 5));
}

HelperProcess::~HelperProcess()
{
    // The command pipe is closed first, so a helper blocked reading commands sees end-of-file. An
    // unreaped helper is then killed and waited for, so no zombie is left behind.
    if (toChild_ != -1) close(toChild_);
    if (!reaped_) {
        kill(pid_, SIGKILL);
        Reap();
    }
    if (fromChild_ != -1) close(fromChild_);
}

// A stop signal reaches each thread asynchronously: wait until every thread of
// the helper is really stopped, so nothing it was doing can finish after Kill.
static bool AllThreadsStopped(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    // A task directory that cannot be opened, for example because the process is already gone,
    // counts as stopped.
    if (!tasks) return true;
    bool stopped = true;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // A stat line looks like "123 (name) T ...". The last ')' is searched because the name
        // itself may contain parentheses, and the state letter sits two characters after it. 'T'
        // means stopped and 't' means a tracing stop.
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' && line[close + 2] != 't') {
            stopped = false;
        }
    }
    closedir(tasks);
    return stopped;
}

void HelperProcess::Kill(int signal)
{
    kill(pid_, signal);
    if (signal != SIGSTOP) return;
    // The check is retried every millisecond for at most 5000 tries, about five seconds, after
    // which Kill returns anyway.
    for (int i = 0; i < 5000 && !AllThreadsStopped(pid_); ++i) usleep(1000);
}

int HelperProcess::Reap()
{
    int status = 0;
    if (!reaped_) {
        // This blocks until the helper ends. A second call returns 0, not the earlier status.
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    return status;
}

void HelperProcess::SendLine(const std::string& command)
{
    std::string line = command + "\n";
    // A short or failed write is treated as a dead helper.
    if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("helper gone");
    }
}

bool HelperProcess::ReadLine(std::string* line, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // buffer_ keeps any bytes read past the first newline, so the next call returns the
        // following line without reading again.
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            *line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A complete line already in buffer_ is returned even after the deadline; only a new read
        // needs time left.
        if (left.count() <= 0) return false;
        pollfd p = {fromChild_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A poll error such as EINTR retries with the remaining time recomputed.
        if (ready < 0) continue;
        if (ready == 0) return false;
        char chunk[4096];
        ssize_t n = read(fromChild_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means end-of-file; outputEnded_ records it so WaitReceived can report how the
        // helper ended.
        if (n <= 0) {
            outputEnded_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string HelperProcess::ReadAnswer(int timeoutMs)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline that has passed becomes 0, which still lets already buffered lines through.
        if (!ReadLine(&line, static_cast<int>(left.count() > 0 ? left.count() : 0))) return "";
        if (line.rfind("received ", 0) == 0) {
            // Notifications can arrive before the answer, so they are stored without the
            // 9-character "received " prefix and skipped.
            received_.push_back(line.substr(9));
            continue;
        }
        return line;
    }
}

std::string HelperProcess::Call(const std::string& command, int timeoutMs)
{
    SendLine(command);
    return ReadAnswer(timeoutMs);
}

const std::vector<std::string>& HelperProcess::WaitReceived(size_t count, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    // count includes notifications already stored by ReadAnswer. Lines other than "received ..."
    // read here are discarded.
    while (received_.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!ReadLine(&line, static_cast<int>(left.count()))) {
            // The output ended first: the failure says how the helper ended.
            if (outputEnded_) received_.push_back(HowItEnded());
            break;
        }
        if (line.rfind("received ", 0) == 0) received_.push_back(line.substr(9));
    }
    return received_;
}

// Leaves the helper to Reap: only looks at its end, for up to a second.
std::string HelperProcess::HowItEnded() const
{
    for (int wait = 0; wait < 100; ++wait) {
        siginfo_t info{};
        // WNOWAIT leaves the helper waitable, so Reap still gets its status. WNOHANG returns at
        // once, leaving si_pid 0 (info is zeroed) while the helper still runs. The check runs 100
        // times, 10 ms apart.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        // si_status holds the exit code for CLD_EXITED and the signal number otherwise.
        if (info.si_pid == pid_)
            return "<helper ended: " + std::string(info.si_code == CLD_EXITED ? "exit " : "signal ") +
                   std::to_string(info.si_status) + ">";
        usleep(10 * 1000);
    }
    return "<helper closed its output>";
}
