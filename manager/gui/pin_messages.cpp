// The messages of failed PIN operations.
#include "manager/gui/pin_messages.h"

#include "manager/core/p11_client.h"
#include "manager/core/translated_format.h"
#include "manager/gui/message_box.h"
#include "manager/gui/wx_lang.h"

namespace {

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

const PinTexts kUser = {801, "Token is blocked by User PIN.", 802, "The PIN is too long", CKF_USER_PIN_LOCKED, 803,
                        "Wrong PIN!\n\n The token is blocked.", CKF_USER_PIN_FINAL_TRY, 804,
                        "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
                        805, "Wrong PIN.\n\n This is left times is>>%d"};
const PinTexts kSo = {835, "Token is blocked by SO PIN!", 836, "SO PIN is too long!", CKF_SO_PIN_LOCKED, 837,
                      "Wrong SO PIN\n\nYour token is blocked by SO PIN!", CKF_SO_PIN_FINAL_TRY, 838,
                      "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
                      839, "Wrong SO PIN.\n\n This is left times is>>%d"};

PinMsgChoice Plain(unsigned long id, const char* def)
{
    PinMsgChoice c;
    c.show = true;
    c.id = id;
    c.text = WxToUtf8(__(id, def));
    return c;
}

void ViewErrorPinMsg(bool so, unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    PinFailureFacts facts;
    facts.haveList = list != nullptr;
    // The token is asked only when the status alone does not decide.
    if (facts.haveList && rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN && rv != CKR_TOKEN_NOT_RECOGNIZED &&
        rv != CKR_PIN_LOCKED && rv != CKR_PIN_LEN_RANGE) {
        CK_TOKEN_INFO info{};
        facts.tokenInfoRv = list->C_GetTokenInfo(slotId, &info);
        facts.tokenFlags = info.flags;
        auto getPinInfo = mgr::AuxEntryOf<mgr::E_GetPinInfo_t>(GetP11AuxFunc(), mgr::kAuxGetPinInfo);
        facts.havePinInfo = getPinInfo != nullptr && getPinInfo(slotId, &facts.pinInfo) == CKR_OK;
    }
    const PinMsgChoice c = ChoosePinMessage(so, rv, facts);
    if (c.show) ShowMsgText(parent, Utf8ToWx(c.text));
}

}  // namespace

PinMsgChoice ChoosePinMessage(bool so, CK_RV rv, const PinFailureFacts& facts)
{
    const PinTexts& t = so ? kSo : kUser;
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (rv == CKR_TOKEN_NOT_RECOGNIZED) return Plain(10129, "Card not recognized");
    if (rv == CKR_PIN_LOCKED) return Plain(t.blockedId, t.blocked);
    if (rv == CKR_PIN_LEN_RANGE) return Plain(t.lengthId, t.length);
    if (!facts.haveList) return {};
    if (facts.tokenInfoRv != CKR_OK) {
        PinMsgChoice c;
        c.show = true;
        c.text = mgr::FormatText(" [0x%08lx]", static_cast<unsigned long>(facts.tokenInfoRv));
        return c;
    }
    if (facts.tokenFlags & t.lockedFlag) return Plain(t.lockedId, t.locked);
    if (facts.tokenFlags & t.finalFlag) return Plain(t.finalId, t.final);
    if (!facts.havePinInfo) return {};
    PinMsgChoice c;
    c.show = true;
    c.id = t.leftId;
    c.text = mgr::FormatTranslated(t.leftId, t.left, static_cast<int>(so ? facts.pinInfo.soLeftTries : facts.pinInfo.userLeftTries));
    return c;
}

void ViewErrorUsrPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    ViewErrorPinMsg(false, rv, list, slotId, parent);
}

void ViewErrorSOPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    ViewErrorPinMsg(true, rv, list, slotId, parent);
}
