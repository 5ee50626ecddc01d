// Two processes on one emulated token: one makes an RSA key pair with the
// card's key commands and stores it with its certificate; the other sees the
// three objects in one container and deletes the certificate; the first sees
// it removed and keeps the container.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../obj_store/emu_daemon.h"

namespace {

std::string Word(const std::string& line, size_t index)
{
    std::istringstream in(line);
    std::string w;
    for (size_t i = 0; i <= index && (in >> w); ++i) {}
    return w;
}

std::string MakeCertHex(const std::string& n, const std::string& e)
{
    std::string out =
        harness::RunToEnd({"python3", harness::SourcePath("tests/common/objmgr/make_cert.py"), n, e}).text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(TwoProcessesOnEmulator, PairAndCertificateSharedThenCertificateRemoved)
{
    emu_test::Daemon daemon("blank");
    ASSERT_TRUE(daemon.Ok());
    ASSERT_EQ(daemon.Init({"Shared", "87654321", "12345678", "6", "6"})["init"], "0");

    const std::vector<std::string> client = {harness::BuildPath("tests/common/objmgr/objmgr_client")};
    harness::LineClient first(client, daemon.ClientEnv(), "exit");
    harness::LineClient second(client, daemon.ClientEnv(), "exit");
    ASSERT_EQ(first.Ask("sync"), "0 added=0 changed=0 removed=0 events=");
    ASSERT_EQ(second.Ask("sync"), "0 added=0 changed=0 removed=0 events=");

    ASSERT_EQ(first.Ask("login 12345678"), "0");
    const std::string gen = first.Ask("gen");
    ASSERT_EQ(Word(gen, 0), "0") << gen;
    const std::string cert = MakeCertHex(Word(gen, 1), Word(gen, 2));
    ASSERT_FALSE(cert.empty());
    const std::string stored = first.Ask("store " + cert);
    ASSERT_EQ(Word(stored, 0), "0") << stored;
    const std::string firstView = first.Ask("cont");
    // One container: exchange pair with private key, public key, certificate.
    EXPECT_EQ(firstView.substr(firstView.find(':', 2)),
              ":0:0:0:" + Word(stored, 1) + ":" + Word(stored, 2) + ":" + Word(stored, 3) + " ");

    const std::string seen = second.Ask("sync");
    EXPECT_EQ(seen.substr(0, 35), "0 added=3 changed=0 removed=0 event") << seen;
    const std::string secondView = second.Ask("cont");
    ASSERT_EQ(secondView.find(' '), secondView.size() - 1) << "one container: " << secondView;
    // Same index and name (the container map), all three slots taken.
    EXPECT_EQ(secondView.substr(0, secondView.find(':', 2)), firstView.substr(0, firstView.find(':', 2)));
    std::istringstream slots(secondView.substr(secondView.find(':', 2) + 1));
    int taken = 0;
    for (std::string h; std::getline(slots, h, ':');) taken += std::strtoul(h.c_str(), nullptr, 10) != 0;
    EXPECT_EQ(taken, 3) << secondView;

    EXPECT_EQ(second.Ask("delcert"), "0 events= P:4:0");
    const std::string removed = first.Ask("sync");
    EXPECT_EQ(removed, "0 added=0 changed=0 removed=1 events= T:4:" + Word(stored, 3));
    const std::string after = first.Ask("cont");
    EXPECT_EQ(after.substr(after.find(':', 2)), ":0:0:0:" + Word(stored, 1) + ":" + Word(stored, 2) + ":0 ");
}

}  // namespace
