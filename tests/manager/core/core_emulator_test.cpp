// The manager's core on the real module and the emulated token, each in its
// own process: the model as loaded the manager's way, one event per plug,
// unplug and new reader, and log-in, objects and the idle time-out once the
// module offers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/manager/core/probe_process.h"
#include "tests/manager/core/emulator_session.h"

namespace {

std::string Probe() { return EmuSession::BuildDir() + "/tests/manager/core/mgrprobe"; }

std::vector<std::string> ProbeEnv(const EmuSession& emu)
{
    // The module is found by bare name through the loader's search path.
    return {"LD_LIBRARY_PATH=" + emu.ShimDir() + ":" + EmuSession::BuildDir(), "ZARQ_EMU_SOCKET=" + emu.Socket()};
}

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(CoreOnEmulatedToken, ModelAndOneEventPerInsertionAndRemoval)
{
    EmuSession emu;
    ASSERT_TRUE(emu.Ok());
    ProbeProcess probe(Probe(), ProbeEnv(emu));
    ASSERT_EQ(probe.Line(), "ready");
    const auto model = probe.LinesUntil("end model");
    ASSERT_EQ(model.size(), 2u) << model[0];
    EXPECT_TRUE(Contains(model[0], "slot 1 desc=[QX SLOT 1] present=1 recognized=1")) << model[0];
    EXPECT_TRUE(Contains(model[0], "serial=[5A51000000000001]")) << model[0];
    EXPECT_TRUE(Contains(model[0], " token_hw=1.00 token_fw=1.00 ")) << model[0];

    probe.Send("watch");
    EXPECT_EQ(probe.Line(), "watch ok");
    // The module keeps one event pending for the slot it already had.
    EXPECT_EQ(probe.Line(), "event slot 1 present=1");

    ASSERT_EQ(emu.Control("unplug"), 0);
    EXPECT_EQ(probe.Line(), "event slot 1 present=0");
    ASSERT_EQ(emu.Control("plug"), 0);
    EXPECT_EQ(probe.Line(), "event slot 1 present=1");
    ASSERT_EQ(emu.Control("add-reader"), 0);
    EXPECT_EQ(probe.Line(), "event slot 2 present=1");

    probe.Send("model");
    const auto after = probe.LinesUntil("end model");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(Contains(after[1], "slot 2 desc=[QX SLOT 2] present=1 recognized=1")) << after[1];
}

TEST(CoreOnEmulatedToken, LoginObjectsAndIdleTimeOut)
{
    EmuSession emu;
    ASSERT_TRUE(emu.Ok());
    {
        ProbeProcess probe(Probe(), ProbeEnv(emu));
        ASSERT_EQ(probe.Line(), "ready");
        probe.LinesUntil("end model");
        probe.Send("login 1 00000000");
        const std::string refused = probe.Line();
        if (refused == "login rv=0x54 loggedin=0") GTEST_SKIP() << "the module does not offer log-in yet";
        EXPECT_EQ(refused, "login rv=0xa0 loggedin=0");  // CKR_PIN_INCORRECT, still logged out
    }

    // A certificate written by an independent client.
    const std::string cert = emu.Dir() + "/cert.der";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + emu.Dir() +
                             "/key.pem -subj /CN=probe -days 2 -outform DER -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    const std::string write = "env LD_LIBRARY_PATH=" + emu.ShimDir() + " ZARQ_EMU_SOCKET=" + emu.Socket() +
                              " pkcs11-tool --module " + EmuSession::BuildDir() +
                              "/quarnix.so --login --pin 12345678 --write-object " + cert +
                              " --type cert --id 0a0b --label probe-cert >/dev/null 2>&1";
    ASSERT_EQ(system(write.c_str()), 0);

    ProbeProcess probe(Probe(), ProbeEnv(emu));
    ASSERT_EQ(probe.Line(), "ready");
    probe.LinesUntil("end model");
    probe.Send("login 1 12345678");
    EXPECT_EQ(probe.Line(), "login rv=0x0 loggedin=1");
    probe.Send("objects 1");
    const auto objects = probe.LinesUntil("end objects");
    bool found = false;
    for (const auto& line : objects)
        found = found || line == "object class=1 id=0a0b label=[probe-cert]";
    EXPECT_TRUE(found);
    EXPECT_EQ(objects.back(), "end objects ok=1");

    probe.Send("timeout 1 1000");
    EXPECT_EQ(probe.Line(), "timeout rv=0x0");
    probe.Send("watch");
    EXPECT_EQ(probe.Line(), "watch ok");
    EXPECT_EQ(probe.Line(), "event slot 1 present=1");
    EXPECT_EQ(probe.Line(), "timeout slot 1 loggedin=0");
}

}  // namespace
