// The process notification broadcast between real processes: exactly-once
// delivery, never to the sender, concurrent senders, pruning of killed
// receivers, the bounded wait on a stopped one, limits and leftovers.
// Each test has a configuration identifier (and so a notifier) of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "helper_process.h"
#include "platform/key_table.h"
#include "platform/named_event.h"
#include "platform/process_mutex.h"
#include "platform/user_key.h"
#include "tests/support/pid_namespace.h"

using namespace qx;

namespace {

constexpr int kAckBoundMs = 1000;

struct Group {
    std::string id = UniqueName("NT");
    int boundMs = kAckBoundMs;
    std::vector<std::string> Env() const
    {
        return {"QX_CONFIG_ID=" + id, "QX_NOTIFY_ACK_TIMEOUT_MS=" + std::to_string(boundMs)};
    }
    std::unique_ptr<HelperProcess> Start(bool init = true, const std::vector<std::string>& launcher = {})
    {
        std::unique_ptr<HelperProcess> p(new HelperProcess(Env(), -1, launcher));
        if (init) {
            EXPECT_EQ(p->Call("notify_init"), "init 0");
        }
        return p;
    }
    std::string EventName(pid_t pid, const char* suffix) const
    {
        char number[16];
        std::snprintf(number, sizeof(number), "_%08d", pid);
        return "QX_TULVAN_PROCESS_NOTIFY_" + id + number + suffix;
    }
};

std::string Table(std::initializer_list<pid_t> pids)
{
    std::string out = "table";
    for (pid_t pid : pids) out += " " + std::to_string(pid);
    return out;
}

// "sent <rc> <ms>" -> rc
int SendResult(const std::string& answer)
{
    std::istringstream in(answer);
    std::string word;
    int rc = -1;
    in >> word >> rc;
    return word == "sent" ? rc : -1;
}

// "sent <rc> <ms>" -> ms
long long SendMs(const std::string& answer) { return std::atoll(answer.substr(answer.rfind(' ') + 1).c_str()); }

bool SemExists(const std::string& name) { return semget(UserObjectKey(name), 1, 0) != -1; }

}  // namespace

TEST(ProcessNotify, BroadcastReachesEveryOtherProcessExactlyOnceNeverTheSender)
{
    Group g;
    // A mutex recorded before the generation starts stays for the next
    // programs: a key freed there could be taken by another user first.
    std::string stale = UniqueName("stale"), live = UniqueName("live");
    {
        auto recorder = g.Start(false);
        EXPECT_EQ(recorder->Call("create_mutex " + stale), "created 0");
    }
    EXPECT_TRUE(MutexExists(UserObjectKey(stale)));
    auto p1 = g.Start();
    EXPECT_TRUE(MutexExists(UserObjectKey(stale)));  // the first process of the generation kept it
    {
        auto recorder = g.Start(false);
        EXPECT_EQ(recorder->Call("create_mutex " + live), "created 0");
    }
    auto p2 = g.Start();
    auto p3 = g.Start();
    EXPECT_TRUE(MutexExists(UserObjectKey(live)));  // later processes do not clean up
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid(), p2->Pid(), p3->Pid()}));

    EXPECT_EQ(SendResult(p1->Call("notify_send 005:002 3 0")), 0);
    EXPECT_EQ(SendResult(p2->Call("notify_send from-p2 6 1")), 0);
    EXPECT_EQ(SendResult(p3->Call("notify_send from-p3 7 2")), 0);
    // A receiver handles messages in order: once the last one arrived, any
    // duplicate or own message would have arrived before it.
    EXPECT_EQ(p1->WaitReceived(2), (std::vector<std::string>{"from-p2 6 1", "from-p3 7 2"}));
    EXPECT_EQ(p2->WaitReceived(2), (std::vector<std::string>{"005:002 3 0", "from-p3 7 2"}));
    EXPECT_EQ(p3->WaitReceived(2), (std::vector<std::string>{"005:002 3 0", "from-p2 6 1"}));
}

TEST(ProcessNotify, SoleProcessSendsAtOnce)
{
    Group g;
    auto p1 = g.Start();
    EXPECT_EQ(SendResult(p1->Call("notify_send alone 1 2")), 0);
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid()}));
}

TEST(ProcessNotify, ConcurrentSendersDeliverEveryMessageExactlyOnce)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start(), p3 = g.Start();
    const int kEach = 200;
    p1->SendLine("notify_burst a " + std::to_string(kEach));
    p2->SendLine("notify_burst b " + std::to_string(kEach));
    EXPECT_EQ(p1->ReadAnswer(60000), "burst 0");
    EXPECT_EQ(p2->ReadAnswer(60000), "burst 0");
    auto expect = [&](const std::vector<std::string>& got, std::set<std::string> prefixes) {
        std::multiset<std::string> seen(got.begin(), got.end());
        std::set<std::string> wanted;
        for (const std::string& prefix : prefixes) {
            for (int i = 0; i < kEach; ++i) wanted.insert(prefix + "-" + std::to_string(i) + " 3 " + std::to_string(i));
        }
        EXPECT_EQ(seen.size(), wanted.size());
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), wanted);
    };
    expect(p3->WaitReceived(2 * kEach), {"a", "b"});
    expect(p1->WaitReceived(kEach), {"b"});
    expect(p2->WaitReceived(kEach), {"a"});
    // Nothing more is on its way: a last message arrives right after.
    EXPECT_EQ(SendResult(p3->Call("notify_send end 0 0")), 0);
    EXPECT_EQ(p1->WaitReceived(kEach + 1).back(), "end 0 0");
    EXPECT_EQ(p1->Received().size(), static_cast<size_t>(kEach + 1));
}

TEST(ProcessNotify, KilledReceiverIsPrunedAndNeverHangsASender)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start(), p3 = g.Start();
    p3->Kill(SIGKILL);
    p3->Reap();
    EXPECT_EQ(SendResult(p1->Call("notify_send after-kill 4 0")), 0);
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid(), p2->Pid()}));
    EXPECT_EQ(p2->WaitReceived(1), (std::vector<std::string>{"after-kill 4 0"}));
}

// A stopped receiver (SIGSTOP, Ctrl-Z, a debugger) costs the senders one
// bound in all, not one per message; once it continues it reads the latest
// message and hears of each kind it missed, once, in the kinds' order. The
// kinds say nothing to a program that registers later.
TEST(ProcessNotify, AStoppedReceiverCostsOneBoundInAllAndHearsOfEachKindItMissed)
{
    Group g;
    g.boundMs = 5000;
    auto p1 = g.Start(), p2 = g.Start(), p3 = g.Start();
    p2->Kill(SIGSTOP);
    std::vector<std::string> sent = {"pin 6 0"};
    for (int i = 0; i < 10; ++i) sent.push_back("object-" + std::to_string(i) + " 3 " + std::to_string(i));
    sent.push_back("last 1 0");
    std::string answer = p1->Call("notify_send " + sent[0]);
    EXPECT_EQ(SendResult(answer), 5);  // gave up on p2 for this message
    EXPECT_GE(SendMs(answer), g.boundMs - 50);
    long long later = 0;
    for (size_t i = 1; i < sent.size(); ++i) {
        answer = p1->Call("notify_send " + sent[i]);
        EXPECT_EQ(SendResult(answer), 5) << sent[i];  // p2 passed over
        later += SendMs(answer);
    }
    // Eleven waits would take 55 s; none is a few milliseconds each.
    EXPECT_LT(later, g.boundMs);
    EXPECT_EQ(p3->WaitReceived(sent.size()), sent);
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid(), p2->Pid(), p3->Pid()}));  // entry kept
    p2->Kill(SIGCONT);
    EXPECT_EQ(p2->WaitReceived(3), (std::vector<std::string>{"missed 3", "missed 6", "last 1 0"}));

    // Whether p2 has taken its last wake-up yet decides whether it is waited
    // for: either way it hears.
    auto late = g.Start();
    p3->Call("notify_send hello 2 0");
    EXPECT_EQ(late->WaitReceived(1), (std::vector<std::string>{"hello 2 0"}));
    EXPECT_EQ(p2->WaitReceived(4).back(), "hello 2 0");
    EXPECT_EQ(p2->Received().size(), 4u);
    EXPECT_EQ(p1->WaitReceived(1), (std::vector<std::string>{"hello 2 0"}));
}

// An acknowledgement that comes after its sender gave up must not release the
// next send before the receiver has copied the next message.
TEST(ProcessNotify, LateAcknowledgementCannotReleaseTheNextSend)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start();
    p2->Kill(SIGSTOP);
    EXPECT_EQ(SendResult(p1->Call("notify_send first 1 0")), 5);
    p2->Kill(SIGCONT);
    EXPECT_EQ(p2->WaitReceived(1), (std::vector<std::string>{"first 1 0"}));  // acknowledged late
    p2->Kill(SIGSTOP);
    EXPECT_EQ(SendResult(p1->Call("notify_send second 2 0")), 5);
    p2->Kill(SIGCONT);
    EXPECT_EQ(p2->WaitReceived(2), (std::vector<std::string>{"first 1 0", "second 2 0"}));
}

TEST(ProcessNotify, InterruptedReceiverNeitherLosesNorRepeats)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start();
    for (int i = 0; i < 20; ++i) {
        p2->Kill(SIGUSR1);
        usleep(2000);
    }
    EXPECT_EQ(SendResult(p1->Call("notify_send one 1 0")), 0);
    for (int i = 0; i < 20; ++i) {
        p2->Kill(SIGUSR1);
        usleep(2000);
    }
    EXPECT_EQ(SendResult(p1->Call("notify_send two 2 0")), 0);
    EXPECT_EQ(p2->WaitReceived(2), (std::vector<std::string>{"one 1 0", "two 2 0"}));
}

TEST(ProcessNotify, ReceiverEndsWhenItsEventIsRemovedAndIsDropped)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start();
    std::string tasks = "/proc/" + std::to_string(p2->Pid()) + "/task";
    auto threads = [&tasks] {
        int n = 0;
        if (DIR* dir = opendir(tasks.c_str())) {
            while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    };
    // Main and receiver, and a sanitizer's own thread where one runs.
    const int before = threads();
    EXPECT_GE(before, 2);
    ASSERT_EQ(QX_Event_ReMove(g.EventName(p2->Pid(), "_recv")), QX_IPC_OK);
    for (int i = 0; i < 500 && threads() != before - 1; ++i) usleep(2000);
    EXPECT_EQ(threads(), before - 1);  // the receiver ended instead of spinning
    EXPECT_EQ(SendResult(p1->Call("notify_send gone 0 0")), 0);
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid()}));
}

TEST(ProcessNotify, TextLimitAndUntouchedSegment)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start();
    EXPECT_EQ(SendResult(p1->Call("notify_send #2035 1 2")), 0);
    EXPECT_EQ(p2->WaitReceived(1), (std::vector<std::string>{std::string(2035, 'x') + " 1 2"}));
    EXPECT_EQ(p1->Call("notify_area"), "area " + std::to_string(2035 + 9));
    EXPECT_EQ(SendResult(p1->Call("notify_send #2036 1 2")), 3);
    EXPECT_EQ(p1->Call("notify_area"), "area " + std::to_string(2035 + 9));
    EXPECT_EQ(SendResult(p1->Call("notify_send short 1 2")), 0);
    EXPECT_EQ(p2->WaitReceived(2).back(), "short 1 2");
}

// Programs killed one after another (a crash, the OOM killer, kill -9)
// beside one that runs on give back their registrations and events: however
// many were killed, a new program registers, hears the others and is heard.
TEST(ProcessNotify, ProgramsKilledBesideALongLivedOneLeaveNothingBehind)
{
    Group g;
    auto longLived = g.Start();
    std::vector<pid_t> killed;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<HelperProcess>> batch;
        for (int i = 0; i < 10; ++i) batch.push_back(g.Start());
        for (auto& program : batch) {
            program->Kill(SIGKILL);
            program->Reap();
            killed.push_back(program->Pid());
        }
    }
    auto late = g.Start();
    EXPECT_EQ(SendResult(longLived->Call("notify_send pin-changed 6 1")), 0);
    EXPECT_EQ(late->WaitReceived(1), (std::vector<std::string>{"pin-changed 6 1"}));
    EXPECT_EQ(SendResult(late->Call("notify_send back 6 2")), 0);
    EXPECT_EQ(longLived->WaitReceived(1), (std::vector<std::string>{"back 6 2"}));
    EXPECT_EQ(late->Call("notify_table"), Table({longLived->Pid(), late->Pid()}));
    for (pid_t pid : killed) {
        for (const char* suffix : {"_recv", "_send", "_cancel"})
            EXPECT_FALSE(SemExists(g.EventName(pid, suffix))) << pid;
    }
}

// A registration whose process ended while another process took its pid is
// told from a live one: it is dropped with its events, and the process that
// has the pid now is left alone.
TEST(ProcessNotify, ARegistrationWhosePidWasTakenByAnotherProcessIsDropped)
{
    Group g;
    auto first = g.Start();
    auto stranger = g.Start(false);  // runs, never registered
    // What an ended registration under the stranger's pid leaves: its events,
    // the mark its end lowered, its entry.
    for (const char* suffix : {"_recv", "_send"}) ASSERT_NE(QX_Event_Create(g.EventName(stranger->Pid(), suffix)), -1);
    ASSERT_NE(QX_Event_CreateMarked(g.EventName(stranger->Pid(), "_cancel")), -1);
    ASSERT_EQ(first->Call("notify_add " + std::to_string(stranger->Pid())), "added");
    auto late = g.Start();
    EXPECT_EQ(late->Call("notify_table"), Table({first->Pid(), late->Pid()}));
    for (const char* suffix : {"_recv", "_send", "_cancel"})
        EXPECT_FALSE(SemExists(g.EventName(stranger->Pid(), suffix)));
    EXPECT_EQ(stranger->Call("notify_init"), "init 0");
    EXPECT_EQ(SendResult(late->Call("notify_send hello 1 1")), 0);
    EXPECT_EQ(stranger->WaitReceived(1), (std::vector<std::string>{"hello 1 1"}));
}

// Programs in a pid namespace of their own that share the IPC namespace (a
// sandbox): kill cannot see across, the registrations' marks can. Each side
// hears the other and keeps its registration, also through the pruning of a
// program started later; a program inside whose pid a live one inside
// another namespace registered under leaves that one's registration alone,
// and still sends.
TEST(ProcessNotify, ProgramsInAnotherPidNamespaceHearAndAreHeard)
{
    std::string why;
    const std::vector<std::string> launcher = harness::PidNamespaceLauncher(&why);
    if (launcher.empty()) GTEST_SKIP() << why;
    Group g;
    auto outside = g.Start();
    auto inside = g.Start(true, launcher);
    ASSERT_NE(inside->OwnPid(), inside->Pid());
    EXPECT_EQ(SendResult(inside->Call("notify_send inside 6 1")), 0);
    EXPECT_EQ(outside->WaitReceived(1), (std::vector<std::string>{"inside 6 1"}));
    EXPECT_EQ(SendResult(outside->Call("notify_send outside 6 2")), 0);
    EXPECT_EQ(inside->WaitReceived(1), (std::vector<std::string>{"outside 6 2"}));
    auto later = g.Start();
    EXPECT_EQ(inside->Call("notify_table"), Table({outside->Pid(), inside->OwnPid(), later->Pid()}));

    // Pid 1 again, in a namespace of its own.
    auto twin = g.Start(false, launcher);
    ASSERT_EQ(twin->OwnPid(), inside->OwnPid());
    EXPECT_EQ(twin->Call("notify_init"), "init 5");
    EXPECT_EQ(SendResult(twin->Call("notify_send twin 7 3")), 0);
    EXPECT_EQ(inside->WaitReceived(2).back(), "twin 7 3");
    EXPECT_EQ(outside->WaitReceived(2).back(), "twin 7 3");
    EXPECT_EQ(later->WaitReceived(1), (std::vector<std::string>{"twin 7 3"}));
    EXPECT_EQ(SendResult(later->Call("notify_send back 6 4")), 0);
    EXPECT_EQ(inside->WaitReceived(3).back(), "back 6 4");
    EXPECT_TRUE(twin->Received().empty());
    EXPECT_EQ(outside->Call("notify_table"), Table({outside->Pid(), inside->OwnPid(), later->Pid()}));
}

// The same twin where nobody else registered: the lone entry under its pid is
// the live program's, not an ended one's of its own to clean up and take over.
TEST(ProcessNotify, ATwinInAnotherPidNamespaceLeavesALoneLiveRegistrationAlone)
{
    std::string why;
    const std::vector<std::string> launcher = harness::PidNamespaceLauncher(&why);
    if (launcher.empty()) GTEST_SKIP() << why;
    Group g;
    auto inside = g.Start(true, launcher);
    auto twin = g.Start(false, launcher);
    ASSERT_EQ(twin->OwnPid(), inside->OwnPid());
    EXPECT_EQ(twin->Call("notify_init"), "init 5");
    auto outside = g.Start();
    EXPECT_EQ(outside->Call("notify_table"), Table({inside->OwnPid(), outside->Pid()}));
    EXPECT_EQ(SendResult(outside->Call("notify_send pin 6 0")), 0);
    EXPECT_EQ(inside->WaitReceived(1), (std::vector<std::string>{"pin 6 0"}));
    EXPECT_TRUE(twin->Received().empty());
}

// Fifty programs of one user outgrow the key table: they all register, and
// one more program's message reaches each. Killed all together, they leave
// nothing behind for the next program: their registrations name them.
TEST(ProcessNotify, FiftyLiveProgramsAllRegisterAndHearOneMore)
{
    Group g;
    std::vector<std::unique_ptr<HelperProcess>> programs;
    for (int i = 0; i < 50; ++i) programs.push_back(g.Start());
    programs.push_back(g.Start());
    HelperProcess& sender = *programs.back();
    // The table is full: the later programs' events went unrecorded.
    EXPECT_NE(sender.Call("keytable").find(" count=" + std::to_string(kKeyTableMaxKeys) + " "), std::string::npos);
    EXPECT_EQ(SendResult(sender.Call("notify_send pin 6 0")), 0);
    for (size_t i = 0; i + 1 < programs.size(); ++i)
        EXPECT_EQ(programs[i]->WaitReceived(1), (std::vector<std::string>{"pin 6 0"}));
    std::vector<pid_t> killed;
    for (auto& program : programs) {
        killed.push_back(program->Pid());
        program->Kill(SIGKILL);
        program->Reap();
    }
    auto next = g.Start();
    EXPECT_EQ(next->Call("notify_table"), Table({next->Pid()}));
    for (pid_t pid : killed) {
        for (const char* suffix : {"_recv", "_send", "_cancel"})
            EXPECT_FALSE(SemExists(g.EventName(pid, suffix))) << pid;
    }
}

TEST(ProcessNotify, FullTableGivesSix)
{
    Group g;
    auto filler = g.Start();  // keeps the segment attached
    // Entries of a live registered process (this test, whose events carry its
    // mark) so that pruning keeps them.
    int events[3];
    const char* suffixes[3] = {"_recv", "_send", "_cancel"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = g.EventName(getpid(), suffixes[i]);
        events[i] = i == 2 ? QX_Event_CreateMarked(name) : QX_Event_Create(name);
        ASSERT_NE(events[i], -1);
    }
    ASSERT_TRUE(QX_Event_Mark(events[2]));
    EXPECT_EQ(filler->Call("notify_fill " + std::to_string(getpid()) + " 500"), "filled");
    auto late = g.Start(false);
    EXPECT_EQ(late->Call("notify_init"), "init 6");
    EXPECT_FALSE(SemExists(g.EventName(late->Pid(), "_recv")));  // its events are gone again
    for (int event : events) QX_Event_Destroy(event);
}

// A crashed earlier process with the same pid left its events: they are
// emptied and used, never removed and made again under keys another user
// may have taken meanwhile.
TEST(ProcessNotify, LeftoverEventsOfOwnPidAreEmptiedAndUsed)
{
    Group g;
    auto first = g.Start();
    auto p = g.Start(false);
    // Events a crashed earlier process with the same pid left behind.
    int stale[3];
    const char* suffixes[3] = {"_recv", "_send", "_cancel"};
    for (int i = 0; i < 3; ++i) {
        stale[i] = QX_Event_Create(g.EventName(p->Pid(), suffixes[i]));
        ASSERT_NE(stale[i], -1);
    }
    QX_SetEvent(stale[0]);  // a stale wake-up must not deliver anything
    EXPECT_EQ(p->Call("notify_init"), "init 0");
    EXPECT_EQ(QX_Event_Open(g.EventName(p->Pid(), "_recv")), stale[0]);
    EXPECT_EQ(SendResult(first->Call("notify_send hello 1 1")), 0);
    EXPECT_EQ(p->WaitReceived(1), (std::vector<std::string>{"hello 1 1"}));
}

TEST(ProcessNotify, FinalUnregistersAndRemovesEvents)
{
    Group g;
    auto p1 = g.Start(), p2 = g.Start();
    std::string answer = p2->Call("notify_final");
    ASSERT_EQ(answer.substr(0, 6), "final ");
    // Unloading costs the receiver's stop; recorded, not asserted.
    ::testing::Test::RecordProperty("final_ms", answer.substr(6));
    EXPECT_EQ(p1->Call("notify_table"), Table({p1->Pid()}));
    EXPECT_FALSE(SemExists(g.EventName(p2->Pid(), "_recv")));
    EXPECT_FALSE(SemExists(g.EventName(p2->Pid(), "_send")));
    EXPECT_FALSE(SemExists(g.EventName(p2->Pid(), "_cancel")));
    // Only the notifier's mutex and p1's three event keys stay recorded: a
    // long generation does not fill the table.
    std::string keys = std::to_string(UserObjectKey("QX_TULVAN_PROCESS_NOTIFY_MUTEX_" + g.id));
    for (const char* suffix : {"_recv", "_send", "_cancel"}) {
        keys += (keys.empty() ? "" : ",") + std::to_string(UserObjectKey(g.EventName(p1->Pid(), suffix)));
    }
    EXPECT_EQ(p1->Call("keytable"), "keytable 0 dirty=0 count=4 keys=" + keys);
    EXPECT_EQ(SendResult(p1->Call("notify_send nobody 0 0")), 0);
}

TEST(OemConfig, EnvironmentSettingsOverrideAndBadOnesAreIgnored)
{
    HelperProcess good({"QX_CONFIG_ID=TEST-ID", "QX_NOTIFY_ACK_TIMEOUT_MS=1234", "QX_OEM_ID=0a0B0c0D"});
    EXPECT_EQ(good.Call("config"), "config TEST-ID 1234 0a0b0c0d");
    HelperProcess bad({"QX_CONFIG_ID=" + std::string(40, 'x'), "QX_NOTIFY_ACK_TIMEOUT_MS=12x", "QX_OEM_ID=0a0b0c0g"});
    EXPECT_EQ(bad.Call("config"), "config 5F0A7C2D-91B4-4E63-A8D7-3C6B2E904F18 3000 51585a01");
}
