// Re-authentication across processes: a client logged in to the emulated
// token (daemon with the initialised card image) keeps its log-in when a
// second process power-cycles the card (bringing the reader up anew) between
// two of its writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/card/personalised_card.h"

namespace {

std::string BuildDir()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& socket)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZARQ_EMU_SOCKET", socket.c_str(), 1);
        setenv("LD_LIBRARY_PATH", (BuildDir() + "/emulator/usbshim").c_str(), 1);
        if (!out.empty()) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            close(fd);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Daemon {
public:
    Daemon()
    {
        char tmpl[] = "/tmp/qx_auth_emu_XXXXXX";
        dir = mkdtemp(tmpl);
        socket = dir + "/usb";
        zemu::CardProfile profile;
        profile.enforcement = zemu::Enforcement::Strict;
        const zemu::Bytes state = zemu::PersonalisedCardState(profile);
        std::ofstream(dir + "/state", std::ios::binary).write(reinterpret_cast<const char*>(state.data()),
                                                               std::streamsize(state.size()));
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::vector<std::string> args = {BuildDir() + "/emulator/daemon/zarq-emud", "--socket", socket,
                                             "--ready-fd", std::to_string(ready[1]), "--state", dir + "/state"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        char c = 0;
        ok = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Daemon()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // The tool's output; *code its exit status.
    std::string Control(const std::string& args, int* code = nullptr)
    {
        const std::string out = dir + "/ctl";
        std::vector<std::string> argv = {BuildDir() + "/emulator/ctl/zarq-emu"};
        std::stringstream s(args);
        for (std::string w; s >> w;)
            argv.push_back(w);
        const int rc = Wait(Spawn(argv, out, socket));
        if (code != nullptr)
            *code = rc;
        return Slurp(out);
    }

    std::string dir, socket;
    pid_t pid = -1;
    bool ok = false;
};

std::map<std::string, std::string> Values(const std::string& text)
{
    std::map<std::string, std::string> v;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

TEST(ReAuthenticationOnEmulator, SecondProcessPowerCyclesTheCardBetweenTwoWrites)
{
    Daemon emu;
    ASSERT_TRUE(emu.ok);
    const std::string out = emu.dir + "/client", go = emu.dir + "/go";
    const pid_t client =
        Spawn({BuildDir() + "/tests/token/auth/auth_emu_client", "001", go, "12345678"}, out, emu.socket);
    bool ready = false;
    for (int i = 0; i < 1500 && !ready; ++i) {
        ready = Slurp(out).find("ready") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << Slurp(out);
    emu.Control("transcript-clear");
    // The second process brings the reader up again, which powers the card anew.
    const int second = Wait(Spawn({BuildDir() + "/tests/token/auth/auth_emu_client", "001", "idle"}, "", emu.socket));
    std::ofstream(go).put('1');
    EXPECT_EQ(second, 0);
    ASSERT_EQ(Wait(client), 0) << Slurp(out);

    auto v = Values(Slurp(out));
    EXPECT_EQ(v["login"], "0");
    EXPECT_EQ(v["write1"], "0");
    EXPECT_EQ(v["write2"], "0");
    EXPECT_EQ(v["loggedin"], "1");
    EXPECT_EQ(v["same"], "1");
    // After the power cycle: the UPDATE refused once with 69 82, one VERIFY, the UPDATE again.
    int verifies = 0, updates = 0, refused = 0;
    std::stringstream t(emu.Control("transcript"));
    for (std::string line; std::getline(t, line);) {
        if (line.rfind("card ", 0) != 0)
            continue;
        const bool update = line.find("note=UPDATE BINARY") != std::string::npos;
        verifies += line.find("note=VERIFY") != std::string::npos && line.find("note=VERIFY ") == std::string::npos;
        updates += update;
        refused += update && line.find("sw=6982") != std::string::npos;
    }
    EXPECT_EQ(verifies, 1);
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(refused, 1);
}

}  // namespace
