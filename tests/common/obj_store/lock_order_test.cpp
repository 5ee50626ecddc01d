// The token lock comes before the store's and the file cache's locks in
// every process: one process holds the token lock across card work that
// needs the cache or the store, while another, on a cache miss or a store
// refresh, wants the token lock. Each round the holder waits until the other
// process is blocked on the token lock, so a process that took the cache or
// store lock first would deadlock the pair in the first round.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

constexpr int kRounds = 150;
using harness::kUserPin;

struct Case {
    const char* mode;
    const char* what;
};

class LockOrderAcrossProcesses : public ::testing::TestWithParam<Case> {};

TEST_P(LockOrderAcrossProcesses, TokenLockHolderAndCacheUserNeverDeadlock)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    const std::string client = harness::BuildPath("tests/common/obj_store/lock_order_client");
    const std::string holderOut = emu.Dir() + "/holder", readerOut = emu.Dir() + "/reader";
    const std::string rounds = std::to_string(kRounds);
    const std::string mode = GetParam().mode;
    const pid_t holder = emu.Start({client, "001", emu.Dir(), rounds, mode, "holder", kUserPin}, holderOut);
    const pid_t reader = emu.Start({client, "001", emu.Dir(), rounds, mode, "reader"}, readerOut);
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = harness::ReadFile(holderOut).find("ready") != std::string::npos &&
                harness::ReadFile(readerOut).find("ready") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(emu.Dir() + "/go").put('1');
    ASSERT_EQ(harness::Wait(holder), 0) << harness::ReadFile(holderOut);
    ASSERT_EQ(harness::Wait(reader), 0) << harness::ReadFile(readerOut);
    ASSERT_TRUE(ready);

    for (const std::string& out : {holderOut, readerOut}) {
        auto values = harness::WordValues(harness::ReadFile(out));
        EXPECT_EQ(values["rounds"], rounds) << GetParam().what << ": " << harness::ReadFile(out);
        EXPECT_EQ(values["failed"], "0") << GetParam().what << ": " << harness::ReadFile(out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LockOrderAcrossProcesses,
    ::testing::Values(Case{"login", "log-in under the token lock against a file fetched from the card"},
                      Case{"store", "store refresh under the token lock against another store refresh"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.mode); });

}  // namespace
