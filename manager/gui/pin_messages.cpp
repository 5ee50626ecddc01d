// The messages of failed PIN operations.
#include "manager/gui/pin_messages.h"

#include "manager/core/p11_client.h"
#include "manager/gui/message_box.h"
#include "manager/gui/wx_lang.h"

namespace {

// Shared by the user-PIN and SO-PIN entry points, which differ only in `so`. Token facts are
// gathered here, and ChoosePinMessage alone decides whether a box appears and what it says.
void ViewErrorPinMsg(bool so, unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    PinFailureFacts facts;
    // With a null function list the token is never queried, and the chooser sees haveList false.
    facts.haveList = list != nullptr;
    // The token is asked only when the status alone does not decide.
    if (facts.haveList && !PinStatusDecides(rv)) {
        // Zero-initialised, so the flags passed on are 0 when C_GetTokenInfo fails; its status is
        // kept in tokenInfoRv.
        CK_TOKEN_INFO info{};
        facts.tokenInfoRv = list->C_GetTokenInfo(slotId, &info);
        facts.tokenFlags = info.flags;
        auto getPinInfo = mgr::AuxEntryOf<mgr::E_GetPinInfo_t>(GetP11AuxFunc(), mgr::kAuxGetPinInfo);
        // False both when the module offers no PIN-info entry and when the call fails.
        facts.havePinInfo = getPinInfo != nullptr && getPinInfo(slotId, &facts.pinInfo) == CKR_OK;
    }
    const PinMsgChoice c = ChoosePinMessage(so, rv, facts);
    if (c.show) ShowMsgText(parent, Utf8ToWx(c.text));
}

}  // namespace

void ViewErrorUsrPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    ViewErrorPinMsg(false, rv, list, slotId, parent);
}

void ViewErrorSOPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent)
{
    ViewErrorPinMsg(true, rv, list, slotId, parent);
}
