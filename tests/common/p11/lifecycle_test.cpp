// The module loaded and unloaded in one application process against the
// emulated token: load cycles leave no descriptor, no claim on the reader and
// no memory behind, an unload while the monitor waits on a silent reader ends the
// monitor before the code goes, and card resets during calls cost at most the
// call in flight, never a read time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/emu_harness.h"

namespace {

// Far below the exchange's 15 s read time-out: a call that took this long
// waited for a reply that was lost.
constexpr long kLostReplyMs = 7500;
constexpr int kResets = 50;
// Resident growth over 100 load cycles that still counts as flat.
constexpr long kFlatGrowthKb = 256;

std::map<std::string, std::string> Words(const std::string& reply) { return harness::WordValues(reply); }

// The application of these tests, loading the module built here. In a
// sanitizer build its leak report at exit shows what an unload left behind.
class App {
public:
    explicit App(const harness::Emulator& emu) : client_(Argv(), emu.ClientEnv()) {}
    std::map<std::string, std::string> Ask(const std::string& line, int timeoutMs = 120000)
    {
        return Words(client_.Ask(line, timeoutMs));
    }
    int Finish() { return client_.Finish(); }

private:
    static std::vector<std::string> Argv()
    {
        return {harness::BuildPath("tests/common/p11/p11_lifecycle_client"), harness::BuildPath("quarnix.so")};
    }
    harness::LineClient client_;
};

// True once a transcript line starts with `prefix`.
bool WaitForTranscript(const harness::Emulator& emu, const std::string& prefix)
{
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& line : emu.Transcript()) {
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

TEST(ModuleLifecycle, LoadCyclesLeaveDescriptorsTheReaderClaimAndMemoryAsBefore)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    App app(emu);
    const std::string fds = app.Ask("fds")["fds"];
    ASSERT_EQ(app.Ask("claim")["claim"], "0");
    // The first cycles bring in the libraries' and the allocator's own once-only memory.
    ASSERT_EQ(app.Ask("cycles 5", 600000)["rv"], "0");
    const long rss = std::stol(app.Ask("rss")["rss"]);
    // Each cycle finds the token, so each opens and claims the reader.
    ASSERT_EQ(app.Ask("cycles 100", 600000)["rv"], "0");
    EXPECT_EQ(app.Ask("fds")["fds"], fds);
    EXPECT_EQ(app.Ask("claim")["claim"], "0");
#if !defined(__SANITIZE_ADDRESS__)
    // Flat: a cycle that kept even a tenth of the token's state would add
    // more than this over 100 cycles. (A sanitizer build holds freed memory
    // back; there the leak report at exit is the check.)
    EXPECT_LT(std::stol(app.Ask("rss")["rss"]) - rss, kFlatGrowthKb);
#else
    (void)rss;
#endif
    EXPECT_EQ(app.Finish(), 0);
}

TEST(ModuleLifecycle, UnloadWhileTheMonitorWaitsOnASilentReaderEndsTheMonitorFirst)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    App app(emu);
    const std::string tasks = app.Ask("tasks")["tasks"];
    ASSERT_EQ(app.Ask("load")["rv"], "0");
    // From now on the reader answers exchange blocks only after ten minutes;
    // the reset makes the monitor bring the card up, and the reply to its PPS
    // request (an exchange block) does not come.
    emu.ClearTranscript();
    ASSERT_EQ(emu.ControlOutput("knob delay-ms 600000").exit, 0);
    ASSERT_EQ(emu.ControlOutput("reset").exit, 0);
    ASSERT_TRUE(WaitForTranscript(emu, "pps "));
    EXPECT_EQ(app.Ask("fin")["rv"], "0");
    EXPECT_EQ(app.Ask("unload")["rv"], "0");
    // No thread of the module is left running code that is gone.
    EXPECT_EQ(app.Ask("tasks")["tasks"], tasks);
    EXPECT_EQ(app.Finish(), 0);
}

TEST(ModuleLifecycle, CardResetsCostAtMostTheCallInFlight)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    App app(emu);
    ASSERT_EQ(app.Ask("load")["rv"], "0");
    ASSERT_EQ(app.Ask("tokeninfo 1")["rv"], "0");
    for (const std::string what : {"tokeninfo", "label"}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(app.Ask("loop " + what + " 1")["rv"], "0");
        for (int i = 0; i < kResets; ++i) {
            // Spread the resets over different points of the calls.
            usleep(useconds_t(15000 + (i % 7) * 7000));
            ASSERT_EQ(emu.ControlOutput("reset").exit, 0);
        }
        auto loop = app.Ask("stop", 600000);
        ASSERT_EQ(loop["rv"], "0");
        EXPECT_LT(std::stol(loop["slowest_ms"]), kLostReplyMs);
        EXPECT_LE(std::stoi(loop["failed"]), kResets);
        EXPECT_GT(std::stoi(loop["calls"]), std::stoi(loop["failed"]));

        // The next call works; a label is one written whole: the last one that
        // succeeded, or one tried after it (its write may have reached the card).
        auto info = app.Ask("tokeninfo 1");
        EXPECT_EQ(info["rv"], "0");
        if (what == "label") {
            const std::string label = info["label"];
            ASSERT_EQ(label.size(), 7u) << label;
            ASSERT_EQ(label[0], 'L') << label;
            const int n = std::stoi(label.substr(1));
            EXPECT_GE(n, std::stoi(loop["last_ok"]));
            EXPECT_LE(n, std::stoi(loop["last_tried"]));
        }
    }
    EXPECT_EQ(app.Ask("fin")["rv"], "0");
    EXPECT_EQ(app.Finish(), 0);
}

}  // namespace
