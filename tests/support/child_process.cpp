// Child processes of the end-to-end tests. The environment is built before
// the fork, so the child only rearranges descriptors and calls exec.
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// The test's own environment, which Environment copies from.
extern char** environ;

namespace harness {

namespace {

// The test's environment with `env` laid over it, as NAME=VALUE strings.
std::vector<std::string> Environment(const Env& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // A name that `env` mentions is dropped from the inherited list even when its value is
        // nullopt, which is how a variable gets removed; set values are then appended, so no name
        // appears twice.
        if (env.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    // The pointers reach into `strings`, which must outlive the returned vector and stay
    // unchanged; the trailing null ends the list for exec.
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Forks and execs argv[0]; in the child, `stdinFd`/`stdoutFd`/`stderrFd`
// (when >= 0) become its standard streams, `passFd` (when >= 0) its
// descriptor 3, and every other descriptor closes.
pid_t Launch(const std::vector<std::string>& argv, const Env& env, int stdinFd, int stdoutFd, int stderrFd,
             int passFd = -1)
{
    std::vector<std::string> args = argv, vars = Environment(env);
    std::vector<char*> argp = Pointers(args), envp = Pointers(vars);
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdinFd >= 0) dup2(stdinFd, 0);
        if (stdoutFd >= 0) dup2(stdoutFd, 1);
        if (stderrFd >= 0) dup2(stderrFd, 2);
        // dup2 of a descriptor onto itself leaves its close-on-exec flag set, so a descriptor
        // already at kPassedFd has the flag cleared instead.
        if (passFd == kPassedFd)
            fcntl(passFd, F_SETFD, 0);
        else if (passFd >= 0)
            dup2(passFd, kPassedFd);
        // This runs after the dup2 calls, so the standard streams and the passed descriptor
        // survive: with passFd given, 0 to 3 stay open, else 0 to 2.
        close_range(passFd >= 0 ? kPassedFd + 1 : kPassedFd, ~0U, 0);
        execvpe(argp[0], argp.data(), envp.data());
        // Reached only when exec failed; _exit skips the atexit handlers and stream flushes copied
        // from the parent.
        _exit(127);
    }
    return pid;
}

// Writes one line to a client; a client that ended must not end the test
// with SIGPIPE, so the signal is held back and dropped.
bool WriteLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // With SIGPIPE blocked, a write to a closed pipe fails with EPIPE and the signal stays
    // pending. sigtimedwait with a zero timeout takes each pending one before the old mask
    // returns, so it is never delivered.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    // A short write counts as a failure.
    const bool sent = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const timespec none{};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {}
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sent;
}

}  // namespace

Env Merge(Env base, const Env& extra)
{
    // A nullopt in `extra` replaces a value in `base`, so the child then goes without that
    // variable.
    for (const auto& [name, value] : extra) base[name] = value;
    return base;
}

pid_t SpawnPassing(const std::vector<std::string>& argv, const Env& env, int fd, int outputFd)
{
    // Standard input is inherited; output and error share `outputFd`.
    return Launch(argv, env, -1, outputFd, outputFd, fd);
}

pid_t Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& outFile)
{
    int out = -1;
    if (!outFile.empty()) {
        // O_CLOEXEC keeps the file out of other children. The child's dup2 onto descriptor 1 gives
        // a copy without the flag, so the parent's copy can close once the child is started.
        out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return -1;
    }
    const pid_t pid = Launch(argv, env, -1, out, -1);
    if (out >= 0) close(out);
    return pid;
}

int Wait(pid_t pid)
{
    if (pid <= 0) return -1;
    int status = 0;
    // Retried on EINTR; an unknown or already reaped pid gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Output RunToEnd(const std::vector<std::string>& argv, const Env& env, bool mergeStderr)
{
    return RunWithin(-1, argv, env, mergeStderr);
}

// A negative bound waits for ever.
Output RunWithin(int seconds, const std::vector<std::string>& argv, const Env& env, bool mergeStderr)
{
    Output result;
    int pipeFds[2];
    // On failure the result keeps exit -1 and no text.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    const pid_t pid = Launch(argv, env, -1, pipeFds[1], mergeStderr ? pipeFds[1] : -1);
    // The parent's write end must close, or the read below would never see end of file.
    close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Time left for poll: -1 for no bound, and 0 once the deadline has passed, so poll returns at
    // once and the read loop ends.
    auto msLeft = [&]() -> int {
        if (seconds < 0) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    };
    char buf[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = poll(&p, 1, msLeft());
        if (ready < 0 && errno == EINTR) continue;
        // On a timeout or a poll error, the output read so far is kept.
        if (ready <= 0) break;
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n > 0)
            result.text.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipeFds[0]);
    // The output can end before the program does: its end is bounded too.
    for (siginfo_t info{}; seconds >= 0; usleep(10 * 1000)) {
        info.si_pid = 0;
        // WNOWAIT leaves the child unreaped for Wait below; si_pid turns non-zero once it has
        // exited, and this is checked every 10 ms.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
        if (msLeft() == 0) {
            result.hung = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    result.exit = Wait(pid);
    return result;
}

std::vector<pid_t> ProcessesWithArgument(const std::string& argument)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not all digits, such as /proc/self.
        if (pid <= 0 || *end != '\0') continue;
        // The arguments, each ended by a zero byte.
        const std::string line = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (size_t at = 0; at < line.size();) {
            // Each argument is compared whole: in "a\0bc\0", offset 0 compares "a", then offset 2
            // compares "bc".
            const size_t next = std::min(line.find('\0', at), line.size());
            if (line.compare(at, next - at, argument) == 0) {
                found.push_back(pid_t(pid));
                break;
            }
            at = next + 1;
        }
    }
    closedir(proc);
    return found;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened leaves the stream failed, so nothing is copied and the result
    // is empty.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> LineValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        const size_t eq = line.find('=');
        // The split is at the first '=', so "a=b=c" gives key a and value "b=c"; a later line with
        // the same key replaces the earlier value, and lines without '=' are skipped.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::map<std::string, std::string> WordValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::stringstream s(text);
    for (std::string word; s >> word;) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return values;
}

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp fills in the six X's; on failure path_ stays empty, and the destructor removes
    // nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir()
{
    // The removal runs as a child rm, and the destructor waits for it.
    if (!path_.empty()) RunToEnd({"/bin/rm", "-rf", path_});
}

LineClient::LineClient(const std::vector<std::string>& argv, const Env& env, std::string quitLine)
    : quitLine_(std::move(quitLine))
{
    int toChild[2], fromChild[2];
    // When a pipe fails the client has no process and no descriptors, so Ask and ReadLine return
    // "<eof>".
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    pid_ = Launch(argv, env, toChild[0], fromChild[1], -1);
    // The parent closes the child's ends, so end of file reaches each side once the other closes
    // its own.
    close(toChild[0]);
    close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
}

LineClient::~LineClient() { Finish(); }

std::string LineClient::Ask(const std::string& line, int timeoutMs)
{
    if (to_ < 0) return "<eof>";
    // A failed write, such as one to a client that ended, reads as "<eof>".
    if (!WriteLine(to_, line)) return "<eof>";
    return ReadLine(timeoutMs);
}

std::string LineClient::ReadLine(int timeoutMs)
{
    if (from_ < 0) return "<eof>";
    for (;;) {
        // Lines already buffered are returned before any new wait; bytes after the first line end
        // stay in pending_ for the next call.
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return reply;
        }
        pollfd p{from_, POLLIN, 0};
        // The bound applies to each wait for more bytes, not to the whole line.
        const int ready = poll(&p, 1, timeoutMs);
        if (ready == 0) return "<timeout>";
        if (ready < 0) {
            if (errno == EINTR) continue;
            return "<eof>";
        }
        char buf[4096];
        const ssize_t n = read(from_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At end of file, a buffered partial line without a line end is not returned.
        if (n <= 0) return "<eof>";
        pending_.append(buf, size_t(n));
    }
}

void LineClient::CloseInput()
{
    if (to_ >= 0) {
        close(to_);
        to_ = -1;
    }
}

int LineClient::Finish()
{
    // exit_ holds the code from the first call.
    if (exit_) return *exit_;
    if (to_ >= 0) {
        // Input closes before the wait, so a client that reads until end of input can end; the
        // output pipe closes only after the client has been reaped.
        if (!quitLine_.empty()) WriteLine(to_, quitLine_);
        CloseInput();
    }
    exit_ = Wait(pid_);
    if (from_ >= 0) {
        close(from_);
        from_ = -1;
    }
    return *exit_;
}

}  // namespace harness
