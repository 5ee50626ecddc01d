// The emulated token for the token's end-to-end tests: a daemon with its own
// sockets, the token client processes run against it and the card's transcript.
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

#include "platform/oem_config.h"

namespace qxtest {

inline std::string BuildDir()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

inline std::string Hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// The module's configuration values, so that the card carries the module's secrets.
inline std::string ModuleSecrets()
{
    const qx::OemConfig& c = qx::DefaultOemConfig();
    return "oem=" + Hex(c.oemId, 4) + ",enc-key=" + Hex(c.INIT_KEYenc, 16) + ",mac-key=" + Hex(c.INIT_KEYmac, 16);
}

class Emulator {
public:
    explicit Emulator(const std::string& reader)
    {
        char tmpl[] = "/tmp/qx_tok_emu_XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = dir_ + "/usb";
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            std::vector<std::string> args = {BuildDir() + "/emulator/daemon/zarq-emud", "--socket", socket_,
                                             "--ready-fd", std::to_string(ready[1]), "--preset", "application",
                                             "--reader", reader};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Emulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Dir() const { return dir_; }

    pid_t Start(const std::vector<std::string>& args, const std::string& outFile,
                const std::map<std::string, std::string>& env = {})
    {
        std::vector<std::string> full = {BuildDir() + "/tests/token/token_emu_client"};
        full.insert(full.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZARQ_EMU_SOCKET", socket_.c_str(), 1);
            setenv("LD_LIBRARY_PATH", (BuildDir() + "/emulator/usbshim").c_str(), 1);
            for (auto& e : env)
                setenv(e.first.c_str(), e.second.c_str(), 1);
            int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            close(fd);
            std::vector<char*> argv;
            for (auto& a : full)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    static int Wait(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Runs the client to its end; its "key=value" lines.
    std::map<std::string, std::string> Client(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env = {})
    {
        const std::string out = dir_ + "/out" + std::to_string(++outs_);
        const int code = Wait(Start(args, out, env));
        std::map<std::string, std::string> values = Values(out);
        values["exit"] = std::to_string(code);
        return values;
    }
    static std::map<std::string, std::string> Values(const std::string& file)
    {
        std::map<std::string, std::string> values;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // A list line keeps its blanks; other lines hold key=value words.
            if (line.rfind("fids=", 0) == 0) {
                values["fids"] = line.substr(5);
                continue;
            }
            if (!line.empty() && line.find('=') == std::string::npos)
                values[line] = "1";
            std::stringstream s(line);
            for (std::string word; s >> word;) {
                const size_t eq = word.find('=');
                if (eq != std::string::npos)
                    values[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        return values;
    }
    std::string Control(const std::string& args)
    {
        std::string out = dir_ + "/ctl" + std::to_string(++outs_);
        std::string cmd = "ZARQ_EMU_SOCKET='" + socket_ + "' '" + BuildDir() + "/emulator/ctl/zarq-emu' " + args +
                          " > '" + out + "'";
        if (system(cmd.c_str()) != 0)
            return "";
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The card's record of each command: "apdu" wire lines and "card" result lines.
    struct Apdu {
        std::string pid, wire, sw, plain, note;
    };
    std::vector<Apdu> Commands()
    {
        std::vector<Apdu> out;
        std::stringstream s(Control("transcript"));
        for (std::string line; std::getline(s, line);) {
            std::stringstream w(line);
            std::string kind, pid, h;
            w >> kind >> pid >> h;
            if (kind == "apdu") {
                Apdu a;
                a.pid = pid.substr(4);
                w >> a.wire;
                out.push_back(a);
            } else if (kind == "card" && !out.empty()) {
                for (std::string word; w >> word;) {
                    if (word.rfind("sw=", 0) == 0)
                        out.back().sw = word.substr(3);
                    else if (word.rfind("plain=", 0) == 0)
                        out.back().plain = word.substr(6);
                    else if (word.rfind("note=", 0) == 0)
                        out.back().note = line.substr(line.find("note=") + 5);
                }
            }
        }
        return out;
    }
    void ClearTranscript() { Control("transcript-clear"); }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
    int outs_ = 0;
};

inline std::string Header(const Emulator::Apdu& a)
{
    const std::string& image = a.plain.empty() ? a.wire : a.plain;
    return image.substr(0, 8);
}

inline int CountNote(const std::vector<Emulator::Apdu>& cmds, const std::string& note, const std::string& pid = "")
{
    int n = 0;
    for (const auto& c : cmds)
        n += c.note == note && (pid.empty() || c.pid == pid);
    return n;
}

}  // namespace qxtest
