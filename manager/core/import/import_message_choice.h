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

// The choice for an import on `slot` that returned `result`, the module asked
// first whether the token is still there: a token pulled amid the import
// fails a card command before the removal reaches the slot model, and its
// failure would read as the file's.
ImportMsgChoice ChooseImportMessage(int result, CK_FUNCTION_LIST* f, CK_SLOT_ID slot);

// The translated text of a choice; 5031 carries the slot's RSA key-pair range.
std::string ImportMessageText(const ImportMsgChoice& choice, CK_ULONG rsaMin, CK_ULONG rsaMax);

}  // namespace mgr
