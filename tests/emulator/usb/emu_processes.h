// Processes of the emulator tests on the harness: a zarq-emud of the test's
// own whose stop is checked, raw -lusb client processes, and the CCID/T=1
// framing they speak.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"

namespace zemu_test {

// A CCID XfrBlock carrying one T=1 block; the LRC is appended here.
inline std::string Xfr(int seq, const std::string& blockHex)
{
    std::vector<unsigned> bytes;
    unsigned lrc = 0;
    for (size_t i = 0; i + 1 < blockHex.size(); i += 2) {
        bytes.push_back(unsigned(std::stoul(blockHex.substr(i, 2), nullptr, 16)));
        lrc ^= bytes.back();
    }
    char head[32];
    std::snprintf(head, sizeof head, "6F%02X000000%02X%02X000000", unsigned(bytes.size() + 1), 0, unsigned(seq));
    char tail[4];
    std::snprintf(tail, sizeof tail, "%02X", lrc);
    return head + blockHex + tail;
}

// The harness's daemon in the test's directory; it must end cleanly on SIGTERM.
class Daemon : public harness::Emulator {
public:
    Daemon(const std::string& dir, const std::vector<std::string>& args) : harness::Emulator(args, dir)
    {
        EXPECT_TRUE(Ok()) << "daemon did not start";
    }
    ~Daemon() { EXPECT_EQ(Stop(), 0); }
};

inline std::string DaemonPath() { return harness::BuildPath("emulator/daemon/zarq-emud"); }
inline std::string CtlPath() { return harness::BuildPath("emulator/ctl/zarq-emu"); }
inline std::string RawClientPath() { return harness::BuildPath("tests/emulator/usb/emu_raw_client"); }

// One raw client process on the stand-in libusb; each command line gets one
// answer line. With a `wrapper` (e.g. zarq-emu run ... --) the client runs
// as its program.
class Client {
public:
    explicit Client(const harness::Env& env, const std::vector<std::string>& wrapper = {})
        : process_(Argv(wrapper), harness::Merge({{"LD_LIBRARY_PATH", harness::UsbShimDir()}}, env), "quit")
    {
    }
    ~Client() { EXPECT_EQ(process_.Finish(), 0) << "client exit"; }

    std::string operator()(const std::string& command) { return process_.Ask(command); }

private:
    static std::vector<std::string> Argv(std::vector<std::string> wrapper)
    {
        wrapper.push_back(RawClientPath());
        return wrapper;
    }
    harness::LineClient process_;
};

// Slot status, power off, power on, PPS, parameters, IFS: the host's bring-up.
// The first slot status shows the card inactive (after a reset) or active.
inline void BringUp(Client& c, bool active = false)
{
    EXPECT_EQ(c("xfer 65000000000000000000"), active ? "81000000000000000000" : "81000000000000010000");
    EXPECT_EQ(c("xfer 63000000000001000000"), "81000000000001010000");
    std::string atr = c("xfer 62000000000002010000");
    EXPECT_EQ(atr.substr(0, 20), "800D0000000002000000");
    EXPECT_EQ(atr.substr(20, 8), "3B888001");
    EXPECT_EQ(c("xfer 6F04000000000300000"
                "0FF11957B"),
              "80040000000003000000FF11957B");
    EXPECT_EQ(c("xfer 6107000000000401000"
                "09510009F00FE00"),
              "820700000000040000019510009F00FE00");
    EXPECT_EQ(c("xfer 6F05000000000500000"
                "000C101FE3E"),
              "8005000000000500000000E101FE1E");
}

}  // namespace zemu_test
