// One token, two Unix users (nobody and daemon, switched with setpriv), each
// application in its own process against the emulated token: a user who
// reaches no reader leaves no System V object behind, one user's leftovers
// never keep the token from the next, and while one user's program holds the
// token another user's is refused with one line until it ends. A user without
// the reader who plants objects under the keys other users' programs used
// neither reads their data nor keeps them from the token.
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emu_harness.h"
#include "tests/support/other_users.h"
#include "tests/support/staged_build.h"
#include "tests/support/token_pins.h"

namespace {

const char kSetpriv[] = "/usr/bin/setpriv";

struct User {
    const char* name;
    const char* group;
    uid_t uid;
};
const User kNobody{"nobody", "nogroup", 65534};
const User kDaemon{"daemon", "daemon", 1};

// The programs the users run, staged as the binary loads, before any test
// mounts a /tmp of its own.
struct Programs {
    std::string client = harness::Staged("tests/common/p11/p11_emu_client");
    std::string module = harness::Staged("quarnix.so");
    std::string squatter = harness::Staged("tests/common/p11/p11_sysv_squatter");
};
const Programs& UserPrograms()
{
    static const Programs programs;
    return programs;
}
const Programs& kStagedAtLoad = UserPrograms();

// An application as `user`, driven one call a line; its standard error is
// appended to `errFile`. It runs from staged copies, which every user reaches
// wherever the build lies.
class UserClient {
public:
    // A null user runs the application as the test's own user; `settings`
    // (as env takes them: "-u NAME" to drop one first, then "NAME=value")
    // change its environment.
    UserClient(const harness::Emulator& emu, const User* user, const std::string& errFile,
               const std::string& settings = "")
        : app_({"/bin/sh", "-c", AsUser(user, settings) + " 2>>" + errFile, UserPrograms().client,
                UserPrograms().module},
               emu.StagedClientEnv())
    {
    }
    UserClient(const harness::Emulator& emu, const User& user, const std::string& errFile)
        : UserClient(emu, &user, errFile)
    {
    }
    // The command line of the program ($0, with "$@") run as `user`.
    static std::string AsUser(const User* user, const std::string& settings)
    {
        const std::string env = settings.empty() ? "" : "/usr/bin/env " + settings + " ";
        if (user == nullptr) return "exec " + env + "\"$0\" \"$@\"";
        return "exec " + env + kSetpriv + " --reuid=" + user->name + " --regid=" + user->group +
               " --clear-groups \"$0\" \"$@\"";
    }
    std::map<std::string, std::string> Ask(const std::string& command)
    {
        const std::string reply = app_.Ask(command, 30000);
        if (reply == "<timeout>") return {{"timeout", "1"}};
        return harness::WordValues(reply);
    }
    // The slots with a token, waiting up to `ms` for `expected`.
    std::string TokenSlots(const std::string& expected, int ms)
    {
        std::string slots;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
            slots = Ask("slots 1")["slots"];
            if (slots == expected || std::chrono::steady_clock::now() > end) return slots;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    int Finish() { return app_.Finish(); }

private:
    harness::LineClient app_;
};

// System V segments and semaphores of this IPC namespace whose owner is `uid`.
int ObjectsOwnedBy(uid_t uid)
{
    int count = 0;
    for (const char* table : {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        std::istringstream header(line);
        std::vector<std::string> columns;
        for (std::string word; header >> word;) columns.push_back(word);
        size_t uidColumn = 0;
        while (uidColumn < columns.size() && columns[uidColumn] != "uid") ++uidColumn;
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string word;
            for (size_t i = 0; i <= uidColumn && row >> word; ++i) {}
            if (word == std::to_string(uid)) ++count;
        }
    }
    return count;
}

// A System V object as the namespace's listing shows it to every user.
struct Listed {
    bool segment;
    long key;
    int id;
    long size;  // bytes, or semaphores
    uid_t owner;
};

std::vector<Listed> Listing()
{
    std::vector<Listed> all;
    for (bool segment : {true, false}) {
        std::ifstream in(segment ? "/proc/sysvipc/shm" : "/proc/sysvipc/sem");
        std::string line;
        std::getline(in, line);
        std::istringstream header(line);
        std::vector<std::string> columns;
        for (std::string word; header >> word;) columns.push_back(word);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::map<std::string, std::string> value;
            for (size_t i = 0; i < columns.size(); ++i) row >> value[columns[i]];
            all.push_back({segment, std::stol(value["key"]), std::stoi(value[segment ? "shmid" : "semid"]),
                           std::stol(value[segment ? "size" : "nsems"]), static_cast<uid_t>(std::stoul(value["uid"]))});
        }
    }
    return all;
}

std::vector<Listed> ListedFor(uid_t owner)
{
    std::vector<Listed> own;
    for (const Listed& object : Listing())
        if (object.owner == owner) own.push_back(object);
    return own;
}

std::string HexOf(const std::string& text)
{
    std::string hex;
    char byte[3];
    for (unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

int LinesContaining(const std::string& path, const std::string& text)
{
    std::istringstream in(harness::ReadFile(path));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
}

class TokenAcrossUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing: the users cannot be switched";
        const std::string why = harness::WhyCannotActAs({kNobody.uid, kDaemon.uid});
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(emu.Ok());
        // The users reach the socket's directory; the socket itself decides who
        // reaches the reader.
        ASSERT_EQ(chmod(emu.Dir().c_str(), 0711), 0);
    }
    // Only `user` may connect to the reader.
    void ReaderOnlyFor(const User& user)
    {
        ASSERT_EQ(chown(emu.Socket().c_str(), user.uid, 0), 0);
        ASSERT_EQ(chmod(emu.Socket().c_str(), 0600), 0);
    }
    void ReaderForAll() { ASSERT_EQ(chmod(emu.Socket().c_str(), 0666), 0); }

    harness::Emulator emu{{"--preset", "initialised"}};
    harness::TempDir work{"qx_users"};
};

TEST_F(TokenAcrossUsers, UserWithoutReaderLeavesNothingAndTheNextUserGetsTheToken)
{
    ReaderOnlyFor(kDaemon);
    {
        UserClient lister(emu, kNobody, work / "nobody.err");
        ASSERT_EQ(lister.Ask("init")["rv"], "0");
        EXPECT_EQ(lister.Ask("slots 0")["slots"], "1");
        EXPECT_EQ(lister.Ask("slots 1")["slots"], "");
        EXPECT_EQ(lister.Finish(), 0);
    }
    EXPECT_EQ(ObjectsOwnedBy(kNobody.uid), 0)
        << harness::ReadFile("/proc/sysvipc/shm") << harness::ReadFile("/proc/sysvipc/sem");

    UserClient app(emu, kDaemon, work / "daemon.err");
    ASSERT_EQ(app.Ask("init")["rv"], "0");
    EXPECT_EQ(app.TokenSlots("1", 3000), "1") << harness::ReadFile(work / "daemon.err");
    EXPECT_EQ(app.Ask("label 1 Daemon_label")["rv"], "0");
    EXPECT_EQ(app.Finish(), 0);

    // The objects daemon's ended processes left do not stand in nobody's way.
    ReaderOnlyFor(kNobody);
    UserClient next(emu, kNobody, work / "nobody.err");
    ASSERT_EQ(next.Ask("init")["rv"], "0");
    EXPECT_EQ(next.TokenSlots("1", 3000), "1") << harness::ReadFile(work / "nobody.err");
    EXPECT_EQ(next.Ask("tokeninfo 1")["label"], "Daemon_label");
    EXPECT_EQ(next.Finish(), 0);
}

TEST_F(TokenAcrossUsers, SecondUserIsRefusedWithOneLineUntilTheFirstUsersProgramsEnd)
{
    ReaderForAll();
    const std::string refusal = "in use by another user";
    auto first = std::make_unique<UserClient>(emu, kDaemon, work / "daemon.err");
    ASSERT_EQ(first->Ask("init")["rv"], "0");
    ASSERT_EQ(first->TokenSlots("1", 3000), "1");
    // A second program of the same user shares the token.
    UserClient firstAgain(emu, kDaemon, work / "daemon.err");
    ASSERT_EQ(firstAgain.Ask("init")["rv"], "0");
    EXPECT_EQ(firstAgain.TokenSlots("1", 3000), "1");

    UserClient second(emu, kNobody, work / "nobody.err");
    ASSERT_EQ(second.Ask("init")["rv"], "0");
    EXPECT_EQ(second.Ask("slots 1")["slots"], "");
    // Several polls of the bus later: still refused, still one line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(second.Ask("slots 1")["slots"], "");
    EXPECT_EQ(LinesContaining(work / "nobody.err", refusal), 1) << harness::ReadFile(work / "nobody.err");
    // The line names the holder, as the kernel's locks on the reader tell it.
    EXPECT_EQ(LinesContaining(work / "nobody.err", refusal + " (uid 1)"), 1);

    // The first user goes on writing meanwhile.
    EXPECT_EQ(first->Ask("label 1 Daemon_label")["rv"], "0");
    EXPECT_EQ(firstAgain.Ask("tokeninfo 1")["label"], "Daemon_label");
    EXPECT_EQ(LinesContaining(work / "daemon.err", refusal), 0) << harness::ReadFile(work / "daemon.err");

    // One of the first user's programs ended: still refused.
    EXPECT_EQ(first->Finish(), 0);
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(second.Ask("slots 1")["slots"], "");

    // All ended: the waiting program gets the token and writes.
    EXPECT_EQ(firstAgain.Finish(), 0);
    EXPECT_EQ(second.TokenSlots("1", 5000), "1") << harness::ReadFile(work / "nobody.err");
    EXPECT_EQ(second.Ask("tokeninfo 1")["label"], "Daemon_label");
    EXPECT_EQ(second.Ask("label 1 Nobody_label")["rv"], "0");

    // Now the first user's new program is the one refused ...
    UserClient late(emu, kDaemon, work / "daemon.err");
    ASSERT_EQ(late.Ask("init")["rv"], "0");
    EXPECT_EQ(late.Ask("slots 1")["slots"], "");
    EXPECT_EQ(LinesContaining(work / "daemon.err", refusal + " (uid 65534)"), 1)
        << harness::ReadFile(work / "daemon.err");
    // ... and once the second user is done, it reads what the second wrote,
    // not what its own user's ended programs had cached.
    EXPECT_EQ(second.Finish(), 0);
    EXPECT_EQ(late.TokenSlots("1", 5000), "1");
    EXPECT_EQ(late.Ask("tokeninfo 1")["label"], "Nobody_label");
    EXPECT_EQ(late.Finish(), 0);
}

// nobody, who cannot reach the reader, has watched the listing while daemon
// and root used the token, and plants an object under every key they used
// before their next programs start: of each kind and size, with the mode
// every user may use, its own uid wherever a holder's uid could be read and
// every semaphore at 1, staying attached; with a mode only it may use; as
// 1-byte segments. Each round plants over the keys the round before moved
// to. daemon still gets the token and reads its private object's true value,
// root still lists the token, and nobody finds the value nowhere it can look.
TEST_F(TokenAcrossUsers, ObjectsPlantedUnderOtherUsersKeysNeitherLeakNorBlock)
{
    struct Plant {
        const char* mode;
        bool oneByte;
    };
    const Plant plants[] = {{"666", false}, {"600", false}, {"666", true}};
    ReaderOnlyFor(kDaemon);
    const std::string secret = "daemon-only-7Qx2";
    {
        UserClient first(emu, kDaemon, work / "daemon.err");
        ASSERT_EQ(first.Ask("init")["rv"], "0");
        ASSERT_EQ(first.TokenSlots("1", 3000), "1") << harness::ReadFile(work / "daemon.err");
        const std::string h = first.Ask("open 1 rw")["h"];
        ASSERT_EQ(first.Ask("login " + h + " 1 " + harness::kUserPin)["rv"], "0");
        ASSERT_EQ(first.Ask("putdata " + h + " private " + secret)["rv"], "0");
        EXPECT_EQ(first.Finish(), 0);
    }
    // What a program of `user` (null: root) sees of the token; the objects
    // the user's programs have while it runs are added to `used`.
    auto useToken = [&](const User* user, std::vector<Listed>& used, harness::LineClient* watcher) {
        UserClient app(emu, user, work / (user ? "daemon.err" : "root.err"));
        ASSERT_EQ(app.Ask("init")["rv"], "0");
        ASSERT_EQ(app.TokenSlots("1", 5000), "1") << harness::ReadFile(work / (user ? "daemon.err" : "root.err"));
        const std::string h = app.Ask("open 1 ro")["h"];
        if (user != nullptr) {
            ASSERT_EQ(app.Ask("login " + h + " 1 " + harness::kUserPin)["rv"], "0");
            const auto read = app.Ask("getdata " + h + " private");
            EXPECT_EQ(read.at("rv"), "0");
            EXPECT_EQ(read.at("value"), secret);
        }
        for (const Listed& object : ListedFor(user ? user->uid : 0)) used.push_back(object);
        if (watcher != nullptr) {
            // While daemon's program runs, its cache holds the value.
            const auto found = harness::WordValues(watcher->Ask("scan " + HexOf(secret), 30000));
            EXPECT_EQ(found.count("found") ? found.at("found") : "-", "0");
        }
        EXPECT_EQ(app.Finish(), 0);
    };
    std::vector<Listed> used;
    useToken(&kDaemon, used, nullptr);
    useToken(nullptr, used, nullptr);
    for (const Plant& plant : plants) {
        SCOPED_TRACE(std::string("mode ") + plant.mode + (plant.oneByte ? ", 1-byte segments" : ""));
        ASSERT_FALSE(used.empty());
        // The keys come free (daemon's and root's objects are gone, as after
        // a restart); nobody takes every one of them first.
        for (const Listed& object : used) {
            if (object.segment)
                shmctl(object.id, IPC_RMID, nullptr);
            else
                semctl(object.id, 0, IPC_RMID);
        }
        harness::LineClient nobody({"/bin/sh", "-c", UserClient::AsUser(&kNobody, "") + " 2>>" + work / "nobody.err",
                                    UserPrograms().squatter});
        for (const Listed& object : used) {
            const long size = object.segment && plant.oneByte ? 1 : object.size;
            ASSERT_EQ(nobody.Ask(std::string("plant ") + (object.segment ? "shm " : "sem ") +
                                     std::to_string(object.key) + " " + plant.mode + " " + std::to_string(size),
                                 10000),
                      "rc=0");
        }
        std::vector<Listed> next;
        useToken(&kDaemon, next, &nobody);
        useToken(nullptr, next, nullptr);
        used = next;
    }
    // The plants were met, and passed over.
    EXPECT_GT(LinesContaining(work / "daemon.err", "another user's object holds a key"), 0);
    EXPECT_GT(LinesContaining(work / "root.err", "another user's object holds a key"), 0);
}

// One user's programs from a desktop session, from cron, under sudo and as a
// service (each with another environment) share the token: the key secret,
// and so the claim on the reader, depend on the user alone.
TEST_F(TokenAcrossUsers, ProgramsOfOneUserInDifferentEnvironmentsShareTheToken)
{
    ReaderForAll();
    harness::TempDir runtime{"qx_runtime"};
    ASSERT_EQ(chmod(runtime.Path().c_str(), 0700), 0);
    const std::string desktop =
        "XDG_RUNTIME_DIR=" + runtime.Path() + " HOME=" + runtime.Path() + " TMPDIR=" + runtime.Path();
    const std::string cron = "-u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u TMPDIR HOME=/nonexistent";
    const std::string sudo = "-u XDG_RUNTIME_DIR HOME=/root SUDO_USER=someone TMPDIR=/var/tmp";
    for (const User* user : {static_cast<const User*>(nullptr), &kDaemon}) {
        SCOPED_TRACE(user ? user->name : "root");
        const std::string err = work / (user ? "daemon.err" : "root.err");
        if (user != nullptr) {
            ASSERT_EQ(chown(runtime.Path().c_str(), user->uid, 0), 0);
        }
        UserClient session(emu, user, err, desktop);
        ASSERT_EQ(session.Ask("init")["rv"], "0");
        ASSERT_EQ(session.TokenSlots("1", 3000), "1") << harness::ReadFile(err);
        for (const std::string& other : {cron, sudo}) {
            UserClient job(emu, user, err, other);
            ASSERT_EQ(job.Ask("init")["rv"], "0");
            EXPECT_EQ(job.TokenSlots("1", 3000), "1") << harness::ReadFile(err);
            EXPECT_EQ(job.Ask(std::string("label 1 ") + (user ? "Daemon" : "Root") + "_job")["rv"], "0");
            EXPECT_EQ(session.Ask("tokeninfo 1")["label"], std::string(user ? "Daemon" : "Root") + "_job");
            EXPECT_EQ(job.Finish(), 0);
        }
        EXPECT_EQ(session.Finish(), 0);
        EXPECT_EQ(LinesContaining(err, "share no locks"), 0) << harness::ReadFile(err);
    }
}

// nobody, who cannot reach the reader, watches the listing without pause and
// takes each of daemon's keys the moment it comes free (a program's events at
// its end, anything a new run's clean-up removes). daemon's programs, run back
// to back, all get the token and log in.
TEST_F(TokenAcrossUsers, KeysTakenTheMomentTheyComeFreeNeverFailTheNextPrograms)
{
    ReaderOnlyFor(kDaemon);
    harness::LineClient hunter(
        {"/bin/sh", "-c", UserClient::AsUser(&kNobody, "") + " 2>>" + work / "nobody.err", UserPrograms().squatter});
    ASSERT_EQ(hunter.Ask("hunt " + std::to_string(kDaemon.uid), 10000), "rc=0");
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE("program " + std::to_string(run + 1));
        UserClient app(emu, kDaemon, work / "daemon.err");
        ASSERT_EQ(app.Ask("init")["rv"], "0");
        ASSERT_EQ(app.TokenSlots("1", 5000), "1") << harness::ReadFile(work / "daemon.err");
        const std::string h = app.Ask("open 1 ro")["h"];
        EXPECT_EQ(app.Ask("login " + h + " 1 " + harness::kUserPin)["rv"], "0");
        EXPECT_EQ(app.Ask("tokeninfo 1")["rv"], "0");
        EXPECT_EQ(app.Finish(), 0);
    }
    // The hunt did take keys: the programs met it and went on.
    EXPECT_NE(hunter.Ask("hunted", 10000), "hunted=0");
    const std::string err = work / "daemon.err";
    EXPECT_EQ(LinesContaining(err, "it is not made"), 0) << harness::ReadFile(err);
    // Where segments go with their last attachment, the anchor of daemon's
    // keys goes with each program: the hunt takes its keys, and once it holds
    // them all, the next program draws a new secret, which it may say.
    if (harness::ReadFile("/proc/sys/kernel/shm_rmid_forced") == "0\n") {
        EXPECT_EQ(LinesContaining(err, "every key"), 0) << harness::ReadFile(err);
    }
}

}  // namespace
