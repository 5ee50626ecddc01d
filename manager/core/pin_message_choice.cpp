// The choice of the message for a failed PIN operation.
#include "manager/core/pin_message_choice.h"

#include "manager/core/translated_format.h"
#include "share/source/multilang/multilang.h"

namespace {

// One role's message table. It holds each text with its translation id, and the token flags that
// select the locked and last-try messages.
struct PinTexts {
    unsigned long blockedId;
    const char* blocked;
    unsigned long lengthId;
    const char* length;
    CK_FLAGS lockedFlag;
    unsigned long lockedId;
    const char* locked;
    CK_FLAGS finalFlag;
    unsigned long finalId;
    const char* final;
    unsigned long leftId;
    const char* left;
};

const PinTexts kUser = {
    801,
    "Token is blocked by User PIN.",
    802,
    "The PIN is too long",
    CKF_USER_PIN_LOCKED,
    803,
    "Wrong PIN!\n\n The token is blocked.",
    CKF_USER_PIN_FINAL_TRY,
    804,
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
    805,
    "Wrong PIN.\n\n This is left times is>>%d"};
const PinTexts kSo = {
    835,
    "Token is blocked by SO PIN!",
    836,
    "SO PIN is too long!",
    CKF_SO_PIN_LOCKED,
    837,
    "Wrong SO PIN\n\nYour token is blocked by SO PIN!",
    CKF_SO_PIN_FINAL_TRY,
    838,
    "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
    839,
    "Wrong SO PIN.\n\n This is left times is>>%d"};

// A shown message whose text is what arune::Tr gives for `id` with `def`.
PinMsgChoice Plain(unsigned long id, const char* def)
{
    PinMsgChoice c;
    c.show = true;
    c.id = id;
    c.text = arune::Tr(id, def);
    return c;
}

}  // namespace

bool PinStatusDecides(CK_RV rv)
{
    // These six statuses are exactly the ones ChoosePinMessage answers before it reads `facts`, so
    // for them the caller need not query the token.
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_PIN_LOCKED ||
           rv == CKR_PIN_LEN_RANGE || rv == CKR_DEVICE_ERROR;
}

PinMsgChoice ChoosePinMessage(bool so, CK_RV rv, const PinFailureFacts& facts)
{
    const PinTexts& t = so ? kSo : kUser;
    // A successful log-in, or one already in place, shows nothing.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (rv == CKR_TOKEN_NOT_RECOGNIZED) return Plain(10129, "Card not recognized");
    if (rv == CKR_PIN_LOCKED) return Plain(t.blockedId, t.blocked);
    if (rv == CKR_PIN_LEN_RANGE) return Plain(t.lengthId, t.length);
    // The token failed the check: no try was spent, so no word of a wrong PIN.
    if (rv == CKR_DEVICE_ERROR) return Plain(5038, "The token reported an error. Please try again.");
    // Without a Cryptoki list nothing about the token is known, so no message is shown.
    if (!facts.haveList) return {};
    // When the token query itself failed, the message is only that status in hex, with id 0 so it
    // is not translated. For example, status 0x30 becomes " [0x00000030]".
    if (facts.tokenInfoRv != CKR_OK) {
        PinMsgChoice c;
        c.show = true;
        c.text = mgr::FormatText(" [0x%08lx]", static_cast<unsigned long>(facts.tokenInfoRv));
        return c;
    }
    // Locked is tested before final try, so a token flagged both ways shows the locked text.
    if (facts.tokenFlags & t.lockedFlag) return Plain(t.lockedId, t.locked);
    if (facts.tokenFlags & t.finalFlag) return Plain(t.finalId, t.final);
    // The last message needs the count of tries left; without it nothing is shown.
    if (!facts.havePinInfo) return {};
    PinMsgChoice c;
    c.show = true;
    c.id = t.leftId;
    // The role's own counter fills the %d. For example, 3 user tries left puts 3 into the user
    // text.
    c.text = mgr::FormatTranslated(t.leftId, t.left,
                                   static_cast<int>(so ? facts.pinInfo.soLeftTries : facts.pinInfo.userLeftTries));
    return c;
}
