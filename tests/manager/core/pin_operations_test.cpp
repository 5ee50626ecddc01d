// The PIN dialogs' call sequences without a window, in this process against
// the module and the emulated token it runs under ("zarq-emu run --preset
// initialised"): each sequence's success, seen by a fresh log-in, and the
// step each refusal stops at.
#include <gtest/gtest.h>

#include <string>

#include "manager/core/p11_client.h"
#include "manager/core/pin_operations.h"
#include "manager/core/slot_mgr.h"
#include "tests/support/token_pins.h"

namespace {

using mgr::PinStep;

// Every test works on slot 1 of the running module, and that slot must hold a token. The function
// list and the slot manager are set up once for the whole suite.
class PinOperations : public ::testing::Test {
protected:
    // A fatal assertion here only ends this function. That is why SetUp checks p11Func again, so
    // that each test stops before using a null function list.
    static void SetUpTestSuite()
    {
        p11Func = GetP11Func();
        ASSERT_NE(p11Func, nullptr);
        ASSERT_TRUE(GetMgr_SlotMgr().Initialize());
    }
    void SetUp() override
    {
        ASSERT_NE(p11Func, nullptr);
        // The id must match the 1 that Login and Label pass straight to the module.
        slot = GetMgr_SlotMgr().GetSlot(1);
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(slot->TokenPresent());
    }

    // Whether `who` gets in with `pin` on a session of its own, left logged out.
    static CK_RV Login(CK_USER_TYPE who, const std::string& pin)
    {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = p11Func->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) return rv;
        // C_Login takes a non-const CK_UTF8CHAR pointer, so it is given a copy and the caller's
        // string is left as it was.
        std::string copy = pin;
        rv = p11Func->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size());
        // Logging out only after a success leaves the token logged out for the next check.
        if (rv == CKR_OK) p11Func->C_Logout(s);
        p11Func->C_CloseSession(s);
        return rv;
    }

    // Reads the label straight from the module, not through the slot, so the value does not depend
    // on the slot's cache.
    static std::string Label()
    {
        CK_TOKEN_INFO info{};
        if (p11Func->C_GetTokenInfo(1, &info) != CKR_OK) return "?";
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        // The label is a fixed blank-padded field, so trailing blanks are trimmed. An all-blank
        // label gives npos, and npos + 1 wraps to 0, so the result is an empty string.
        return label.substr(0, label.find_last_not_of(' ') + 1);
    }

    CMgr_Slot* slot = nullptr;
};

void ExpectOutcome(const mgr::PinOutcome& got, PinStep step, CK_RV rv)
{
    // The step is compared as an int so that gtest can print it on a mismatch.
    EXPECT_EQ(int(got.failed), int(step));
    EXPECT_EQ(got.rv, rv);
}

// For each side, a wrong current PIN stops at Login and a one-character new PIN stops at SetPin,
// after the log-in succeeded. Then the PIN is changed and changed back, so later tests still find
// the original PINs.
TEST_F(PinOperations, ChangePinForBothUsersAndTheStepOfEachRefusal)
{
    struct Row {
        CK_USER_TYPE who;
        const char* pin;
    };
    for (const Row& r : {Row{CKU_USER, harness::kUserPin}, Row{CKU_SO, harness::kSoPin}}) {
        SCOPED_TRACE(r.who);
        std::string wrong = "00000000", next = "abcd1234";
        ExpectOutcome(mgr::ChangePin(p11Func, *slot, r.who, wrong, next), PinStep::Login, CKR_PIN_INCORRECT);
        std::string current = r.pin, tooShort = "1";
        ExpectOutcome(mgr::ChangePin(p11Func, *slot, r.who, current, tooShort), PinStep::SetPin, CKR_PIN_LEN_RANGE);

        // The strings are set again before each reuse, so each call gets the intended PIN whatever
        // the earlier call left in them.
        current = r.pin;
        ExpectOutcome(mgr::ChangePin(p11Func, *slot, r.who, current, next), PinStep::None, CKR_OK);
        EXPECT_FALSE(slot->IsLoginAsUser());  // done means logged out
        EXPECT_EQ(Login(r.who, r.pin), CKR_PIN_INCORRECT);
        EXPECT_EQ(Login(r.who, "abcd1234"), CKR_OK);
        std::string back = r.pin;
        next = "abcd1234";
        ExpectOutcome(mgr::ChangePin(p11Func, *slot, r.who, next, back), PinStep::None, CKR_OK);
        EXPECT_EQ(Login(r.who, r.pin), CKR_OK);
    }
}

// A wrong SO PIN stops at Login and leaves the user PIN working. The right one sets a new user
// PIN, and a second call puts the original back.
TEST_F(PinOperations, SecurityOfficerGivesTheUserANewPin)
{
    std::string wrong = "00000000", next = "fresh123";
    ExpectOutcome(mgr::UnlockUserPin(p11Func, *slot, wrong, next), PinStep::Login, CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(CKU_USER, harness::kUserPin), CKR_OK);

    std::string so = harness::kSoPin;
    ExpectOutcome(mgr::UnlockUserPin(p11Func, *slot, so, next), PinStep::None, CKR_OK);
    EXPECT_EQ(Login(CKU_USER, "fresh123"), CKR_OK);
    so = harness::kSoPin;
    std::string back = harness::kUserPin;
    ExpectOutcome(mgr::UnlockUserPin(p11Func, *slot, so, back), PinStep::None, CKR_OK);
    EXPECT_EQ(Login(CKU_USER, harness::kUserPin), CKR_OK);
}

// A refused SO PIN stops at InitToken without touching the label. A successful run sets the label
// and the user PIN, keeps the SO PIN, and leaves the user PIN as first123.
TEST_F(PinOperations, InitializeTokenSetsTheLabelAndTheFirstUserPin)
{
    const std::string before = Label();
    std::string wrong = "00000000", user = "first123";
    ExpectOutcome(mgr::InitializeToken(p11Func, *slot, wrong, user, "Refused"), PinStep::InitToken, CKR_PIN_INCORRECT);
    EXPECT_EQ(Label(), before);

    std::string so = harness::kSoPin;
    ExpectOutcome(mgr::InitializeToken(p11Func, *slot, so, user, "Fresh token"), PinStep::None, CKR_OK);
    EXPECT_EQ(Label(), "Fresh token");
    EXPECT_EQ(slot->TokenLabel(), "Fresh token");  // the slot read the token again
    EXPECT_EQ(Login(CKU_USER, "first123"), CKR_OK);
    EXPECT_EQ(Login(CKU_SO, harness::kSoPin), CKR_OK);
}

}  // namespace
