// What the import dialog shows and does after an import road returned a
// non-zero result code: chosen apart from any window.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

namespace mgr {

struct ImportMsgChoice {
    enum After { kStay, kStayClearPassword, kEndFailed };
    unsigned long id = 0;
    const char* text = "";  // the default text
    After after = kStay;
};

// `tokenPresent`: the slot still holds its token after the import.
ImportMsgChoice ChooseImportMessage(int result, bool tokenPresent);

// The translated text of a choice; 5031 carries the slot's RSA key-pair range.
std::string ImportMessageText(const ImportMsgChoice& choice, CK_ULONG rsaMin, CK_ULONG rsaMax);

}  // namespace mgr
