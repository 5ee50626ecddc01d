// The import dialog's messages for the roads' result codes.
#include "manager/core/import/import_message_choice.h"

#include <climits>

#include "manager/core/import/import_types.h"
#include "manager/core/token_presence.h"
#include "manager/core/translated_format.h"
#include "share/source/multilang/multilang.h"

namespace mgr {

namespace {

constexpr unsigned long kMsgKeySize = 5031;
constexpr char kKeySizeText[] = "Only support %d-%d bit RSA key pair!";

// Clamps to INT_MAX so a range bound too large for int cannot turn negative in the %d text.
int AsInt(CK_ULONG v) { return v > static_cast<CK_ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

ImportMsgChoice ChooseImportMessage(int result, bool tokenPresent)
{
    using C = ImportMsgChoice;
    // A missing token outranks every result code, since a pulled token makes card commands fail
    // with codes that would otherwise blame the file.
    if (!tokenPresent) return {5020, "Token is removed!", C::kStay};
    switch (result) {
        case kImportBadPassword:
            // Only a wrong password clears the password field and only a create failure ends the
            // dialog as failed; every other message keeps it open for another try.
            return {5025, "Wrong password!", C::kStayClearPassword};
        case kImportCreateFailed:
            return {5026, "No enough space!", C::kEndFailed};
        case kImportNoFile:
            return {5027, "File not found!", C::kStay};
        case kImportNotSupported:
            return {5030, "Not supported certificate!", C::kStay};
        case 6:
            return {5020, "Token is removed!", C::kStay};
        case kImportKeySize:
            return {kMsgKeySize, kKeySizeText, C::kStay};
        case kImportKeyType:
            return {5032, "Not supported certificate!", C::kStay};
        case kImportNotLoggedIn:
            return {5035, "Logon is timeout!", C::kStay};
        // CK_RV values reach here unchanged through CreateResult, so this case compares the
        // PKCS#11 code itself; result 5 has no case and falls to the unknown-error default.
        case static_cast<int>(CKR_SESSION_HANDLE_INVALID):
            return {5034, "Invalid session handle due to other operation.", C::kStay};
        default:
            return {5015, "Unkown error!", C::kStay};
    }
}

ImportMsgChoice ChooseImportMessage(int result, CK_FUNCTION_LIST* f, CK_SLOT_ID slot)
{
    return ChooseImportMessage(result, ModuleSeesToken(f, slot));
}

std::string ImportMessageText(const ImportMsgChoice& choice, CK_ULONG rsaMin, CK_ULONG rsaMax)
{
    // Only 5031 is formatted, e.g. a range of 1024 and 2048 fills the two %d of its text; every
    // other id is translated as it stands.
    if (choice.id == kMsgKeySize) return FormatTranslated(kMsgKeySize, kKeySizeText, AsInt(rsaMin), AsInt(rsaMax));
    return arune::Tr(choice.id, choice.text);
}

}  // namespace mgr
