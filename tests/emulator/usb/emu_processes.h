// Processes of the emulator tests: a zarq-emud of the test's own, the control
// tool, raw -lusb client processes, and the CCID/T=1 framing they speak.
// Needs ZEMU_DAEMON, ZEMU_CTL, ZEMU_SHIM_DIR and ZEMU_RAW_CLIENT defined.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace zemu_test {

inline std::string TempDir()
{
    char pattern[] = "/tmp/zemu-usb-test.XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

inline void RemoveTree(const std::string& dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
}

// A CCID XfrBlock carrying one T=1 block; the LRC is appended here.
inline std::string Xfr(int seq, const std::string& blockHex)
{
    std::vector<unsigned> bytes;
    unsigned lrc = 0;
    for (size_t i = 0; i + 1 < blockHex.size(); i += 2) {
        bytes.push_back(unsigned(std::stoul(blockHex.substr(i, 2), nullptr, 16)));
        lrc ^= bytes.back();
    }
    char head[32];
    std::snprintf(head, sizeof head, "6F%02X000000%02X%02X000000", unsigned(bytes.size() + 1), 0, unsigned(seq));
    char tail[4];
    std::snprintf(tail, sizeof tail, "%02X", lrc);
    return head + blockHex + tail;
}

class Daemon {
public:
    Daemon(const std::string& dir, std::vector<std::string> args) : socket_(dir + "/usb")
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            std::vector<std::string> all{ZEMU_DAEMON, "--socket", socket_, "--ready-fd", std::to_string(ready[1])};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> raw;
            for (auto& a : all) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1) << "daemon did not start";
        close(ready[0]);
        setenv("ZARQ_EMU_SOCKET", socket_.c_str(), 1);
        unsetenv("ZARQ_EMU_CONTROL");
    }
    ~Daemon() { Stop(); }

    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }

    // Runs the control tool; returns its output, "error" on failure.
    static std::string Ctl(const std::string& args)
    {
        std::string cmd = std::string(ZEMU_CTL) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int status = pclose(p);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "error " + out;
    }

    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// One raw client process; each command line gets one answer line. With a
// `wrapper` (e.g. zarq-emu run ... --) the client runs as its program.
class Client {
public:
    explicit Client(const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {})
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            setenv("LD_LIBRARY_PATH", ZEMU_SHIM_DIR, 1);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> all = wrapper;
            all.push_back(ZEMU_RAW_CLIENT);
            std::vector<char*> raw;
            for (auto& a : all) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Client()
    {
        std::fputs("quit\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
    }

    std::string operator()(const std::string& command)
    {
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        char line[16384];
        if (!std::fgets(line, sizeof line, from_)) return "<eof>";
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Slot status, power off, power on, PPS, parameters, IFS: the host's bring-up.
// The first slot status shows the card inactive (after a reset) or active.
inline void BringUp(Client& c, bool active = false)
{
    EXPECT_EQ(c("xfer 65000000000000000000"), active ? "81000000000000000000" : "81000000000000010000");
    EXPECT_EQ(c("xfer 63000000000001000000"), "81000000000001010000");
    std::string atr = c("xfer 62000000000002010000");
    EXPECT_EQ(atr.substr(0, 20), "800D0000000002000000");
    EXPECT_EQ(atr.substr(20, 8), "3B888001");
    EXPECT_EQ(c("xfer 6F04000000000300000" "0FF11957B"), "80040000000003000000FF11957B");
    EXPECT_EQ(c("xfer 6107000000000401000" "09510009F00FE00"), "820700000000040000019510009F00FE00");
    EXPECT_EQ(c("xfer 6F05000000000500000" "000C101FE3E"), "8005000000000500000000E101FE1E");
}

} // namespace zemu_test
