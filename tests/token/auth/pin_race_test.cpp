// Log-ins that race across processes on one emulated token: one process logs
// in and out with the right PIN while another draws random bytes, logs in
// and reads the tries left. Every log-in succeeds and the card never counts a
// wrong try, so no challenge of one process falls between the other's
// challenge and VERIFY.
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

namespace {

constexpr int kRounds = 500;
const char kUserPin[] = "12345678";  // the initialised card's user PIN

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
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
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

std::map<std::string, std::string> Values(const std::string& text)
{
    std::map<std::string, std::string> v;
    std::stringstream s(text);
    for (std::string word; s >> word;) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            v[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return v;
}

// The daemon with the initialised card on a private socket.
class Daemon {
public:
    Daemon()
    {
        char tmpl[] = "/tmp/qx_pin_race_XXXXXX";
        dir = mkdtemp(tmpl);
        socket = dir + "/usb";
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            std::vector<std::string> args = {BuildDir() + "/emulator/daemon/zarq-emud", "--socket", socket,
                                             "--ready-fd", std::to_string(ready[1]), "--preset", "initialised"};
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

    std::string dir, socket;
    pid_t pid = -1;
    bool ok = false;
};

TEST(PinLoginAcrossProcesses, ChallengeAndVerifyStayTogetherWhileAnotherProcessUsesTheCard)
{
    Daemon emu;
    ASSERT_TRUE(emu.ok);
    const std::string client = BuildDir() + "/tests/token/auth/pin_race_client";
    const std::string go = emu.dir + "/go", loginOut = emu.dir + "/login", drawOut = emu.dir + "/draw";
    const std::string rounds = std::to_string(kRounds);
    const pid_t login = Spawn({client, "001", go, rounds, kUserPin, "login"}, loginOut, emu.socket);
    const pid_t draw = Spawn({client, "001", go, rounds, kUserPin, "draw"}, drawOut, emu.socket);
    // Both start their rounds together, once both found the token.
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = Slurp(loginOut).find("ready") != std::string::npos &&
                Slurp(drawOut).find("ready") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(go).put('1');
    ASSERT_EQ(Wait(login), 0) << Slurp(loginOut);
    ASSERT_EQ(Wait(draw), 0) << Slurp(drawOut);
    ASSERT_TRUE(ready);

    auto l = Values(Slurp(loginOut));
    auto d = Values(Slurp(drawOut));
    EXPECT_EQ(l["logins_failed"], "0") << Slurp(loginOut);
    EXPECT_EQ(d["logins_failed"], "0") << Slurp(drawOut);
    EXPECT_EQ(d["random_failed"], "0");
    ASSERT_EQ(d["max"], "6");
    EXPECT_EQ(d["fewest_tries"], d["max"]) << "a right PIN was counted as a wrong try";

    const std::string after = emu.dir + "/after";
    ASSERT_EQ(Wait(Spawn({client, "001", "tries"}, after, emu.socket)), 0);
    auto a = Values(Slurp(after));
    EXPECT_EQ(a["left"], "6");
    EXPECT_EQ(a["max"], "6");
}

}  // namespace
