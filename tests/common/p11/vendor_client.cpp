// A Cryptoki application with the whole module linked in, for the vendor
// entries against the emulated token. One reply line of "key=value" words per
// command line on standard input:
//   init | login SLOT PIN | loggedin SLOT | label SLOT | bio SLOT
//   count SLOT LEN [null]        E_GetFingerCount, buffer of 64 bytes filled with AA
//   enrol SLOT FINGER STEP | verify SLOT | delete SLOT FINGER | clear SLOT
//   lowinit SLOT LABEL SOPIN USERPIN | lowinit-null SLOT
//   events                       the auxiliary events queued so far, without waiting
//   waitfor SLOT EVENT           auxiliary events up to that one, waiting for it
// Log-in goes through the token's own log-in manager until the session calls
// offer it.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "common/p11/aux_list.h"
#include "common/p11/p11_env.h"
#include "common/p11/slot.h"
#include "common/p11/slot_manager.h"
#include "platform/cryptoki.h"
#include "token/iauth_manager.h"
#include "token/itoken.h"

namespace {

std::string Hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

std::shared_ptr<qx::Slot> SlotOf(CK_SLOT_ID id)
{
    auto slots = qx::p11::QXEnv::GetSlotManager();
    return slots ? slots->GetSlot(id) : nullptr;
}

CK_RV Login(CK_SLOT_ID id, const std::string& pin)
{
    auto slot = SlotOf(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    qx::LockSlotHolder unlock(slot.get());
    qx::IAuthManager* auth = slot->GetAuthManager();
    uint32_t ref = 0;
    if (auth == nullptr || (rv = auth->GetRefByP11Type(CKU_USER, &ref)) != CKR_OK)
        return auth == nullptr ? CKR_TOKEN_NOT_PRESENT : rv;
    return auth->Authenticate(ref, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 8000);
}

CK_RV LoggedIn(CK_SLOT_ID id, int* in)
{
    auto slot = SlotOf(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    // The lock applies what other processes asked for meanwhile.
    CK_RV rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    qx::LockSlotHolder unlock(slot.get());
    *in = slot->GetToken() != nullptr && slot->GetToken()->IsLogIn() ? 1 : 0;
    return CKR_OK;
}

std::string Events(CK_FLAGS flags, CK_ULONG stopAt, CK_RV* rv)
{
    std::string seen;
    for (;;) {
        CK_ULONG slot = 0, event = 0, value = 0;
        *rv = qx::E_WaitForSlotEvent(flags, &slot, &event, &value, nullptr);
        if (*rv != CKR_OK) break;
        seen += (seen.empty() ? "" : ",") + std::to_string(event);
        if (event == stopAt) break;
    }
    if (*rv == CKR_NO_EVENT) *rv = CKR_OK;
    return seen.empty() ? "-" : seen;
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        CK_SLOT_ID slot = 0;
        in >> cmd >> slot;
        std::ostringstream out;
        CK_RV rv = CKR_OK;
        if (cmd == "init") {
            rv = C_Initialize(nullptr);
        } else if (cmd == "login") {
            std::string pin;
            in >> pin;
            rv = Login(slot, pin);
        } else if (cmd == "loggedin") {
            int loggedIn = -1;
            rv = LoggedIn(slot, &loggedIn);
            out << " loggedin=" << loggedIn;
        } else if (cmd == "label") {
            CK_TOKEN_INFO info{};
            rv = C_GetTokenInfo(slot, &info);
            std::string label(reinterpret_cast<const char*>(info.label), sizeof(info.label));
            while (!label.empty() && label.back() == ' ') label.pop_back();
            out << " label=" << label;
        } else if (cmd == "bio") {
            out << " bio=" << int(qx::E_isBioActive(slot));
        } else if (cmd == "count") {
            CK_ULONG len = 0;
            std::string null;
            in >> len >> null;
            unsigned char list[64];
            std::memset(list, 0xAA, sizeof(list));
            rv = qx::E_GetFingerCount(slot, null == "null" ? nullptr : list, &len);
            out << " len=" << len << " list=" << Hex(list, 32);
        } else if (cmd == "enrol") {
            CK_ULONG finger = 0, step = 0;
            in >> finger >> step;
            rv = qx::E_EnrollFinger(slot, finger, step);
        } else if (cmd == "verify") {
            CK_ULONG result = 0xFFFF;
            rv = qx::E_VerifyFinger(slot, &result);
            out << " finger=" << result;
        } else if (cmd == "delete") {
            CK_ULONG finger = 0;
            in >> finger;
            rv = qx::E_DeleteFinger(slot, finger);
        } else if (cmd == "clear") {
            rv = qx::E_ClearFinger(slot);
        } else if (cmd == "lowinit") {
            std::string label, soPin, userPin;
            in >> label >> soPin >> userPin;
            qx::_AUX_INIT_TOKEN_LOWLEVL_PKI record{};
            record.label = label.c_str();
            record.soPin = soPin.c_str();
            record.userPin = userPin.c_str();
            record.soMaxTries = 10;
            record.userMaxTries = 6;
            rv = qx::E_LowLevelPKIInitToken(slot, &record);
        } else if (cmd == "lowinit-null") {
            rv = qx::E_LowLevelPKIInitToken(slot, nullptr);
        } else if (cmd == "events") {
            out << " events=" << Events(CKF_DONT_BLOCK, 0, &rv);
        } else if (cmd == "waitfor") {
            CK_ULONG event = 0;
            in >> event;
            out << " events=" << Events(0, event, &rv);
        } else {
            rv = CKR_FUNCTION_NOT_SUPPORTED;
        }
        std::printf("rv=%lX%s\n", static_cast<unsigned long>(rv), out.str().c_str());
        std::fflush(stdout);
    }
    C_Finalize(nullptr);
    return 0;
}
