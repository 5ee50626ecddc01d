// An application that ends with exit() while it still uses the module, on the
// emulated token: it ends within seconds, and cleanly, when other threads are
// inside token object calls, and when its own exit handler, registered before
// the module was loaded, still calls the module after the module's handler ran.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace {

// A process that exits ends far sooner; past this it waits for ever.
constexpr int kExitBoundSeconds = 60;

harness::Output RunClient(const harness::Emulator& emu, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {harness::BuildPath("tests/common/p11/p11_exit_client"),
                                     harness::BuildPath("quarnix.so")};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::RunWithin(kExitBoundSeconds, argv, emu.ClientEnv(), true);
}

TEST(ProcessExit, ExitWhileOtherThreadsCreateAndDestroyTokenObjectsEndsWithinSeconds)
{
    // The exit meets a thread at a different point of its calls each run.
    for (const char* threads : {"1", "4"}) {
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

}  // namespace
