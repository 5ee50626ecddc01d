// The token against the emulated token, client and daemon in their own
// processes: the connection on every channel profile, refused keys and OEM
// identifiers, the buffer size, the file commands and their chunking on the
// card's transcript, and a second process power-cycling the card mid-session.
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

#include <gtest/gtest.h>

#include "platform/oem_config.h"

namespace {

std::string BuildDir()
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

std::string Hex(const uint8_t* p, size_t n)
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
std::string ModuleSecrets()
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

std::string Header(const Emulator::Apdu& a)
{
    const std::string& image = a.plain.empty() ? a.wire : a.plain;
    return image.substr(0, 8);
}

int CountNote(const std::vector<Emulator::Apdu>& cmds, const std::string& note, const std::string& pid = "")
{
    int n = 0;
    for (const auto& c : cmds)
        n += c.note == note && (pid.empty() || c.pid == pid);
    return n;
}

struct ProfileRow {
    const char* sm;
    const char* smFlag;
    const char* kind;  // only meaningful with secure messaging
    const char* fips;
};

TEST(TokenOnEmulator, ConnectionAndFileCommandsOnEveryProfile)
{
    const ProfileRow rows[] = {
        {"none", "0", nullptr, "0"}, {"3des", "1", "2", "0"}, {"aes", "1", "1", "0"}, {"aes-fips", "1", "1", "1"}};
    for (const ProfileRow& r : rows) {
        SCOPED_TRACE(r.sm);
        Emulator emu(std::string("bus=1,sm=") + r.sm + "," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        auto v = emu.Client({"connect", "001"});
        EXPECT_EQ("0", v["exit"]);
        EXPECT_EQ("0", v["connect"]);
        EXPECT_EQ(r.smFlag, v["sm"]);
        if (r.kind != nullptr)
            EXPECT_EQ(r.kind, v["kind"]);
        EXPECT_EQ(r.fips, v["fips"]);
        EXPECT_EQ("1024", v["buf"]);
        const auto opening = emu.Commands();
        ASSERT_FALSE(opening.empty());
        EXPECT_EQ("0084000000", opening[0].wire) << "the probe";
        EXPECT_EQ(r.smFlag[0] == '1' ? "6985" : "9000", opening[0].sw);
        EXPECT_EQ(r.smFlag[0] == '1' ? 1 : 0, CountNote(opening, "INITIALIZE UPDATE"));
        EXPECT_EQ(r.smFlag[0] == '1' ? 1 : 0, CountNote(opening, "EXTERNAL AUTHENTICATE"));
        for (size_t i = 1; i < opening.size(); ++i)
            EXPECT_EQ("9000", opening[i].sw) << opening[i].wire << " " << opening[i].note;

        auto f = emu.Client({"files", "001"});
        EXPECT_EQ("0", f["exit"]);
        for (const char* key : {"select-adf", "create", "write", "read", "size", "create2", "recreate", "list",
                                "delete", "delete-missing", "delete-slot"})
            EXPECT_EQ("0", f[key]) << key;
        EXPECT_EQ("1", f["same"]);
        EXPECT_EQ("2000", f["filesize"]);
        EXPECT_EQ("7002 7001 ", f["fids"]);
    }
}

TEST(TokenOnEmulator, WrongStaticKeysFailEveryCommand)
{
    Emulator emu("bus=1,sm=aes,oem=" + Hex(qx::DefaultOemConfig().oemId, 4) +
                 ",enc-key=00112233445566778899AABBCCDDEEFF,mac-key=00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(emu.Ok());
    EXPECT_EQ("5", emu.Client({"connect", "001"})["connect"]);
    auto v = emu.Client({"command", "001"});
    EXPECT_EQ("30", v["command"]);
    EXPECT_EQ("30", v["again"]);
    EXPECT_EQ(0, CountNote(emu.Commands(), "EXTERNAL AUTHENTICATE")) << "the card's cryptogram is refused first";
}

TEST(TokenOnEmulator, ForeignOemIdentifierFailsEveryCommandButInitialisation)
{
    const qx::OemConfig& c = qx::DefaultOemConfig();
    for (const char* sm : {"none", "aes"}) {
        SCOPED_TRACE(sm);
        Emulator emu(std::string("bus=1,sm=") + sm + ",oem=00000000,enc-key=" + Hex(c.INIT_KEYenc, 16) +
                     ",mac-key=" + Hex(c.INIT_KEYmac, 16));
        ASSERT_TRUE(emu.Ok());
        EXPECT_EQ("5", emu.Client({"connect", "001"})["connect"]);
        auto v = emu.Client({"command", "001"});
        EXPECT_EQ("30", v["command"]);
        EXPECT_EQ("30", v["again"]);
        EXPECT_EQ("0", emu.Client({"pki", "001"})["command"]);
    }
}

// READ or UPDATE BINARY of the plain card, as (offset, length) from the wire.
std::vector<std::pair<unsigned, unsigned>> Moves(const std::vector<Emulator::Apdu>& cmds, const std::string& ins)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const auto& c : cmds) {
        if (c.wire.size() < 10 || c.wire.substr(2, 2) != ins)
            continue;
        const unsigned offset = std::stoul(c.wire.substr(4, 4), nullptr, 16);
        unsigned n = std::stoul(c.wire.substr(8, 2), nullptr, 16);
        if (n == 0)
            n = std::stoul(c.wire.substr(10, 4), nullptr, 16);
        out.push_back({offset, n});
    }
    return out;
}

TEST(TokenOnEmulator, ChunkingFollowsTheBufferSizeAndTheReader)
{
    using MoveList = std::vector<std::pair<unsigned, unsigned>>;
    struct Row {
        const char* what;
        std::string reader;
        bool listOther;
        const char* buf;
        MoveList expected;
    } rows[] = {
        {"1 KB buffer", "bus=1,pid=0x5101,buffer-kb=1", false, "1024", {{100, 824}, {924, 824}, {1748, 252}}},
        {"4 KB buffer", "bus=1,pid=0x5104,buffer-kb=4", false, "4096", {{100, 1900}}},
        {"other reader", "bus=1,pid=0x6000,buffer-kb=4", true, "4096",
         {{100, 239}, {339, 239}, {578, 239}, {817, 239}, {1056, 239}, {1295, 239}, {1534, 239}, {1773, 227}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Emulator emu(r.reader + ",sm=none," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        std::map<std::string, std::string> env;
        if (r.listOther) {
            const std::string list = emu.Dir() + "/readers.plist";
            std::ofstream(list) << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>ifdVendorID</key><array><string>0x3a7d</string></array>"
                                   "<key>ifdProductID</key><array><string>0x6000</string></array>"
                                   "<key>ifdFriendlyName</key><array><string>other</string></array>"
                                   "</dict></plist>\n";
            env["QX_READER_LIST"] = list;
        }
        EXPECT_EQ(r.buf, emu.Client({"connect", "001"}, env)["buf"]);
        emu.ClearTranscript();
        auto f = emu.Client({"files", "001"}, env);
        EXPECT_EQ("0", f["read"]);
        EXPECT_EQ("1", f["same"]);
        const auto cmds = emu.Commands();
        EXPECT_EQ(r.expected, Moves(cmds, "D6"));
        EXPECT_EQ(r.expected, Moves(cmds, "B0"));
    }
}

TEST(TokenOnEmulator, FileCommandTranscript)
{
    Emulator emu("bus=1,sm=none," + ModuleSecrets());
    ASSERT_TRUE(emu.Ok());
    emu.Client({"connect", "001"});
    emu.ClearTranscript();
    emu.Client({"files", "001"});
    std::vector<std::string> seen;
    for (const auto& c : emu.Commands())
        seen.push_back(c.wire.substr(0, 4) + "/" + c.sw);
    // Re-creating 7001: refused as existing, deleted, created again.
    const std::vector<std::string> recreate = {"00E0/6985", "00E4/9000", "00E0/9000"};
    EXPECT_NE(std::search(seen.begin(), seen.end(), recreate.begin(), recreate.end()), seen.end());
    // Listing in the plain class; the missing file's delete answers 6A82 (success); the key slot sends nothing.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "8034/9000"), seen.end());
    EXPECT_EQ("00E4/6A82", seen.back());

    emu.ClearTranscript();
    EXPECT_EQ("0", emu.Client({"random", "001", "40"})["random"]);
    std::vector<std::string> challenges;
    for (const auto& c : emu.Commands())
        if (c.wire.substr(0, 4) == "0084")
            challenges.push_back(c.wire);
    EXPECT_EQ((std::vector<std::string>{"0084000000", "0084000010", "0084000010", "0084000008"}), challenges)
        << "the connection's probe, then 16, 16 and 8 bytes";
}

// Status words injected by the card under secure messaging: the exchange's
// repairs against the card's own channel. A lost application is reported on
// the SELECT of the file (the third SELECT of the run, after the connection's
// and the client's own selection of the application).
TEST(TokenOnEmulator, RepairsOfInjectedStatusWords)
{
    struct Row {
        std::vector<std::string> injections;  // INS SW N TIMES: answer SW from the Nth matching command on
        const char* read;
        int openings;  // channel openings of the whole run
        int reads;
    } rows[] = {
        {{"176 6988 1 1"}, "0", 2, 2},
        {{"176 6988 1 3"}, "0", 4, 4},
        {{"176 6988 1 4"}, "30", 4, 4},
        {{"164 6985 3 1"}, "0", 2, 1},
        // The resent SELECT is the fifth: the second 69 85 is returned.
        {{"164 6985 3 1", "164 6985 5 1"}, "80100026", 2, 0},
        // The re-selection itself refused: the command cannot go on.
        {{"164 6985 3 2"}, "7", 2, 0},
        {{"176 9403 1 1"}, "30", 2, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.injections.front() + (r.injections.size() > 1 ? " + " + r.injections.back() : ""));
        Emulator emu("bus=1,sm=aes," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        for (const std::string& injection : r.injections)
            emu.Control("card-fault inject " + injection);
        auto v = emu.Client({"read", "001"});
        EXPECT_EQ("0", v["create"]);
        EXPECT_EQ(r.read, v["read"]);
        const auto cmds = emu.Commands();
        EXPECT_EQ(r.openings, CountNote(cmds, "INITIALIZE UPDATE"));
        int reads = 0;
        for (const auto& c : cmds)
            reads += Header(c).substr(2, 2) == "B0";
        EXPECT_EQ(r.reads, reads);
    }
}

// The second process either only brings the reader up (the card is reset:
// no channel, master file selected) or also opens its own channel.
TEST(TokenOnEmulator, SecondProcessPowerCyclingTheCardMidSession)
{
    for (const char* secondMode : {"idle", "command"}) {
        SCOPED_TRACE(secondMode);
        Emulator emu("bus=1,sm=aes," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        const std::string out = emu.Dir() + "/first", go = emu.Dir() + "/go";
        const pid_t first = emu.Start({"session", "001", go}, out);
        bool ready = false;
        for (int i = 0; i < 1000 && !ready; ++i) {
            ready = Emulator::Values(out).count("ready") != 0;
            if (!ready)
                usleep(10000);
        }
        ASSERT_TRUE(ready);
        EXPECT_EQ("0", emu.Client({secondMode, "001"})["exit"]);
        std::ofstream(go) << "go\n";
        EXPECT_EQ(0, Emulator::Wait(first));
        auto v = Emulator::Values(out);
        EXPECT_EQ("0", v["before"]);
        EXPECT_EQ("0", v["after"]);
        EXPECT_EQ("0", v["after2"]);

        // The first process met the other channel or the reset card and opened a new channel.
        const auto cmds = emu.Commands();
        const std::string firstPid = std::to_string(first);
        EXPECT_GE(CountNote(cmds, "INITIALIZE UPDATE", firstPid), 2);
        if (std::string(secondMode) == "idle") {
            // The reset card also lost the application: it is selected again.
            size_t lost = cmds.size();
            for (size_t i = 0; i < cmds.size() && lost == cmds.size(); ++i)
                if (cmds[i].pid == firstPid && cmds[i].sw == "6988")
                    lost = i;
            ASSERT_LT(lost, cmds.size()) << "the reset card has no channel";
            bool reselected = false;
            for (size_t i = lost; i < cmds.size(); ++i)
                reselected |= cmds[i].pid == firstPid && cmds[i].plain == "00A400005D17" && cmds[i].sw == "9000";
            EXPECT_TRUE(reselected);
        }
    }
}

}  // namespace
