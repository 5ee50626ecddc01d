// The manager's core on the real module and the emulated token, each in its
// own process: the model as loaded the manager's way, one event per plug,
// unplug and new reader, and log-in, objects and the idle time-out.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/emu_harness.h"

namespace {

// A bound against a hang only; no speed is measured.
constexpr int kReplyMs = 30000;

harness::Env ProbeEnv()
{
    // The module is found by its bare name through the loader's search path,
    // after the stand-in libusb.
    return {{"LD_LIBRARY_PATH", harness::UsbShimDir() + ":" + harness::BuildDir()}};
}

class Probe {
public:
    explicit Probe(const harness::Emulator& emu)
        : client_({harness::BuildPath("tests/manager/core/mgrprobe")}, harness::Merge(emu.ClientEnv(), ProbeEnv()),
                  "quit")
    {
    }
    std::string Ask(const std::string& line) { return client_.Ask(line, kReplyMs); }

private:
    harness::LineClient client_;
};

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(CoreOnEmulatedToken, ModelAndOneEventPerInsertionAndRemoval)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    Probe probe(emu);
    const std::string model = probe.Ask("model");
    EXPECT_TRUE(Contains(model, "slot 1 desc=[QX SLOT 1] present=1 recognized=1")) << model;
    EXPECT_TRUE(Contains(model, "serial=[5A51000000000001]")) << model;
    EXPECT_TRUE(Contains(model, " token_hw=1.00 token_fw=1.00 ")) << model;
    EXPECT_FALSE(Contains(model, " | ")) << model;  // one slot

    EXPECT_EQ(probe.Ask("watch"), "watch ok");
    // The module keeps one event pending for the slot it already had.
    EXPECT_EQ(probe.Ask("next"), "event slot 1 present=1");

    EXPECT_EQ(emu.Control("unplug").rfind("error", 0), std::string::npos);
    EXPECT_EQ(probe.Ask("next"), "event slot 1 present=0");
    EXPECT_EQ(emu.Control("plug").rfind("error", 0), std::string::npos);
    EXPECT_EQ(probe.Ask("next"), "event slot 1 present=1");
    EXPECT_EQ(emu.Control("add-reader").rfind("error", 0), std::string::npos);
    EXPECT_EQ(probe.Ask("next"), "event slot 2 present=1");

    const std::string after = probe.Ask("model");
    EXPECT_TRUE(Contains(after, " | slot 2 desc=[QX SLOT 2] present=1 recognized=1")) << after;
}

TEST(CoreOnEmulatedToken, LoginObjectsAndIdleTimeOut)
{
    harness::Emulator emu({"--preset", "initialised"});
    ASSERT_TRUE(emu.Ok());
    {
        Probe probe(emu);
        const std::string refused = probe.Ask("login 1 00000000");
        EXPECT_EQ(refused, "login rv=0xa0 loggedin=0");  // CKR_PIN_INCORRECT, still logged out
    }

    // A certificate made and written by independent clients.
    harness::TempDir dir("qx_mgr_cert");
    const harness::Output made =
        harness::RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem",
                           "-subj", "/CN=probe", "-days", "2", "-outform", "DER", "-out", dir / "cert.der"},
                          {}, true);
    ASSERT_EQ(made.exit, 0) << made.text;
    const harness::Output written =
        emu.Run({"pkcs11-tool", "--module", harness::BuildPath("quarnix.so"), "--login", "--pin", "12345678",
                 "--write-object", dir / "cert.der", "--type", "cert", "--id", "0a0b", "--label", "probe-cert"},
                harness::ForeignClientEnv());
    ASSERT_EQ(written.exit, 0) << written.text;

    Probe probe(emu);
    EXPECT_EQ(probe.Ask("login 1 12345678"), "login rv=0x0 loggedin=1");
    const std::string objects = probe.Ask("objects 1");
    EXPECT_EQ(objects.rfind("objects ok=1", 0), 0u) << objects;
    EXPECT_TRUE(Contains(objects, " | class=1 id=0a0b label=[probe-cert]")) << objects;

    EXPECT_EQ(probe.Ask("timeout 1 1000"), "timeout rv=0x0");
    EXPECT_EQ(probe.Ask("watch"), "watch ok");
    EXPECT_EQ(probe.Ask("next"), "event slot 1 present=1");
    EXPECT_EQ(probe.Ask("next"), "timeout slot 1 loggedin=0");
}

}  // namespace
