// Parent side of the cross-process tests: starts ipc_helper (fork + exec, so
// no lock of the threaded test runner is inherited), as this user or another,
// sends it command lines and reads its answers; "received ..." lines are
// collected apart. Every helper of a test is started here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class HelperProcess {
public:
    // env: extra "NAME=value" settings (e.g. QX_CONFIG_ID for a test of its own);
    // uid: run the helper as that user (needs root); launcher: a command that
    // runs the helper given as its last argument (say, in a pid namespace of
    // its own). Throws when it does not start.
    explicit HelperProcess(const std::vector<std::string>& env = {}, int uid = -1,
                           const std::vector<std::string>& launcher = {});
    ~HelperProcess();  // SIGKILL if still running, then reap
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The helper's pid as it sees it (another than Pid() under a launcher).
    pid_t OwnPid() const { return ownPid_; }
    // Sends a command and returns the next answer line ("" on time-out or end).
    std::string Call(const std::string& command, int timeoutMs = 20000);
    void SendLine(const std::string& command);
    std::string ReadAnswer(int timeoutMs = 20000);
    // Waits until at least count notifications arrived; returns all that arrived,
    // and last how the helper ended when its output ended first.
    const std::vector<std::string>& WaitReceived(size_t count, int timeoutMs = 20000);
    const std::vector<std::string>& Received() const { return received_; }
    void Kill(int signal);
    // Waits for the process to end; returns its wait status.
    int Reap();

private:
    bool ReadLine(std::string* line, int timeoutMs);
    std::string HowItEnded() const;

    pid_t pid_;
    pid_t ownPid_ = -1;
    int toChild_;
    int fromChild_;
    std::string buffer_;
    std::vector<std::string> received_;
    bool reaped_;
    bool outputEnded_ = false;
};

// The helper's path: its staged copy (tests/support/staged_build.h), which the
// other users the helpers run as and a private /tmp reach wherever the build lies.
const std::string& HelperPath();
// A name unique to this test run, for configuration identifiers and object names.
std::string UniqueName(const std::string& base);
