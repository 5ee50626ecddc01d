// Key writes after the card lost its session: a power loss of the card
// (`zarq-emu reset`) and another process powering it up again. This binary
// runs under "zarq-emu run" (see CMakeLists.txt); python3-cryptography makes
// the keys and checks the card's signatures.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "token/token_zarq.h"
#include "emulated_token_util.h"

namespace {

using namespace keys_test;

class KeyWritesAfterReset : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.reset(new qx::ReaderContext(&sink));
        ASSERT_EQ(context->PopulateAll(), 0u);
        ASSERT_EQ(sink.tokens.size(), 1u);
        token = dynamic_cast<qx::CTokenZarq*>(sink.tokens[0].get());
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->SelectFile(qx::kFidADF), CKR_OK);
        ASSERT_EQ(token->CreateRSAReference(kPub, kPrv, 1024), CKR_OK);
    }
    void TearDown() override
    {
        context.reset();
        sink.tokens.clear();
    }

    // Writes a fresh key pair from its components, then signs with it; "ok"
    // when python3-cryptography verifies the card's signature.
    std::string WriteAndSign()
    {
        const auto parts = Words(Py("rsa-gen 1024"));
        if (parts.size() != 3) return "no key";
        const Bytes n = Unhex(parts[0]), e = Unhex(parts[1]);
        Bytes d = Unhex(parts[2]);
        Ctl("transcript-clear");
        CK_RV rv = token->RSAWritePrvKey(kPrv, n, d, e, false);
        if (rv != CKR_OK) return "write " + std::to_string(rv);
        if (!token->SmOn() && Ctl("transcript").find(Hex(d)) != std::string::npos) return "exponent sent in clear";
        const Bytes msg(37, 0x5A);
        Bytes sig(128);
        CK_ULONG sigLen = sig.size();
        rv = token->RSASign(kPrv, msg.data(), msg.size(), sig.data(), &sigLen, 0x40, 0);
        if (rv != CKR_OK) return "sign " + std::to_string(rv);
        sig.resize(sigLen);
        return Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig));
    }

    static constexpr uint16_t kPub = 0x7331, kPrv = 0x7332;
    harness::TokenSink sink;
    std::unique_ptr<qx::ReaderContext> context;
    qx::CTokenZarq* token = nullptr;
};

// The card lost power: the command that meets it gets no answer and fails
// (unless the monitor's status poll brought the card up first), and the
// reader brings the card up again, so every later command works. The key
// agreed before is gone on both sides: the next write agrees a new one.
TEST_F(KeyWritesAfterReset, PowerLossFailsOneCommandAndTheNextWriteAgreesAgain)
{
    ASSERT_EQ(WriteAndSign(), "ok");
    ASSERT_EQ(Ctl("reset"), "");
    (void)token->SelectFile(qx::kFidADF);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(token->SelectFile(qx::kFidADF), CKR_OK) << "command " << i << " after the reset";
    EXPECT_EQ(WriteAndSign(), "ok");
}

// Another process starting up powers the card up again, unseen by this one;
// it selects the application as any client does.
TEST_F(KeyWritesAfterReset, AnotherProcessPoweringTheCardUpBetweenWrites)
{
    ASSERT_EQ(WriteAndSign(), "ok");
    const harness::Output client =
        harness::RunToEnd({harness::BuildPath("tests/token/token_emu_client"), "command", "001"});
    EXPECT_NE(client.text.find("command=0"), std::string::npos);
    EXPECT_EQ(WriteAndSign(), "ok");
}

}  // namespace
