// PIN log-in through the authentication manager against the emulated card:
// the status-word table of VERIFY (result, PIN flags, log-in state), wrong
// tries down to the lock, unblock, PIN change, re-authentication after a
// power cycle, and the refusals that send no command.
#include <cstring>

#include "tests/token/auth/card_device.h"

namespace qxauth {
namespace {

constexpr uint32_t kInitialFlags = 0x0088040D;
constexpr uint32_t kPinStatus = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

struct VerifyRow {
    const char* name;
    bool rightPin;
    std::vector<uint16_t> injected;  // answers to the VERIFY commands, in order (empty VERIFY included)
    CK_RV result;
    uint32_t pinFlags;  // user status flags afterwards
    int verifiesWithData;
    int emptyVerifies;
    // Without secure messaging: under it the exchange answers 94 03 itself by
    // re-opening the channel, whose EXTERNAL AUTHENTICATE shares INS 82.
    bool plain = false;
};

class PinTable : public AuthTest, public ::testing::WithParamInterface<VerifyRow> {};

TEST_P(PinTable, StatusWordGivesResultFlagsAndLogInState)
{
    const VerifyRow& row = GetParam();
    Start(false, {}, [&](zemu::CardProfile& p) {
        if (row.plain) {
            p.sm = zemu::SmKind::None;
            p.smRequired = false;
        }
    });
    for (size_t i = 0; i < row.injected.size(); ++i) Inject(0x82, row.injected[i], 1, uint32_t(i));
    const size_t mark = Mark();
    const CK_RV rv = LogIn(qx::kUserPinRef, row.rightPin ? "12345678" : "11111111");
    EXPECT_EQ(rv, row.result);
    EXPECT_EQ(Flags() & kPinStatus, row.pinFlags);
    EXPECT_EQ(Flags() & ~kPinStatus, kInitialFlags);
    // The log-in state always agrees with the result.
    EXPECT_EQ(token->IsLogIn(), rv == CKR_OK);
    EXPECT_EQ(Auth()->UserAuthenticated(), rv == CKR_OK);
    uint32_t cached = 0;
    token->GetCachedPin(nullptr, &cached);
    EXPECT_EQ(cached, rv == CKR_OK ? 24u : 0u);
    int withData = 0, empty = 0;
    for (const Seen& s : Since(mark))
        if (s.ins == 0x82 && s.p1 == 0x01) (s.data.empty() ? empty : withData)++;
    EXPECT_EQ(withData, row.verifiesWithData);
    EXPECT_EQ(empty, row.emptyVerifies);
}

INSTANTIATE_TEST_SUITE_P(
    Verify, PinTable,
    ::testing::Values(
        VerifyRow{"right", true, {}, CKR_OK, 0, 1, 0},
        VerifyRow{"wrong", false, {}, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 1, 1},
        VerifyRow{"twoLeft", false, {0x63C2, 0x63C2}, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 1, 1},
        VerifyRow{"oneLeft",
                  false,
                  {0x63C1, 0x63C1},
                  CKR_PIN_INCORRECT,
                  CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                  1,
                  1},
        VerifyRow{"noneLeft", false, {0x63C0, 0x63C0}, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 1, 1},
        VerifyRow{"blocked", true, {0x6983, 0x6983}, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 1, 1},
        // An empty VERIFY answering 90 00 after a failed one is no log-in.
        VerifyRow{"emptyVerifyOk", true, {0x63C5, 0x9000}, CKR_PIN_INCORRECT, 0, 1, 1},
        VerifyRow{"emptyVerifyFails", true, {0x63C5, 0x6F00}, CKR_DEVICE_ERROR, 0, 1, 1},
        // A VERIFY the card fails for its own reasons spends no try: a device error, the flags as they were.
        VerifyRow{"cardError6F00", true, {0x6F00}, CKR_DEVICE_ERROR, 0, 1, 0},
        VerifyRow{"cardError6A88", false, {0x6A88}, CKR_DEVICE_ERROR, 0, 1, 0},
        VerifyRow{"cardError6984", true, {0x6984}, CKR_DEVICE_ERROR, 0, 1, 0},
        VerifyRow{"cardError6700", false, {0x6700}, CKR_DEVICE_ERROR, 0, 1, 0},
        VerifyRow{"repeatedFourTimes", true, {0x9403, 0x9403, 0x9403, 0x9403}, CKR_DEVICE_ERROR, 0, 4, 0, true}),
    [](const ::testing::TestParamInfo<VerifyRow>& info) { return std::string(info.param.name); });

TEST_F(AuthTest, ExchangeFailuresAreDeviceErrorsNotWrongPins)
{
    Start();
    uint8_t cryptogram[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    device->removed = true;
    EXPECT_EQ(token->VerifyPIN(qx::kUserPinRef, cryptogram, 8), CKR_DEVICE_ERROR);
    device->removed = false;
    // The channel keeps failing on VERIFY: the exchange reopens it, then gives up.
    Inject(0x82, 0x6988, 20);
    const size_t mark = Mark();
    EXPECT_EQ(token->VerifyPIN(qx::kUserPinRef, cryptogram, 8), CKR_DEVICE_ERROR);
    EXPECT_FALSE(token->IsLogIn());
    device->WithCard([](zemu::ZarqCard& c) { c.Faults().injections.clear(); });
    EXPECT_EQ(Count(mark, 0xD6), 0);
    EXPECT_EQ(Flags(), kInitialFlags);
}

TEST_F(AuthTest, WrongTriesLockThenSoUnblocks)
{
    Start();
    uint32_t n = 0;
    EXPECT_EQ(Auth()->GetAuthMaxTries(qx::kUserPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(Auth()->GetAuthMaxTries(qx::kSoPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 6u);
    for (uint32_t left = 5; left >= 1; --left) {
        EXPECT_EQ(LogIn(qx::kUserPinRef, "wrong pin"), CKR_PIN_INCORRECT);
        EXPECT_EQ(Auth()->GetAuthLeftTries(qx::kUserPinRef, &n), CKR_OK);
        EXPECT_EQ(n, left);
        EXPECT_EQ(Flags() & kPinStatus,
                  left == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW);
    }
    EXPECT_EQ(LogIn(qx::kUserPinRef, "wrong pin"), CKR_PIN_LOCKED);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_PIN_LOCKED);
    EXPECT_EQ(Flags() & kPinStatus, CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Auth()->GetAuthLeftTries(qx::kUserPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 0u);

    // Unblocking needs the SO (the user key's change condition is 96, the SO's state 08 is within it).
    const Bytes fresh = HashOf("new user pin");
    EXPECT_EQ(Auth()->UnblockAuthenticator(qx::kUserPinRef, fresh.data(), 20), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Auth()->UnblockAuthenticator(qx::kUserPinRef, fresh.data(), fresh.size()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(qx::kSoPinRef, "87654321"), CKR_OK);
    EXPECT_TRUE(Auth()->SoAuthenticated());
    EXPECT_EQ(Auth()->UnblockAuthenticator(qx::kUserPinRef, fresh.data(), fresh.size()), CKR_OK);
    EXPECT_EQ(Flags() & (kPinStatus | CKF_USER_PIN_TO_BE_CHANGED), CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(Auth()->GetAuthLeftTries(qx::kUserPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "new user pin"), CKR_OK);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_PIN_INCORRECT);
}

TEST_F(AuthTest, LogInCachesTheHashAndWritesNoFileWhenNothingChanges)
{
    Start();
    const size_t mark = Mark();
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    uint8_t cached[24] = {};
    uint32_t length = 0;
    EXPECT_EQ(Auth()->GetCachedPin(cached, &length), CKR_OK);
    EXPECT_EQ(Bytes(cached, cached + length), HashOf("12345678"));
    EXPECT_EQ(Count(mark, 0xD6), 0);
    std::vector<Seen> seen = Since(mark);
    ASSERT_GE(seen.size(), 2u);
    // GET CHALLENGE of 8 bytes, then VERIFY 01 81 with the 8-byte cryptogram.
    bool sawVerify = false;
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i].ins == 0x82) {
            sawVerify = true;
            EXPECT_EQ(seen[i - 1].ins, 0x84);
            EXPECT_EQ(seen[i].p2, 0x81);
            EXPECT_EQ(seen[i].data.size(), 8u);
        }
    EXPECT_TRUE(sawVerify);
    qx::AuthInfo info;
    EXPECT_EQ(Auth()->GetAuthInfo(qx::kUserPinRef, &info), CKR_OK);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.flags, 1u);
    EXPECT_EQ(Auth()->GetAuthInfo(qx::kSoPinRef, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0u);

    Auth()->Deauthenticate(qx::kUserPinRef);
    EXPECT_FALSE(token->IsLogIn());
    token->GetCachedPin(nullptr, &length);
    EXPECT_EQ(length, 0u);
    // Nothing to log in with: no command.
    EXPECT_EQ(Auth()->Authenticate(qx::kUserPinRef, nullptr, 0, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(AuthTest, ChangePinNeedsTheOldPinAndClearsToBeChanged)
{
    Start();
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    const Bytes oldHash = HashOf("12345678"), newHash = HashOf("abcdefgh"), bad = HashOf("nope");
    // Wrong old PIN: refused, the key stays, the user is logged out.
    size_t mark = Mark();
    EXPECT_EQ(Auth()->ChangeAuthenticator(qx::kUserPinRef, bad.data(), 24, newHash.data(), 24), CKR_PIN_INCORRECT);
    EXPECT_EQ(Count(mark, 0xE5), 0);
    EXPECT_FALSE(token->IsLogIn());
    EXPECT_EQ(Flags() & kPinStatus, CKF_USER_PIN_COUNT_LOW);
    // An empty VERIFY that answers 90 00 after a failed one proves nothing.
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    Inject(0x82, 0x63C5, 1, 0);
    Inject(0x82, 0x9000, 1, 1);
    mark = Mark();
    EXPECT_EQ(Auth()->ChangeAuthenticator(qx::kUserPinRef, oldHash.data(), 24, newHash.data(), 24), CKR_PIN_INCORRECT);
    EXPECT_EQ(Count(mark, 0xE5), 0);
    // The card failing the check of the old PIN spends no try: a device
    // error, the flags as they were, nothing written.
    for (uint16_t sw : {0x6F00, 0x6A88}) {
        ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
        Inject(0x82, sw, 1, 0);
        mark = Mark();
        EXPECT_EQ(Auth()->ChangeAuthenticator(qx::kUserPinRef, oldHash.data(), 24, newHash.data(), 24),
                  CKR_DEVICE_ERROR)
            << std::hex << sw;
        EXPECT_EQ(Count(mark, 0xE5), 0);
        EXPECT_EQ(Flags() & kPinStatus, 0u);
    }
    // Lengths: 16 bytes to the token, 20 to the manager, both refused without a command.
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    mark = Mark();
    EXPECT_EQ(token->ChangePIN(qx::kUserPinRef, oldHash.data(), 16, newHash.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Auth()->ChangeAuthenticator(qx::kUserPinRef, oldHash.data(), 20, newHash.data(), 24), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Since(mark).size(), 0u);

    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    EXPECT_EQ(Auth()->ChangeAuthenticator(qx::kUserPinRef, oldHash.data(), 24, newHash.data(), 24), CKR_OK);
    const uint32_t flags = Flags();
    EXPECT_EQ(flags & (kPinStatus | CKF_USER_PIN_TO_BE_CHANGED), 0u);
    EXPECT_EQ(flags & CKF_SO_PIN_TO_BE_CHANGED, uint32_t(CKF_SO_PIN_TO_BE_CHANGED));
    // The cache follows the change, so a re-authentication proves the new PIN.
    uint8_t cached[24];
    uint32_t length = 0;
    token->GetCachedPin(cached, &length);
    EXPECT_EQ(Bytes(cached, cached + length), newHash);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "abcdefgh"), CKR_OK);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_PIN_INCORRECT);
}

TEST_F(AuthTest, LostLogInAfterAPowerCycleIsRestoredByOneReAuthentication)
{
    Start();
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    const uint8_t data[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    ASSERT_EQ(token->WriteBinary(0x2400, 0, data, 4), CKR_OK);
    PowerCycle();
    const size_t mark = Mark();
    const uint8_t next[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(token->WriteBinary(0x2400, 0, next, 4), CKR_OK);
    // 2400 is written under the user condition: 69 82, one VERIFY, the UPDATE again.
    std::vector<Seen> seen = Since(mark);
    int updates = 0, verifies = 0, refused = 0;
    for (const Seen& s : seen) {
        updates += s.ins == 0xD6;
        refused += s.ins == 0xD6 && s.sw == 0x6982;
        verifies += s.ins == 0x82 && s.p1 == 0x01 && !s.data.empty();
    }
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(verifies, 1);
    EXPECT_TRUE(token->IsLogIn());
    // The re-authentication left the selection alone: the bytes are in 2400.
    EXPECT_EQ(Bytes(AppFile(0x2400)->content.begin(), AppFile(0x2400)->content.begin() + 4), Bytes(next, next + 4));
    EXPECT_EQ(Bytes(AppFile(0x2460)->content.begin() + 32, AppFile(0x2460)->content.begin() + 36),
              (Bytes{0x0D, 0x04, 0x88, 0x00}));
}

TEST_F(AuthTest, ReAuthenticationWithoutACachedHashSendsNothing)
{
    Start();
    size_t mark = Mark();
    EXPECT_EQ(Auth()->ReAuthenticate(), CKR_GENERAL_ERROR);  // nobody logged in
    Auth()->SetLoginFlag(1);
    token->SetUserLoggedIn(true);
    EXPECT_EQ(Auth()->ReAuthenticate(), CKR_GENERAL_ERROR);  // logged in, but no hash
    EXPECT_EQ(Since(mark).size(), 0u);
    // And the exchange then reports the card's refusal instead of looping.
    PowerCycle();
    const uint8_t data[1] = {0};
    mark = Mark();
    EXPECT_EQ(token->WriteBinary(0x2400, 0, data, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Count(mark, 0x82, 0x01), 0);
}

TEST_F(AuthTest, SetTriesWritesOnlyTheCachedHashOfThatPin)
{
    Start();
    size_t mark = Mark();
    EXPECT_EQ(Auth()->SetTries(qx::kUserPinRef, 5, 5), CKR_GENERAL_ERROR);
    ASSERT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    EXPECT_EQ(Auth()->SetTries(qx::kSoPinRef, 5, 5), CKR_GENERAL_ERROR);
    EXPECT_EQ(Count(mark, 0xE5), 0);
    EXPECT_EQ(Auth()->SetTries(qx::kUserPinRef, 9, 3), CKR_OK);
    uint32_t n = 0;
    EXPECT_EQ(Auth()->GetAuthLeftTries(qx::kUserPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(LogIn(qx::kUserPinRef, "12345678"), CKR_OK);
    EXPECT_EQ(Auth()->GetAuthLeftTries(qx::kUserPinRef, &n), CKR_OK);
    EXPECT_EQ(n, 9u);
}

TEST_F(AuthTest, ReferencesAndSoLogOut)
{
    Start();
    uint32_t ref = 0;
    EXPECT_EQ(Auth()->GetRefByP11Type(CKU_CONTEXT_SPECIFIC, &ref), CKR_OK);
    EXPECT_EQ(ref, qx::kUserPinRef);
    EXPECT_EQ(Auth()->GetRefByP11Type(CKU_SO, &ref), CKR_OK);
    EXPECT_EQ(ref, qx::kSoPinRef);
    EXPECT_EQ(Auth()->GetRefByP11Type(3, &ref), qx::QXR_NOT_SUPPORTED);
    EXPECT_EQ(Auth()->GetRefByMiniDriverID(2, &ref), CKR_OK);
    EXPECT_EQ(ref, qx::kSoPinRef);
    EXPECT_EQ(Auth()->GetRefByMiniDriverID(3, &ref), qx::QXR_NOT_SUPPORTED);
    ASSERT_EQ(LogIn(qx::kSoPinRef, "87654321"), CKR_OK);
    EXPECT_TRUE(token->IsLogIn());
    Auth()->Deauthenticate(qx::kSoPinRef);
    EXPECT_FALSE(token->IsLogIn());
    EXPECT_FALSE(Auth()->SoAuthenticated());
}

}  // namespace
}  // namespace qxauth
