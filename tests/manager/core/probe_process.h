// Drives mgrprobe in its own process: commands on its stdin, answer lines
// from its stdout.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class ProbeProcess {
public:
    // `env` entries are "NAME=value" added to the probe's environment.
    ProbeProcess(const std::string& program, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd = 3; fd < 256; ++fd)
                close(fd);
            for (const auto& e : env)
                putenv(const_cast<char*>(e.c_str()));
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ProbeProcess()
    {
        if (in_ >= 0) {
            Send("quit");
            close(in_);
        }
        if (pid_ > 0) {
            // A probe that does not end on its own is a failure already reported.
            if (!WaitExit(std::chrono::seconds(20))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) close(out_);
    }

    void Send(const std::string& command)
    {
        const std::string line = command + "\n";
        (void)!write(in_, line.data(), line.size());
    }

    // The next line, or "<timeout>" when none came within the bound (a
    // generous bound against hangs, not a speed check).
    std::string Line(std::chrono::seconds bound = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Lines up to and including the first that starts with `end`.
    std::vector<std::string> LinesUntil(const std::string& end)
    {
        std::vector<std::string> lines;
        for (;;) {
            lines.push_back(Line());
            const std::string& last = lines.back();
            if (last.rfind(end, 0) == 0 || last == "<timeout>" || last == "<eof>") return lines;
        }
    }

private:
    bool WaitExit(std::chrono::seconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            usleep(20000);
        }
        return false;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};
