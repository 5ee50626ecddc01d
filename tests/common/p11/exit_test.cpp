// An application that ends with exit() while it still uses the module, on the
// emulated token: it ends within seconds, and cleanly, when other threads are
// inside token object calls, and when its own exit handler, registered before
// the module was loaded, still calls the module after the module's handler ran.
// Its exit waits only for this process's calls and never for its own thread's,
// and a reader lock another holds for good delays it by the exit's bound at most.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

// A process that exits ends far sooner; past this it waits for ever.
constexpr int kExitBoundSeconds = 60;
// The module's bound for the whole stop at exit.
constexpr long kStopAtExitMs = 10000;
// What a loaded sanitizer run may add to an exit.
constexpr long kExitMarginMs = 8000;

std::vector<std::string> ClientArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {harness::BuildPath("tests/common/p11/p11_exit_client"),
                                     harness::BuildPath("quarnix.so")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

harness::Output RunClient(const harness::Emulator& emu, const std::vector<std::string>& args)
{
    return harness::RunWithin(kExitBoundSeconds, ClientArgv(args), emu.ClientEnv(), true);
}

long NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds from the client's exit() (its exit_from word, on the same
// clock) to `endMs`; -1 when it told none.
long ExitMs(const std::string& text, long endMs)
{
    const auto words = harness::WordValues(text);
    return words.count("exit_from") != 0 ? endMs - std::atol(words.at("exit_from").c_str()) : -1;
}

TEST(ProcessExit, ExitWhileOtherThreadsCreateAndDestroyTokenObjectsEndsWithinSeconds)
{
    // The exit meets a thread at a different point of its calls each run.
    for (const char* threads : {"1", "4", "16"}) {
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE(std::string(threads) + " threads, run " + std::to_string(run));
            // A token of its own: an exit between a creation and its
            // destruction leaves the object on the card.
            harness::Emulator emu({"--preset", "initialised"});
            ASSERT_TRUE(emu.Ok());
            const harness::Output out = RunClient(emu, {"churn", threads});
            ASSERT_FALSE(out.hung) << out.text;
            EXPECT_EQ(out.exit, 0) << out.text;
            const auto words = harness::WordValues(out.text);
            EXPECT_EQ(words.count("churning") ? words.at("churning") : "", threads) << out.text;
            EXPECT_NE(words.count("created") ? words.at("created") : "0", "0") << out.text;
            // The stop waits for the calls under way only, and no call begun
            // after it runs in the module. Those calls queue on the token
            // lock, a card exchange each: on a loaded machine that takes
            // seconds, so only the stop's own bound, which a stop that let
            // new calls in would run into, tells the fault apart.
            ASSERT_EQ(words.count("stop_ms"), 1u) << out.text;
            const long stopMs = std::atol(words.at("stop_ms").c_str());
            EXPECT_GE(stopMs, 0) << out.text;
            EXPECT_LT(stopMs, kStopAtExitMs) << out.text;
            EXPECT_EQ(words.count("late_ok") ? words.at("late_ok") : "", "0") << out.text;
        }
    }
}

// The application's clean-up after the module's exit handler (openssl's, for
// one, closes the sessions and finalises) finds the module closed: each call
// answers at once, as if it was never initialised.
TEST(ProcessExit, CloseAllSessionsAndFinalizeFromAnEarlierExitHandlerAnswerAtOnce)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    const harness::Output out = RunClient(emu, {"exit-handler"});
    ASSERT_FALSE(out.hung) << out.text;
    EXPECT_EQ(out.exit, 0) << out.text;
    const auto words = harness::WordValues(out.text);
    const std::string notInitialized = "190";  // CKR_CRYPTOKI_NOT_INITIALIZED in hex
    EXPECT_EQ(words.count("close") ? words.at("close") : "", notInitialized) << out.text;
    EXPECT_EQ(words.count("finalize") ? words.at("finalize") : "", notInitialized) << out.text;
}

// Only this process's calls hold its exit up, and never the exiting thread's
// own: a child forked while a thread of its parent waited in a module call,
// and an exit from a signal handler that interrupted this thread's call, end
// at once. The call waited for never ends, so an exit that waited for it
// would take the stop's whole bound: that bound tells the two apart, however
// loaded the machine.
TEST(ProcessExit, ExitWaitsNeitherForTheParentsCallsNorForItsOwnThreadsCall)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    {
        const harness::Output out = RunClient(emu, {"fork-child"});
        ASSERT_FALSE(out.hung) << out.text;
        EXPECT_EQ(out.exit, 0) << out.text;
        const auto words = harness::WordValues(out.text);
        ASSERT_EQ(words.count("child_exit_ms"), 1u) << out.text;
        const long childMs = std::atol(words.at("child_exit_ms").c_str());
        EXPECT_GE(childMs, 0) << out.text;
        EXPECT_LT(childMs, kStopAtExitMs) << out.text;
    }
    {
        const harness::Output out = RunClient(emu, {"signal-exit"});
        const long endMs = NowMs();
        ASSERT_FALSE(out.hung) << out.text;
        EXPECT_EQ(out.exit, 0) << out.text;
        EXPECT_EQ(out.text.find("wait-ended"), std::string::npos) << out.text;
        const long exitMs = ExitMs(out.text, endMs);
        EXPECT_GE(exitMs, 0) << out.text;
        EXPECT_LT(exitMs, kStopAtExitMs) << out.text;
    }
}

// A reader lock that is not let go (a vendor transaction another thread left
// open; the transaction of another process that is stopped) costs the exit
// the stop's bound at most: the reader is left as it is.
TEST(ProcessExit, ReaderLockHeldForGoodDelaysExitByTheStopBoundAtMost)
{
    for (const bool otherProcess : {false, true}) {
        SCOPED_TRACE(otherProcess ? "stopped process holds the transaction" : "another thread holds the transaction");
        harness::Emulator emu({"--preset", "initialised"});
        ASSERT_TRUE(emu.Ok());
        harness::LineClient exiting(ClientArgv({"lines"}), emu.ClientEnv());
        ASSERT_EQ(exiting.ReadLine(kExitBoundSeconds * 1000), "ready");
        std::unique_ptr<harness::LineClient> holder;
        if (otherProcess) {
            holder.reset(new harness::LineClient(ClientArgv({"lines"}), emu.ClientEnv()));
            ASSERT_EQ(holder->ReadLine(kExitBoundSeconds * 1000), "ready");
            ASSERT_EQ(holder->Ask("begin", kExitBoundSeconds * 1000), "begin=0");
            ASSERT_EQ(kill(holder->Pid(), SIGSTOP), 0);
        } else {
            ASSERT_EQ(exiting.Ask("begin-thread", kExitBoundSeconds * 1000), "begin=0");
        }
        // The monitor's next poll meets the held lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string told = exiting.Ask("exit", kExitBoundSeconds * 1000);
        const std::string end = exiting.ReadLine(int(kStopAtExitMs + kExitMarginMs));
        const long exitMs = ExitMs(told, NowMs());
        if (end != "<eof>") kill(exiting.Pid(), SIGKILL);
        if (holder) kill(holder->Pid(), SIGKILL);
        EXPECT_EQ(end, "<eof>") << told;
        EXPECT_EQ(exiting.Finish(), 0) << told;
        EXPECT_GE(exitMs, 0) << told;
        EXPECT_LT(exitMs, kStopAtExitMs + kExitMarginMs) << told;
    }
}

}  // namespace
