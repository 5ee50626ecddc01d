// The module's word on whether a slot still holds its token.
#include "manager/core/token_presence.h"

#include <chrono>
#include <thread>

namespace mgr {

namespace {

// The module's monitor looks at the bus twice a second: a token that no
// longer answers is told gone well within this, or it is still in the slot.
constexpr auto kRemovalNotice = std::chrono::seconds(3);
constexpr auto kLookAgain = std::chrono::milliseconds(50);

bool SlotHoldsToken(CK_FUNCTION_LIST* f, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    return f->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

}  // namespace

bool ModuleSeesToken(CK_FUNCTION_LIST* f, CK_SLOT_ID slot)
{
    if (f == nullptr || !SlotHoldsToken(f, slot)) return false;
    CK_TOKEN_INFO info{};
    const CK_RV rv = f->C_GetTokenInfo(slot, &info);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID) return false;
    if (rv != CKR_DEVICE_ERROR) return true;
    // The card does not answer: pulled, and the monitor has not looked at the
    // bus since, or failing in its slot.
    const auto bound = std::chrono::steady_clock::now() + kRemovalNotice;
    while (std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(kLookAgain);
        if (!SlotHoldsToken(f, slot)) return false;
    }
    return true;
}

}  // namespace mgr
