// The module against the emulated token, application and daemon in their own
// processes: slot ids and C_WaitForSlotEvent as readers come and go (ids are
// never withdrawn: insert A, B, remove A, insert C -> C takes A's slot), and
// the mechanism list for the card's empty, full and malformed GET DATA 85.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string BuildDir()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

pid_t Spawn(const std::vector<std::string>& args, int in, int out, int keep = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        // The child keeps no other pipe end (a kept write end of its own
        // input would never let it see the end of that input).
        for (int fd = 3; fd < 256; ++fd) {
            if (fd != keep)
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

class Emulator {
public:
    // initialised: the card carries an initialised token (label "Emu_token").
    explicit Emulator(const std::vector<std::string>& options, bool initialised = false)
    {
        char tmpl[] = "/tmp/qx_p11_emu_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::vector<std::string> extra;
        if (initialised) {
            const std::string state = dir_ + "/card";
            const int made = system((BuildDir() + "/tests/common/p11/p11_card_image " + state + " label=Emu_token").c_str());
            if (made != 0)
                return;
            extra = {"--state", state};
        }
        socket_ = dir_ + "/usb";
        int ready[2];
        if (pipe(ready) != 0)
            return;
        std::vector<std::string> args = {BuildDir() + "/emulator/daemon/zarq-emud", "--socket", socket_, "--ready-fd",
                                         std::to_string(ready[1]), "--preset", "application"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = Spawn(args, -1, -1, ready[1]);
        close(ready[1]);
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        setenv("ZARQ_EMU_SOCKET", socket_.c_str(), 1);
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
    // One control command through the control tool; its exit status.
    int Control(const std::string& command)
    {
        const std::string cmd = BuildDir() + "/emulator/ctl/zarq-emu " + command + " >/dev/null";
        return system(cmd.c_str());
    }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

class Client {
public:
    Client()
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        setenv("LD_LIBRARY_PATH", (BuildDir() + "/emulator/usbshim").c_str(), 1);
        pid_ = Spawn({BuildDir() + "/tests/common/p11/p11_emu_client", BuildDir() + "/quarnix.so"}, toChild[0],
                     fromChild[1]);
        unsetenv("LD_LIBRARY_PATH");
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }
    ~Client()
    {
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }
    // The answer's words; "timeout" when none came within 30 s.
    std::map<std::string, std::string> Ask(const std::string& command)
    {
        const std::string line = command + "\n";
        std::map<std::string, std::string> words;
        if (write(in_, line.data(), line.size()) != ssize_t(line.size()))
            return words;
        std::string reply;
        while (reply.empty() || reply.back() != '\n') {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) {
                words["timeout"] = "1";
                return words;
            }
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return words;
            reply.append(buf, size_t(n));
        }
        std::istringstream s(reply);
        for (std::string w; s >> w;) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos)
                words[w.substr(0, eq)] = w.substr(eq + 1);
        }
        return words;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

TEST(ModuleWithEmulator, SlotIdsFollowReadersAndWaitsReportEachChange)
{
    Emulator emu({});
    ASSERT_TRUE(emu.Ok());
    Client app;
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    // The token present at start is reported once to the first wait.
    auto e = app.Ask("wait noblock");
    EXPECT_EQ(e["rv"], "0");
    EXPECT_EQ(e["slot"], "1");
    EXPECT_EQ(app.Ask("wait noblock")["rv"], "8");  // CKR_NO_EVENT
    EXPECT_EQ(app.Ask("slots 1")["slots"], "1");

    struct Step {
        const char* control;
        const char* eventSlot;
        const char* present;
        const char* all;
    } steps[] = {
        {"add-reader", "2", "1,2", "1,2"},     // B
        {"-r 0 unplug", "1", "2", "1,2"},      // A leaves: slot 1 empty, id kept
        {"add-reader", "1", "1,2", "1,2"},     // C takes A's slot
        {"-r 0 plug", "3", "1,2,3", "1,2,3"},  // A again: no slot is empty
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.control);
        ASSERT_EQ(emu.Control(s.control), 0);
        e = app.Ask("wait block");
        EXPECT_EQ(e["rv"], "0");
        EXPECT_EQ(e["slot"], s.eventSlot);
        EXPECT_EQ(app.Ask("slots 1")["slots"], s.present);
        EXPECT_EQ(app.Ask("slots 0")["slots"], s.all);
    }
    EXPECT_EQ(app.Ask("slotinfo 3")["flags"], "7");
    ASSERT_EQ(emu.Control("-r 1 unplug"), 0);
    EXPECT_EQ(app.Ask("wait block")["slot"], "2");
    EXPECT_EQ(app.Ask("slotinfo 2")["flags"], "6");
    EXPECT_EQ(app.Ask("wait noblock")["rv"], "8");
}

std::string Entry(const std::map<std::string, std::string>& reply, const std::string& type)
{
    auto it = reply.find("list");
    if (it == reply.end())
        return "";
    std::istringstream s(it->second);
    for (std::string item; std::getline(s, item, ',');) {
        if (item.compare(0, type.size() + 1, type + ":") == 0)
            return item;
    }
    return "absent";
}

TEST(ModuleWithEmulator, MechanismListForEmptyFullAndMalformedCardLists)
{
    struct Case {
        const char* name;
        std::vector<std::string> profile;
        const char* count;
        std::map<std::string, std::string> entries;  // type -> "type:min:max:flags" or "absent"
    } cases[] = {
        {"empty",
         {"mechanisms=empty"},
         "46",
         {{"0", "0:512:2048:10000"}, {"42", "42:1024:2048:2800"}, {"1040", "absent"}, {"a", "absent"}}},
        {"full",
         {"mechanisms=card-heavy"},
         "53",
         {{"0", "0:1024:2048:10000"},
          {"a", "a:1024:2048:10000"},
          {"b", "b:1024:2048:67b00"},
          {"1040", "1040:192:256:1910000"},
          {"1044", "1044:192:256:2800"},
          {"1082", "1082:128:128:300"}}},
        {"count beyond the reply", {"mechanisms=card-heavy", "mech-count=200"}, "53", {{"1044", "1044:192:256:2800"}}},
        {"count below the records", {"mechanisms=card-heavy", "mech-count=3"}, "49",
         {{"b", "b:1024:2048:67b00"}, {"1040", "absent"}, {"220", "220:0:0:400"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        for (const auto& p : c.profile) {
            options.push_back("--profile");
            options.push_back(p);
        }
        Emulator emu(options);
        ASSERT_TRUE(emu.Ok());
        Client app;
        ASSERT_EQ(app.Ask("init")["rv"], "0");
        ASSERT_EQ(app.Ask("wait block")["slot"], "1");
        // A short list: CKR_BUFFER_TOO_SMALL with the count, nothing written.
        auto small = app.Ask("mechs 1 2");
        EXPECT_EQ(small["rv"], "150");
        EXPECT_EQ(small["count"], c.count);
        EXPECT_EQ(small["untouched"], "1");
        auto full = app.Ask("mechs 1 200");
        ASSERT_EQ(full["rv"], "0");
        EXPECT_EQ(full["count"], c.count);
        for (const auto& entry : c.entries)
            EXPECT_EQ(Entry(full, entry.first), entry.second) << entry.first;
        EXPECT_EQ(app.Ask("mechinfo 1 1045")["rv"], "70");  // CKR_MECHANISM_INVALID
    }
}

TEST(ModuleWithEmulator, TokenLabelAndTimeOutThroughTheAuxiliaryList)
{
    Emulator emu({}, true);
    ASSERT_TRUE(emu.Ok());
    Client app;
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    ASSERT_EQ(app.Ask("wait block")["slot"], "1");
    auto info = app.Ask("tokeninfo 1");
    ASSERT_EQ(info["rv"], "0");
    EXPECT_EQ(info["label"], "Emu_token");
    EXPECT_EQ(info["serial"], "5A51000000000001");

    EXPECT_EQ(app.Ask("label 1 Renamed_token")["rv"], "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "Renamed_token");
    // 40 characters: the first 32 count.
    EXPECT_EQ(app.Ask("label 1 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD")["rv"], "0");
    EXPECT_EQ(app.Ask("tokeninfo 1")["label"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");

    auto timeout = app.Ask("gettimeout 1");
    EXPECT_EQ(timeout["rv"], "0");
    EXPECT_EQ(timeout["ms"], "0");  // all 8 bytes written
    EXPECT_EQ(app.Ask("settimeout 1 3000")["rv"], "0");
    EXPECT_EQ(app.Ask("gettimeout 1")["ms"], "3000");
    // Nobody logged in: no timer.
    auto state = app.Ask("state 1");
    EXPECT_EQ(state["rv"], "0");
    EXPECT_EQ(state["value"], "2");
    EXPECT_EQ(state["len"], "8");
    EXPECT_EQ(app.Ask("settimeout 2 3000")["rv"], "3");  // CKR_SLOT_ID_INVALID

    // A second application (another process) sees what the first wrote.
    Client other;
    ASSERT_EQ(other.Ask("init")["rv"], "0");
    ASSERT_EQ(other.Ask("wait block")["slot"], "1");
    EXPECT_EQ(other.Ask("gettimeout 1")["ms"], "3000");
    EXPECT_EQ(other.Ask("tokeninfo 1")["label"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

}  // namespace
