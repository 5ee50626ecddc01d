// The emulated token for the store and manager end-to-end tests: a daemon
// with one token in its own directory, and client processes run against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/card/state_codec.h"

namespace emu_test {

inline std::string BuildDir()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return dir ? dir : ".";
}

inline std::string HexOf(const std::vector<uint8_t>& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
    return s;
}

// One daemon with one token, in its own directory.
class Daemon {
public:
    explicit Daemon(const std::string& preset, const std::string& reader = "")
    {
        char tmpl[] = "/tmp/qx_init_emu_XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = dir_ + "/usb";
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            std::vector<std::string> args = {BuildDir() + "/emulator/daemon/zarq-emud", "--socket", socket_,
                                             "--ready-fd", std::to_string(ready[1]), "--preset", preset};
            if (!reader.empty()) args.insert(args.end(), {"--reader", reader});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool Ok() const { return ok_; }

    const std::string& Socket() const { return socket_; }

    // Runs a client of the obj_store test folder to its end; its key=value lines.
    std::map<std::string, std::string> Init(const std::vector<std::string>& args)
    {
        const std::string out = dir_ + "/out";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZARQ_EMU_SOCKET", socket_.c_str(), 1);
            setenv("LD_LIBRARY_PATH", (BuildDir() + "/emulator/usbshim").c_str(), 1);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            close(fd);
            std::vector<std::string> full = {BuildDir() + "/tests/common/obj_store/init_client", "1"};
            full.insert(full.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::map<std::string, std::string> values;
        values["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }
    std::string Control(const std::string& args)
    {
        const std::string out = dir_ + "/ctl";
        const std::string cmd = "ZARQ_EMU_SOCKET='" + socket_ + "' '" + BuildDir() + "/emulator/ctl/zarq-emu' " +
                                args + " > '" + out + "' 2>/dev/null";
        if (system(cmd.c_str()) != 0) return "";
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool State(zemu::PersistentState* state)
    {
        const std::string file = dir_ + "/state";
        Control("save '" + file + "'");
        std::ifstream in(file, std::ios::binary);
        const zemu::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return zemu::DecodeCardState(bytes, state);
    }
    // Plain headers (CLA INS P1 P2) of the commands the card received.
    std::vector<std::string> CommandHeaders()
    {
        std::vector<std::string> out;
        std::stringstream s(Control("transcript"));
        for (std::string line; std::getline(s, line);) {
            std::stringstream w(line);
            std::string kind;
            w >> kind;
            if (kind == "apdu") {
                std::string pid, h, wire;
                w >> pid >> h >> wire;
                out.push_back(wire.substr(0, 8));
            } else if (kind == "card" && !out.empty()) {
                for (std::string word; w >> word;)
                    if (word.rfind("plain=", 0) == 0 && word.size() >= 14) out.back() = word.substr(6, 8);
            }
        }
        return out;
    }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
};


// A client process kept alive and driven one line at a time (one line back
// per command), so that several clients work on the token together.
class LineClient {
public:
    LineClient(const std::string& program, const std::string& socket)
    {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(toParent[1], 1);
            close(toChild[1]);
            close(toParent[0]);
            setenv("ZARQ_EMU_SOCKET", socket.c_str(), 1);
            setenv("LD_LIBRARY_PATH", (BuildDir() + "/emulator/usbshim").c_str(), 1);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(toParent[1]);
        in_ = fdopen(toParent[0], "r");
        out_ = fdopen(toChild[1], "w");
    }
    ~LineClient()
    {
        if (out_) {
            std::fprintf(out_, "exit\n");
            std::fflush(out_);
            std::fclose(out_);
        }
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (in_) std::fclose(in_);
    }
    std::string Ask(const std::string& line)
    {
        if (!in_ || !out_) return "no client";
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        static char reply[1 << 16];
        if (!std::fgets(reply, sizeof reply, in_)) return "client gone";
        std::string r(reply);
        if (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

}  // namespace emu_test
