// Calls on a token pulled while they run, through the built module (this
// binary runs under "zarq-emu run"): threads working on session objects of
// their own hear that the token went, never that their handle is wrong; a
// replug the reader monitor has not looked at yet closes the old sessions at
// the first call that finds the reader gone; and unplugging and plugging
// keeps no memory.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using harness::Bytes;
using harness::kUserPin;
using harness::Template;

CK_FUNCTION_LIST_PTR p11 = nullptr;
constexpr CK_SLOT_ID kSlot = 1;

bool SlotShowsToken(bool present)
{
    CK_SLOT_INFO info;
    return p11->C_GetSlotInfo(kSlot, &info) == CKR_OK && ((info.flags & CKF_TOKEN_PRESENT) != 0) == present;
}

// Polls until the condition holds; false after a bound no loaded machine reaches.
template <typename Condition>
bool Eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

CK_RV LogIn(CK_SESSION_HANDLE s)
{
    return p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                        std::strlen(kUserPin));
}

CK_RV CreateSessionData(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE* h)
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA)
        .Flag(CKA_TOKEN, false)
        .Value(CKA_LABEL, Bytes(label.begin(), label.end()))
        .Value(CKA_VALUE, Bytes{'v'});
    return p11->C_CreateObject(s, t.data(), t.size(), h);
}

std::string Hex(CK_RV rv)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", rv);
    return text;
}

class PulledTokenEmu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        p11 = harness::LoadModule(&error);
        ASSERT_NE(p11, nullptr) << error;
    }
    void SetUp() override { ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK); }
    void TearDown() override
    {
        p11->C_CloseAllSessions(kSlot);
        p11->C_Finalize(nullptr);
    }
};

// What one worker heard from each call.
struct Heard {
    std::map<CK_RV, int> create, read, destroy;
};

// One worker: a session of its own, a session object made, read and
// destroyed again and again; a session the removal closed is opened anew
// once the token is back.
void Work(const std::atomic<bool>& stop, std::atomic<int>& progress, int id, Heard* heard)
{
    const std::string label = "pulled-" + std::to_string(id);
    CK_SESSION_HANDLE s = 0;
    while (!stop) {
        if (s == 0 && p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            s = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = CreateSessionData(s, label, &h);
        ++heard->create[rv];
        if (rv == CKR_OK) {
            Bytes value(label.size());
            CK_ATTRIBUTE t = {CKA_LABEL, value.data(), CK_ULONG(value.size())};
            rv = p11->C_GetAttributeValue(s, h, &t, 1);
            ++heard->read[rv];
            const CK_RV destroyed = p11->C_DestroyObject(s, h);
            ++heard->destroy[destroyed];
            if (rv == CKR_OK) rv = destroyed;
        }
        if (rv == CKR_OK) {
            ++progress;
        } else {
            p11->C_CloseSession(s);
            s = 0;
        }
    }
    if (s != 0) p11->C_CloseSession(s);
}

// The token is pulled and put back while threads make, read and destroy
// session objects: whichever call sees the removal first closes every old
// session and frees its objects, also those another thread is working on
// after its session was checked. Such a call answers the removal, never that
// the object it just made does not exist.
TEST_F(PulledTokenEmu, ThreadsOnSessionObjectsHearTheRemovalNeverAWrongHandle)
{
    constexpr int kThreads = 6;
    constexpr int kCycles = 40;
    const harness::Emulator emu = harness::Emulator::Current();
    std::atomic<bool> stop{false};
    std::atomic<int> progress{0};
    std::vector<Heard> heard(kThreads);
    {
        // The workers end with this scope, also when a step below fails.
        struct Workers {
            std::atomic<bool>& stop;
            std::vector<std::thread> threads;
            ~Workers()
            {
                stop = true;
                for (std::thread& t : threads) t.join();
            }
        } workers{stop, {}};
        for (int i = 0; i < kThreads; ++i)
            workers.threads.emplace_back(Work, std::cref(stop), std::ref(progress), i, &heard[i]);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            // The workers are at it again before each pull.
            const int before = progress.load();
            ASSERT_TRUE(Eventually([&] { return progress.load() >= before + kThreads; })) << "cycle " << cycle;
            ASSERT_EQ(emu.ControlOutput("unplug").exit, 0);
            ASSERT_TRUE(Eventually([] { return SlotShowsToken(false); })) << "cycle " << cycle;
            ASSERT_EQ(emu.ControlOutput("plug").exit, 0);
            ASSERT_TRUE(Eventually([] { return SlotShowsToken(true); })) << "cycle " << cycle;
        }
    }

    // A session object lives in this process: only the call that made it and
    // the removal's closing of its session decide where it is.
    const std::set<CK_RV> onOwnObject = {CKR_OK, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID};
    // The creation asks the card how much room it has.
    const std::set<CK_RV> onCreate = {CKR_OK, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_ERROR};
    int removals = 0;
    for (const Heard& h : heard) {
        for (const auto& [rv, n] : h.create) EXPECT_EQ(onCreate.count(rv), 1u) << "C_CreateObject " << Hex(rv);
        for (const auto* calls : {&h.read, &h.destroy}) {
            for (const auto& [rv, n] : *calls) {
                EXPECT_EQ(onOwnObject.count(rv), 1u) << (calls == &h.read ? "C_GetAttributeValue " : "C_DestroyObject ")
                                                     << Hex(rv) << " " << n << " times";
                removals += rv != CKR_OK ? n : 0;
            }
        }
    }
    // The pulls met the calls on the objects (else the test proved nothing).
    EXPECT_GT(removals, 0);
}

// The token is taken out and put back before the reader monitor looked at
// the bus: the reader is a new device, the old one answers nothing. The first
// call that reaches for the card closes every old session then, not the
// monitor's next look: no session goes on saying it is logged in to a card
// that lost its power, and the fresh token starts logged out.
TEST_F(PulledTokenEmu, ShortReplugClosesTheOldSessionsAtTheFirstCallThatFindsTheReaderGone)
{
    const harness::Emulator emu = harness::Emulator::Current();
    // The monitor looks every half second: it may come first in one round,
    // hardly in all of them.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CK_SESSION_HANDLE user = 0, other = 0;
        ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &user), CKR_OK);
        ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
        ASSERT_EQ(LogIn(user), CKR_OK);
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11->C_GetSessionInfo(other, &info), CKR_OK);
        ASSERT_EQ(info.state, CKS_RO_USER_FUNCTIONS);

        ASSERT_EQ(emu.ControlOutput("unplug").exit, 0);
        ASSERT_EQ(emu.ControlOutput("plug").exit, 0);
        Bytes random(8);
        const CK_RV first = p11->C_GenerateRandom(user, random.data(), random.size());
        EXPECT_TRUE(first == CKR_DEVICE_ERROR || first == CKR_DEVICE_REMOVED || first == CKR_SESSION_HANDLE_INVALID)
            << Hex(first);
        for (CK_SESSION_HANDLE old : {user, other})
            EXPECT_EQ(p11->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID) << "state " << info.state;

        // The token back: its sessions start logged out, and it logs in.
        CK_SESSION_HANDLE fresh = 0;
        ASSERT_TRUE(Eventually(
            [&] { return p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh) == CKR_OK; }));
        ASSERT_EQ(p11->C_GetSessionInfo(fresh, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
        EXPECT_EQ(LogIn(fresh), CKR_OK);
        EXPECT_EQ(p11->C_CloseAllSessions(kSlot), CKR_OK);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Each unplug and plug builds a device, a token and its state, and takes them
// down again: the heap in use is back where it was. (A sanitizer's allocator
// keeps freed memory back; the leak check at exit is the check there.)
TEST_F(PulledTokenEmu, HeapStaysFlatOverUnplugAndPlugCycles)
{
    const harness::Emulator emu = harness::Emulator::Current();
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(emu.ControlOutput("unplug").exit, 0);
            ASSERT_TRUE(Eventually([] { return SlotShowsToken(false); })) << "cycle " << i;
            ASSERT_EQ(emu.ControlOutput("plug").exit, 0);
            ASSERT_TRUE(Eventually([] { return SlotShowsToken(true); })) << "cycle " << i;
            // The token's state is read, as the first call on it does.
            CK_TOKEN_INFO info;
            ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK) << "cycle " << i;
        }
    };
    // The first cycles bring in what the libraries and the allocator keep once.
    cycles(10);
    const size_t before = mallinfo2().uordblks;
    cycles(200);
    const size_t after = mallinfo2().uordblks;
    // A device's record alone is some 4 KB: keeping a tenth of that per cycle
    // fails this.
    EXPECT_LT(after > before ? after - before : 0, size_t(80 * 1024)) << before << " -> " << after;
}
#endif

}  // namespace
