// The choice of the message for a failed PIN operation, over the statuses,
// token flags and tries left that decide it.
#include <string>

#include <gtest/gtest.h>

#include "manager/core/pin_message_choice.h"

namespace {

// Each row gives ChoosePinMessage one failed status for one side, plus the token facts gathered
// after it. It then checks whether a message is shown and, when one is, its exact id and text.
TEST(PinMessages, Table)
{
    // `so` picks the security officer side over the user. `rv` is the status of the failed call.
    // The remaining fields are copied into PinFailureFacts.
    struct Case {
        bool so;
        CK_RV rv;
        bool haveList;
        CK_RV infoRv;
        CK_FLAGS flags;
        bool havePinInfo;
        unsigned long id;
        const char* text;  // null: nothing shown
    };
    const CK_FLAGS userLocked = CKF_USER_PIN_LOCKED, userFinal = CKF_USER_PIN_FINAL_TRY;
    // Success and already-logged-in show nothing. A wrong PIN shows nothing when the slot list or
    // PIN info is missing. When the token-info call itself fails, the text is that status written
    // as eight hex digits: CKR_DEVICE_REMOVED is 0x32 in the standard. A device error gives id
    // 5038 on either side, even with an SO final-try flag set.
    const Case cases[] = {
        {false, CKR_OK, true, CKR_OK, 0, true, 0, nullptr},
        {false, CKR_USER_ALREADY_LOGGED_IN, true, CKR_OK, 0, true, 0, nullptr},
        {false, CKR_TOKEN_NOT_RECOGNIZED, false, CKR_OK, 0, false, 10129, "Card not recognized"},
        {true, CKR_TOKEN_NOT_RECOGNIZED, false, CKR_OK, 0, false, 10129, "Card not recognized"},
        {false, CKR_PIN_LOCKED, true, CKR_OK, 0, true, 801, "Token is blocked by User PIN."},
        {true, CKR_PIN_LOCKED, true, CKR_OK, 0, true, 835, "Token is blocked by SO PIN!"},
        {false, CKR_PIN_LEN_RANGE, true, CKR_OK, 0, true, 802, "The PIN is too long"},
        {true, CKR_PIN_LEN_RANGE, true, CKR_OK, 0, true, 836, "SO PIN is too long!"},
        {false, CKR_PIN_INCORRECT, false, CKR_OK, 0, true, 0, nullptr},
        {false, CKR_PIN_INCORRECT, true, CKR_DEVICE_REMOVED, userLocked, true, 0, " [0x00000032]"},
        {false, CKR_PIN_INCORRECT, true, CKR_OK, userLocked | userFinal, true, 803,
         "Wrong PIN!\n\n The token is blocked."},
        {false, CKR_PIN_INCORRECT, true, CKR_OK, userFinal, true, 804,
         "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked."},
        {true, CKR_PIN_INCORRECT, true, CKR_OK, CKF_SO_PIN_LOCKED, true, 837,
         "Wrong SO PIN\n\nYour token is blocked by SO PIN!"},
        {true, CKR_PIN_INCORRECT, true, CKR_OK, CKF_SO_PIN_FINAL_TRY, true, 838,
         "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked."},
        // The other side's flags do not count.
        {true, CKR_PIN_INCORRECT, true, CKR_OK, userLocked, true, 839, "Wrong SO PIN.\n\n This is left times is>>9"},
        {false, CKR_PIN_INCORRECT, true, CKR_OK, 0, false, 0, nullptr},
        {false, CKR_PIN_INCORRECT, true, CKR_OK, 0, true, 805, "Wrong PIN.\n\n This is left times is>>3"},
        // The token failed the check: a device message, never a wrong PIN, whatever the flags say.
        {false, CKR_DEVICE_ERROR, true, CKR_OK, 0, true, 5038, "The token reported an error. Please try again."},
        {true, CKR_DEVICE_ERROR, true, CKR_OK, CKF_SO_PIN_FINAL_TRY, true, 5038,
         "The token reported an error. Please try again."},
        {false, CKR_DEVICE_ERROR, false, CKR_OK, 0, false, 5038, "The token reported an error. Please try again."},
    };
    for (const Case& c : cases) {
        // Many rows share a status, so the trace adds the numeric status and the side to each
        // failure.
        SCOPED_TRACE(std::to_string(c.rv) + (c.so ? " so" : " user"));
        PinFailureFacts facts;
        facts.haveList = c.haveList;
        facts.tokenInfoRv = c.infoRv;
        facts.tokenFlags = c.flags;
        facts.havePinInfo = c.havePinInfo;
        // Every row gets the same PIN info. The SO rows' tries-left text shows the 9 and the user
        // rows' text shows the 3, so each side reads its own entry.
        facts.pinInfo = {10, 9, 10, 3, 0};
        const PinMsgChoice m = ChoosePinMessage(c.so, c.rv, facts);
        // Rows with a null text check only that nothing is shown; their id and text are never
        // compared.
        EXPECT_EQ(m.show, c.text != nullptr);
        if (c.text == nullptr) continue;
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.text, c.text);
    }
}

}  // namespace
