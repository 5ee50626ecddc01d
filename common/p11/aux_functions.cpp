// The vendor auxiliary list and its functions: low-level initialisation, the
// auxiliary slot-event wait, the idle time-out and its state, the token label,
// the PIN counters, the transactions and the fingerprint sensor. The
// blanking, device information, certificate and raw APDU entries answer
// CKR_FUNCTION_NOT_SUPPORTED (never a success that did nothing).
#include "common/p11/aux_list.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/p11/p11_export.h"
#include "common/p11/p11_frame.h"
#include "common/p11/result_map.h"
#include "common/p11/slot_events.h"
#include "token/iauth_manager.h"
#include "token/itoken.h"

namespace qx {
namespace {

constexpr CK_ULONG kTokenStateLength = 8;
constexpr size_t kLabelWidth = 32;

AUX_FUNC_LIST aux_func_list;

// Slots this thread holds in open transactions, so that the matching end
// releases the very slot object it locked, even after a removal replaced it.
thread_local std::map<CK_SLOT_ID, std::vector<std::shared_ptr<Slot>>> t_transactions;

// Steps 2, 4, 5 and the slot lock with its own code.
CK_RV LockedFrame(P11Frame& frame, CK_SLOT_ID slotID)
{
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK)
        return rv;
    return frame.LockOwnCode();
}

}  // namespace

CK_RV E_LowLevelPKIInitToken(CK_SLOT_ID slotID, _AUX_INIT_TOKEN_LOWLEVL_PKI* pInit)
{
    if (pInit == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    // An empty slot has no link to announce: other processes would take the
    // events for one of their own empty slots.
    if (!frame.slot->IsTokenPresent()) return CKR_GENERAL_ERROR;
    const std::string link = frame.slot->GetSymbolLink();
    frame.slots->BroadcastProcessEvent(link, kEventLowLevelInitBegin, 0, false);
    rv = frame.slot->LowLevelPKIInit(pInit);
    // The objects this process holds belong to files that are gone, and the
    // PINs it logged in with were replaced.
    if (rv == CKR_OK) frame.slot->LogOffAndReload();
    frame.slots->BroadcastProcessEvent(link, rv == CKR_OK ? kEventLowLevelInitOk : kEventLowLevelInitFailed, 0, false);
    return rv == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_USER_TYPE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR pLabel)
{
    if (pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    // At most the first 32 bytes count; the token pads them with blanks.
    char label[kLabelWidth + 1] = {};
    std::memcpy(label, pLabel, strnlen(reinterpret_cast<const char*>(pLabel), kLabelWidth));
    return frame.slot->SetTokenLabel(label) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV E_GetPinInfo(CK_SLOT_ID slotID, _AUX_PIN_INFO* pInfo)
{
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    IAuthManager* auth = frame.slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t tries[4] = {};  // user max, user left, SO max, SO left
    const CK_USER_TYPE types[2] = {CKU_USER, CKU_SO};
    for (int i = 0; i < 2; ++i) {
        uint32_t ref = 0;
        if ((rv = auth->GetRefByP11Type(types[i], &ref)) != CKR_OK ||
            (rv = auth->GetAuthMaxTries(ref, &tries[2 * i])) != CKR_OK ||
            (rv = auth->GetAuthLeftTries(ref, &tries[2 * i + 1])) != CKR_OK)
            return rv;
    }
    CK_TOKEN_INFO info{};
    if ((rv = frame.slot->GetTokenInfo(&info)) != CKR_OK) return rv;
    pInfo->userMaxTries = uint8_t(tries[0]);
    pInfo->userLeftTries = uint8_t(tries[1]);
    pInfo->soMaxTries = uint8_t(tries[2]);
    pInfo->soLeftTries = uint8_t(tries[3]);
    pInfo->tokenFlags = info.flags;
    return CKR_OK;
}

CK_RV E_WaitForSlotEvent(CK_FLAGS flags, CK_ULONG_PTR pSlot, CK_ULONG_PTR pEvent, CK_ULONG_PTR pValue, CK_VOID_PTR)
{
    if (pSlot == nullptr || pEvent == nullptr || pValue == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK) return rv;
    uint32_t slot = 0, event = 0, value = 0;
    rv = frame.slots->Wait4SlotEventEx(flags != CKF_DONT_BLOCK, &slot, &event, &value);
    if (rv == CKR_OK) {
        *pSlot = slot;
        *pEvent = event;
        *pValue = value;
    }
    return rv;
}

CK_RV E_ParseComboCertificate(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV E_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulMilliseconds)
{
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    // The token keeps 32 bits; a larger value is refused, never cut.
    if (ulMilliseconds > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    return frame.slot->SetTimeOut(uint32_t(ulMilliseconds));
}

CK_RV E_GetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pulMilliseconds)
{
    if (pulMilliseconds == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    uint32_t ms = 0;
    rv = frame.slot->GetTimeOut(&ms);
    if (rv == CKR_OK) *pulMilliseconds = ms;
    return rv;
}

CK_RV E_GetTokenState(CK_SLOT_ID slotID, CK_ULONG type, CK_BYTE_PTR pData, CK_ULONG_PTR pulLen)
{
    if (type == 0 || pulLen == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK)
        return rv;
    if (pData == nullptr) {
        *pulLen = kTokenStateLength;
        return CKR_OK;
    }
    if (*pulLen < kTokenStateLength) {
        *pulLen = kTokenStateLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!frame.slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    const uint64_t state = uint64_t(frame.slot->IsTokenTimeout());
    std::memcpy(pData, &state, sizeof(state));
    return CKR_OK;
}

CK_RV E_BlankToken(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV E_GetDevInfo(CK_SLOT_ID, CK_VOID_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV E_BeginTransaction(CK_SLOT_ID slotID)
{
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK)
        return rv;
    rv = frame.slot->Lock();
    if (rv == CKR_OK) t_transactions[slotID].push_back(frame.slot);
    return rv;
}

CK_RV E_TransmitAPDU(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_ULONG, CK_VOID_PTR, CK_VOID_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV E_EndTransaction(CK_SLOT_ID slotID)
{
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK)
        return rv;
    auto it = t_transactions.find(slotID);
    if (it == t_transactions.end() || it->second.empty()) return CKR_OK;
    std::shared_ptr<Slot> held = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) t_transactions.erase(it);
    held->Unlock();
    return CKR_OK;
}

CK_RV E_GetFingerCount(CK_SLOT_ID slotID, CK_BYTE_PTR pList, CK_ULONG_PTR pulLen)
{
    if (pulLen == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    return ToCkr(frame.slot->GetFingerCount(pList, pulLen));
}

CK_RV E_VerifyFinger(CK_SLOT_ID slotID, CK_ULONG_PTR pulResult)
{
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    return ToCkr(frame.slot->VerifyFinger(pulResult));
}

CK_RV E_EnrollFinger(CK_SLOT_ID slotID, CK_ULONG finger, CK_ULONG step)
{
    // Refused rather than cut to the token's 32 bits.
    if (finger > 0xFFFFFFFFul || step > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    uint8_t done = 0;
    rv = frame.slot->EnrollFinger(uint32_t(finger), uint32_t(step), &done);
    // The first finger made it a fingerprint token: other processes' PIN
    // log-ins no longer hold.
    if (rv == CKR_OK && done != 0)
        frame.slots->BroadcastProcessEvent(frame.slot->GetSymbolLink(), kEventPinChanged, 0, false);
    return ToCkr(rv);
}

CK_RV E_DeleteFinger(CK_SLOT_ID slotID, CK_ULONG finger)
{
    if (finger > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    return ToCkr(frame.slot->DeleteFinger(uint32_t(finger)));
}

CK_RV E_ClearFinger(CK_SLOT_ID slotID)
{
    P11Frame frame;
    CK_RV rv = LockedFrame(frame, slotID);
    if (rv != CKR_OK) return rv;
    // Only an empty slot differs from a token without fingers: nothing to
    // clear is not a success there.
    if (!frame.slot->IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (!frame.slot->isBioActive()) return CKR_OK;
    rv = frame.slot->ClearFinger();
    if (rv == CKR_OK) frame.slots->BroadcastProcessEvent(frame.slot->GetSymbolLink(), kEventPinChanged, 0, false);
    return ToCkr(rv);
}

CK_BBOOL E_isBioActive(CK_SLOT_ID slotID)
{
    P11Frame frame;
    if (LockedFrame(frame, slotID) != CKR_OK) return CK_FALSE;
    return frame.slot->isBioActive() ? CK_TRUE : CK_FALSE;
}

CK_RV E_CancelFingerVerify(CK_SLOT_ID slotID)
{
    // No environment check and no slot lock: another thread may be inside a
    // fingerprint log-in with the slot locked. That log-in made the slot
    // manager; starting the monitor here would wait for a first poll that
    // needs the device lock the log-in holds.
    std::shared_ptr<SlotManager> slots = p11::QXEnv::PeekSlotManager();
    std::shared_ptr<Slot> slot = slots ? slots->GetSlot(slotID) : nullptr;
    IAuthManager* auth = slot ? slot->GetAuthManager() : nullptr;
    if (auth != nullptr) auth->CancelAuthenticate();
    return CKR_OK;
}

}  // namespace qx

template <class F>
static void* AuxEntryAddress(F* function)
{
    return reinterpret_cast<void*>(function);
}

QX_ENTRY CK_RV E_GetAuxFunctionList(qx::AUX_FUNC_LIST** ppList)
{
    using namespace qx;
    if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
    AUX_FUNC_LIST* list = &aux_func_list;
    std::memset(list, 0, sizeof(*list));
    list->major = AUX_FUNC_VERSION_MAJOR;
    list->minor = AUX_FUNC_VERSION_MINOR;
    list->functions[kAuxLowLevelPKIInitToken] = AuxEntryAddress(&E_LowLevelPKIInitToken);
    list->functions[kAuxSetTokenLabel] = AuxEntryAddress(&E_SetTokenLabel);
    list->functions[kAuxGetPinInfo] = AuxEntryAddress(&E_GetPinInfo);
    list->functions[kAuxWaitForSlotEvent] = AuxEntryAddress(&E_WaitForSlotEvent);
    list->functions[kAuxParseComboCertificate] = AuxEntryAddress(&E_ParseComboCertificate);
    list->functions[kAuxSetTokenTimeout] = AuxEntryAddress(&E_SetTokenTimeout);
    list->functions[kAuxGetTokenTimeout] = AuxEntryAddress(&E_GetTokenTimeout);
    list->functions[kAuxGetTokenState] = AuxEntryAddress(&E_GetTokenState);
    list->functions[kAuxBlankToken] = AuxEntryAddress(&E_BlankToken);
    list->functions[kAuxGetDevInfo] = AuxEntryAddress(&E_GetDevInfo);
    list->functions[kAuxBeginTransaction] = AuxEntryAddress(&E_BeginTransaction);
    list->functions[kAuxTransmitAPDU] = AuxEntryAddress(&E_TransmitAPDU);
    list->functions[kAuxEndTransaction] = AuxEntryAddress(&E_EndTransaction);
    list->functions[kAuxGetFingerCount] = AuxEntryAddress(&E_GetFingerCount);
    list->functions[kAuxVerifyFinger] = AuxEntryAddress(&E_VerifyFinger);
    list->functions[kAuxEnrollFinger] = AuxEntryAddress(&E_EnrollFinger);
    list->functions[kAuxDeleteFinger] = AuxEntryAddress(&E_DeleteFinger);
    list->functions[kAuxClearFinger] = AuxEntryAddress(&E_ClearFinger);
    list->functions[kAuxIsBioActive] = AuxEntryAddress(&E_isBioActive);
    list->functions[kAuxCancelFingerVerify] = AuxEntryAddress(&E_CancelFingerVerify);
    *ppList = list;
    return CKR_OK;
}
