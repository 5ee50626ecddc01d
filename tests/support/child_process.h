// Child processes of the end-to-end tests: started with an environment of
// their own, run to their end with their output kept, or driven one line at
// a time. A child keeps no descriptor of the test beyond its standard streams.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// Variables set for a child on top of the test's own; nullopt removes one.
using Env = std::map<std::string, std::optional<std::string>>;

// Env `extra` laid over `base` (extra wins).
Env Merge(Env base, const Env& extra);

// Starts argv[0] (a path, or a name looked up in PATH) with `env`; its
// standard output goes to `outFile` when one is named (created or
// truncated), else to the test's own.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env = {}, const std::string& outFile = "");

// Starts argv[0] with `fd` as its descriptor kPassedFd (a daemon's ready
// pipe), and `outputFd` (when >= 0) as its standard output and error.
constexpr int kPassedFd = 3;
pid_t SpawnPassing(const std::vector<std::string>& argv, const Env& env, int fd, int outputFd = -1);

// Waits for the child: its exit code, or 128 + the signal that ended it.
int Wait(pid_t pid);

struct Output {
    int exit = -1;
    std::string text;   // standard output (and standard error when merged)
    bool hung = false;  // still running at the bound of RunWithin, and killed
};

// Runs the program to its end and keeps what it wrote.
Output RunToEnd(const std::vector<std::string>& argv, const Env& env = {}, bool mergeStderr = false);

// RunToEnd for a program that must end within `seconds`: one still running
// then is killed (SIGKILL) and its output says `hung`.
Output RunWithin(int seconds, const std::vector<std::string>& argv, const Env& env = {}, bool mergeStderr = false);

// The live processes one of whose arguments is `argument` (a daemon's
// socket path, say); a process that ended and waits to be reaped has none.
std::vector<pid_t> ProcessesWithArgument(const std::string& argument);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// "key=value" lines: each line's text after its first '=' is the value.
std::map<std::string, std::string> LineValues(const std::string& text);

// "key=value" words separated by blanks or line ends.
std::map<std::string, std::string> WordValues(const std::string& text);

// A directory of its own under /tmp, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qx_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    // A name inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A client kept alive and driven one line at a time: each command line gets
// one reply line. Several of them work on one token together.
class LineClient {
public:
    // `quitLine`, when given, is sent before the client's input is closed.
    LineClient(const std::vector<std::string>& argv, const Env& env = {}, std::string quitLine = "");
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // The reply without its line end; "<eof>" when the client ended, and
    // "<timeout>" when `timeoutMs` (>= 0) passed without a whole line.
    std::string Ask(const std::string& line, int timeoutMs = -1);
    // The next line the client writes unasked (a greeting, a closing report).
    std::string ReadLine(int timeoutMs = -1);
    // Ends the client's input (no quit line); its later lines can still be read.
    void CloseInput();

    // Ends the client (quit line, end of input) and waits: its exit code.
    // Later calls return the same code.
    int Finish();

    // The client's process, for signals (stopping it, letting it go on).
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
    std::string quitLine_;
    std::optional<int> exit_;
};

}  // namespace harness
