// Fingerprint operations of the token and the fingerprint log-in loop against
// the emulated Fingrel card with simulated fingers: enrolment, verification,
// non-matching fingers, cancel and removal during the loop, delete and clear,
// and the token information of a token with an enrolled finger.
#include <chrono>
#include <thread>

#include "tests/token/auth/card_device.h"

namespace qxauth {
namespace {

class FingerTest : public AuthTest {
protected:
    void StartWithFinger(uint16_t id, const std::string& name, bool loginSurvivesChannel = false)
    {
        Start(true, {}, [&](zemu::CardProfile& p) { p.loginClearedOnChannelOpen = !loginSurvivesChannel; });
        ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
        Enrol(id, name, true);
        Auth()->Deauthenticate(qx::kUserPinRef);
    }
    void Enrol(uint16_t id, const std::string& name, bool first)
    {
        Finger({"place", name});
        uint8_t done = 9;
        for (uint32_t step = 1; step <= 5; ++step) {
            ASSERT_EQ(token->doEnrollFinger(id, step, &done), CKR_OK) << step;
            EXPECT_EQ(done, step == 5 && first ? 1 : 0);
        }
        Finger({"lift"});
    }
    CK_RV FingerLogIn(uint32_t timeoutMs) { return Auth()->Authenticate(qx::kUserPinRef, nullptr, 0, timeoutMs); }
};

TEST_F(FingerTest, EnrolmentMakesTheFingerprintFunctionActive)
{
    Start(true);
    EXPECT_FALSE(token->isBioActive());
    CK_ULONG length = 16;
    size_t mark = Mark();
    EXPECT_EQ(token->doGetFingerCount(nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Since(mark).size(), 0u);
    // A PIN-less log-in without an enrolled finger is refused at once.
    EXPECT_EQ(FingerLogIn(0), CKR_ARGUMENTS_BAD);
    uint8_t done = 0;
    Finger({"place", "left thumb"});
    EXPECT_EQ(token->doEnrollFinger(3, 1, &done), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    Finger({"lift"});
    EXPECT_EQ(token->doEnrollFinger(3, 1, &done), qx::QXR_FINGER_TOUCH_AGAIN);
    EXPECT_EQ(token->doEnrollFinger(3, 6, &done), CKR_ARGUMENTS_BAD);
    Enrol(3, "left thumb", true);
    uint8_t map[32] = {};
    length = 32;
    ASSERT_EQ(token->doGetFingerCount(map, &length), CKR_OK);
    EXPECT_EQ(map[0], 0x08);
    EXPECT_TRUE(token->isBioActive());
    // The first finger marks the user PIN initialised and no longer to be changed.
    uint32_t flags = Flags();
    EXPECT_EQ(flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_EQ(flags & CKF_USER_PIN_INITIALIZED, uint32_t(CKF_USER_PIN_INITIALIZED));
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulMinPinLen, 0u);
    EXPECT_EQ(info.ulMaxPinLen, 0u);
    EXPECT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    uint8_t model[16];
    ASSERT_EQ(token->GetTokenModel(model, 16), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 16), "FingrelZarq     ");
    // A second finger is no first enrolment.
    Enrol(5, "right index", false);
    // Re-authentication is not needed with fingers: nothing is sent.
    mark = Mark();
    EXPECT_EQ(Auth()->ReAuthenticate(), CKR_OK);
    EXPECT_EQ(Count(mark, 0x82, 0x01), 0);
}

TEST_F(FingerTest, TokenWithoutFingersReportsPinLengths)
{
    Start(true);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_NE(info.ulMaxPinLen, 0u);
    EXPECT_EQ(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
}

TEST_F(FingerTest, MatchingFingerLogsInAndGivesItsNumber)
{
    StartWithFinger(7, "alice");
    Finger({"place", "alice", "once"});
    CK_ULONG finger = 0;
    EXPECT_EQ(token->doVerifyFinger(&finger), CKR_OK);
    EXPECT_EQ(finger, 7u);
    EXPECT_EQ(token->doVerifyFinger(&finger), qx::QXR_FINGER_NO_MATCH);  // the one-shot finger went away
    Finger({"place", "alice"});
    EXPECT_EQ(FingerLogIn(0), CKR_OK);
    EXPECT_TRUE(token->IsLogIn());
    EXPECT_TRUE(Auth()->UserAuthenticated());
    uint32_t cached = 0;
    token->GetCachedPin(nullptr, &cached);
    EXPECT_EQ(cached, 0u);  // a finger caches no hash
}

TEST_F(FingerTest, NonMatchingFingerDoesNotLogInAndTheLoopPauses)
{
    StartWithFinger(7, "alice");
    Finger({"place", "bob"});
    const size_t mark = Mark();
    EXPECT_EQ(FingerLogIn(300), qx::QXR_FINGER_NO_MATCH);
    EXPECT_FALSE(token->IsLogIn());
    const int polls = Count(mark, 0xE6, 0x02);
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 10);  // ~100 ms apart, never back to back
}

TEST_F(FingerTest, CancelEndsALoopWithoutTimeOut)
{
    StartWithFinger(7, "alice");
    Finger({"place", "bob"});
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Auth()->CancelAuthenticate();
    });
    EXPECT_EQ(FingerLogIn(0), qx::QXR_FINGER_NO_MATCH);
    canceller.join();
    EXPECT_FALSE(token->IsLogIn());
    // A later log-in starts without the old cancel.
    Finger({"place", "alice"});
    EXPECT_EQ(FingerLogIn(0), CKR_OK);
}

TEST_F(FingerTest, RemovalEndsALoopWithoutTimeOut)
{
    StartWithFinger(7, "alice");
    std::thread puller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        device->removed = true;
    });
    EXPECT_EQ(FingerLogIn(0), CKR_DEVICE_REMOVED);
    puller.join();
    EXPECT_FALSE(token->IsLogIn());
}

TEST_F(FingerTest, LockedOutSensorEndsTheLoopAsWrongPin)
{
    StartWithFinger(7, "alice");
    Inject(0xE6, 0x6A80, 1, 1);  // the first E6 is the map read of isBioActive
    EXPECT_EQ(FingerLogIn(0), CKR_PIN_INCORRECT);
}

TEST_F(FingerTest, DeleteKeepsTheLastFingerAndClearRemovesAll)
{
    // The card's 69 85 for the last finger makes the exchange re-select the
    // application (a re-opened channel); the card keeps the log-in across it.
    StartWithFinger(7, "alice", true);
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    Enrol(9, "bob", false);
    EXPECT_EQ(token->doDeleteFinger(256), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->doDeleteFinger(8), CKR_DEVICE_ERROR);  // not enrolled
    EXPECT_EQ(token->doDeleteFinger(7), CKR_OK);
    EXPECT_EQ(token->doDeleteFinger(9), qx::QXR_FINGER_LAST_ONE);
    EXPECT_TRUE(token->isBioActive());
    EXPECT_EQ(token->doClearFinger(), CKR_OK);
    EXPECT_FALSE(token->isBioActive());
}

}  // namespace
}  // namespace qxauth
