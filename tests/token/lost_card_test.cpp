// An exchange that gets no answer (the card lost power, the reader failed):
// the reader is asked to bring the card up, the next command opens the
// connection anew, and a key agreement without an answer sends nothing.
#include "tests/token/token_fixture.h"

namespace qxtest {
namespace {

TEST_F(TokenTest, NoAnswerBringsTheCardUpAndTheNextCommandReconnects)
{
    Start(Profile::Plain);
    ASSERT_EQ(CKR_OK, token->SelectFile(qx::kFidADF));
    const int queriesBefore = device->statusQueries;
    card->FailDevice(0xA4);
    EXPECT_NE(CKR_OK, token->SelectFile(qx::kFidADF));
    EXPECT_EQ(queriesBefore + 1, device->statusQueries);
    EXPECT_FALSE(token->IsConnected());

    const size_t mark = Mark();
    EXPECT_EQ(CKR_OK, token->SelectFile(qx::kFidADF));
    // Probe, buffer size, application, OEM id; then the command itself.
    EXPECT_EQ((std::vector<std::string>{"0084", "00CA", "00A4", "00CA", "00A4"}), Headers(mark));
    EXPECT_EQ(CKR_OK, token->SelectFile(qx::kFidADF)) << "and the one after needs nothing more";
    EXPECT_EQ(mark + 6, device->sent.size());
}

TEST_F(TokenTest, KeyAgreementWithoutAnswerStopsTheWrite)
{
    Start(Profile::Plain);
    ASSERT_EQ(CKR_OK, token->EnsureConnected());
    card->FailDevice(0xEA);
    Bytes material(32, 0x42);
    EXPECT_EQ(CKR_DEVICE_ERROR, token->PrepareSensitiveData(material.data(), uint32_t(material.size())))
        << "no answer is no refusal: the material must not go out in clear";
    EXPECT_EQ(Bytes(32, 0x42), material);
    EXPECT_EQ(qx::ShareKeyState::None, token->GetShareKeyState());
}

}  // namespace
}  // namespace qxtest
