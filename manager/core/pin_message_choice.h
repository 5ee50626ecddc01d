// The message a failed PIN operation shows: chosen from the status, the
// token's flags and the tries left, apart from any window.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

#include "manager/core/aux_list.h"

struct PinMsgChoice {
    bool show = false;
    unsigned long id = 0;  // 0: the text is the bracketed status, never translated
    std::string text;      // the translated (or default) text, formatted
};

// What the module told about the token after the failure.
struct PinFailureFacts {
    bool haveList = false;       // a Cryptoki list was there
    CK_RV tokenInfoRv = CKR_OK;  // C_GetTokenInfo's status
    CK_FLAGS tokenFlags = 0;
    bool havePinInfo = false;  // an auxiliary list and E_GetPinInfo succeeded
    mgr::_AUX_PIN_INFO pinInfo{};
};

// Whether the status alone decides the message (the token need not be asked
// for its flags and tries).
bool PinStatusDecides(CK_RV rv);

// The user's (so == false) or the security officer's message for `rv`.
PinMsgChoice ChoosePinMessage(bool so, CK_RV rv, const PinFailureFacts& facts);
