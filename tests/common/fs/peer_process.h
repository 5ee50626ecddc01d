// A real second process for the cross-process tests: forked before the test
// touches any shared object, it runs text commands through a handler and
// answers one line per command, so several peers stay alive together.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qx {
namespace fs_test {

class PeerProcess {
public:
    using Handler = std::function<std::string(const std::string& command)>;

    explicit PeerProcess(Handler handler)
    {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(toParent[0]);
            FILE* in = fdopen(toChild[0], "r");
            FILE* out = fdopen(toParent[1], "w");
            char line[65536];
            while (in && std::fgets(line, sizeof line, in)) {
                std::string command(line);
                if (!command.empty() && command.back() == '\n') command.pop_back();
                if (command == "exit") break;
                std::fprintf(out, "%s\n", handler(command).c_str());
                std::fflush(out);
            }
            _exit(0);
        }
        close(toChild[0]);
        close(toParent[1]);
        in_ = fdopen(toParent[0], "r");
        out_ = fdopen(toChild[1], "w");
    }

    ~PeerProcess()
    {
        if (pid_ > 0 && alive_) {
            std::fprintf(out_, "exit\n");
            std::fflush(out_);
            Wait();
        }
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The peer's answer; empty when it died.
    std::string Ask(const std::string& command)
    {
        Send(command);
        return Receive();
    }

    // Send and Receive apart let several peers work at the same time.
    void Send(const std::string& command)
    {
        if (!alive_ || !out_) return;
        std::fprintf(out_, "%s\n", command.c_str());
        std::fflush(out_);
    }

    std::string Receive()
    {
        if (!alive_ || !in_) return "";
        static char line[65536];
        if (!std::fgets(line, sizeof line, in_)) return "";
        std::string answer(line);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    // Exit status, or 128 + signal.
    int Wait()
    {
        int status = 0;
        if (pid_ > 0 && alive_) waitpid(pid_, &status, 0);
        alive_ = false;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool alive_ = true;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

}  // namespace fs_test
}  // namespace qx
