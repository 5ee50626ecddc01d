// C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList,
// C_GetMechanismInfo and C_WaitForSlotEvent.
#include <cstdio>
#include <vector>

#include "common/algs/alg_factory.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/p11_frame.h"
#include "common/p11/result_map.h"
#include "token/itoken.h"

namespace qx {
namespace {

// Takes the slot id cast to unsigned long: slot 3 gives "QX SLOT 3".
constexpr char kSlotDescriptionFormat[] = "QX SLOT %lu";
constexpr char kSlotManufacturer[] = "Varnstone";

}  // namespace

CK_RV _C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK) return rv;
    std::vector<uint32_t> ids;
    frame.slots->FindSlots(SlotManager::SlotFind(tokenPresent != CK_FALSE), &ids);
    // The capacity is read before *pulCount is overwritten, and the count is always written. With
    // 2 slots and a capacity of 1, *pulCount becomes 2 and the call answers CKR_BUFFER_TOO_SMALL.
    const CK_ULONG capacity = *pulCount;
    *pulCount = ids.size();
    if (pSlotList == nullptr) return CKR_OK;
    if (capacity < ids.size()) return CKR_BUFFER_TOO_SMALL;
    // Ids are 32-bit inside, CK_SLOT_ID outside: one by one, never a block copy.
    for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
    return CKR_OK;
}

CK_RV _C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    // The slot is locked but no token is required, so an empty slot still answers, only without
    // CKF_TOKEN_PRESENT.
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK)
        return rv;
    // One extra byte for snprintf's terminator, so a description as long as the field is not cut
    // short.
    char description[sizeof(pInfo->slotDescription) + 1];
    std::snprintf(description, sizeof(description), kSlotDescriptionFormat, static_cast<unsigned long>(slotID));
    P11_StrToArray(pInfo->slotDescription, description, sizeof(pInfo->slotDescription));
    P11_StrToArray(pInfo->manufacturerID, kSlotManufacturer, sizeof(pInfo->manufacturerID));
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (frame.slot->IsTokenPresent()) pInfo->flags |= CKF_TOKEN_PRESENT;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV _C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK || (rv = frame.TokenPresent()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    // Module codes are mapped through ToCkr. The two session counts then overwrite whatever the
    // token wrote there.
    if ((rv = frame.slot->GetTokenInfo(pInfo)) != CKR_OK) return ToCkr(rv);
    // The card knows nothing of sessions: the counts are this application's
    // sessions on the token now in the slot.
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    pInfo->ulSessionCount = sessions->GetSessionCount(slotID);
    pInfo->ulRwSessionCount = sessions->GetRWSessionCount(slotID);
    return CKR_OK;
}

CK_RV _C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    // Unlike the info calls, the mechanism calls check that a token is present but never take the
    // slot lock.
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.TokenPresent()) != CKR_OK)
        return rv;
    AlgFactory* factory = frame.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    rv = factory->GetMechanismList(pMechanismList, pulCount);
    return ToCkr(rv);
}

CK_RV _C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.TokenPresent()) != CKR_OK)
        return rv;
    AlgFactory* factory = frame.slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    return ToCkr(factory->GetMechanismInfo(type, pInfo));
}

CK_RV _C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // Only 0 and CKF_DONT_BLOCK alone are accepted; a flag combined with anything else is
    // rejected.
    if (pReserved != nullptr || pSlot == nullptr || (flags != 0 && flags != CKF_DONT_BLOCK)) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK) return rv;
    uint32_t slot = 0;
    // Blocks for 0 and returns at once for CKF_DONT_BLOCK.
    rv = frame.slots->Wait4SlotEvent(flags != CKF_DONT_BLOCK, &slot);
    // *pSlot is written only on CKR_OK; CKR_NO_EVENT or a cancelled wait leaves it as it was.
    if (rv == CKR_OK) *pSlot = slot;
    return rv;
}

}  // namespace qx
