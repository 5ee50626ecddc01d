// The module's vendor auxiliary function list as the manager calls it: a packed
// record whose entries are read by byte offset.
#pragma once

#include <cstdint>
#include <cstring>

#include <p11-kit/pkcs11.h>

namespace mgr {

constexpr int kAuxFunctionSlots = 30;

#pragma pack(push, 1)
struct AUX_FUNC_LIST {
    uint8_t major;
    uint8_t minor;
    void* functions[kAuxFunctionSlots];
};

struct _AUX_PIN_INFO {
    uint8_t soMaxTries;
    uint8_t soLeftTries;
    uint8_t userMaxTries;
    uint8_t userLeftTries;
    CK_FLAGS tokenFlags;
};
#pragma pack(pop)

static_assert(sizeof(AUX_FUNC_LIST) == 2 + 8 * kAuxFunctionSlots, "entry i sits at byte 2 + 8i");
static_assert(sizeof(_AUX_PIN_INFO) == 12, "the PIN record is 12 bytes");

// The entries the manager calls.
enum AuxEntry : int {
    kAuxSetTokenLabel = 1,
    kAuxGetPinInfo = 2,
    kAuxSetTokenTimeout = 5,
    kAuxGetTokenTimeout = 6,
    kAuxGetTokenState = 7,
    kAuxGetFingerCount = 17,
    kAuxEnrollFinger = 19,
    kAuxDeleteFinger = 20,
    kAuxClearFinger = 21,
    kAuxIsBioActive = 22,
    kAuxCancelFingerVerify = 23,
};

using E_SetTokenLabel_t = CK_RV (*)(CK_SLOT_ID, CK_USER_TYPE, CK_BYTE_PTR pin, CK_ULONG pinLen, CK_BYTE_PTR label);
using E_GetPinInfo_t = CK_RV (*)(CK_SLOT_ID, _AUX_PIN_INFO*);
using E_SetTokenTimeout_t = CK_RV (*)(CK_SLOT_ID, CK_ULONG milliseconds);
using E_GetTokenTimeout_t = CK_RV (*)(CK_SLOT_ID, CK_ULONG_PTR milliseconds);
using E_GetTokenState_t = CK_RV (*)(CK_SLOT_ID, CK_ULONG type, CK_BYTE_PTR data, CK_ULONG_PTR len);
using E_GetFingerCount_t = CK_RV (*)(CK_SLOT_ID, CK_BYTE_PTR list, CK_ULONG_PTR len);
using E_EnrollFinger_t = CK_RV (*)(CK_SLOT_ID, CK_ULONG finger, CK_ULONG step);
using E_DeleteFinger_t = CK_RV (*)(CK_SLOT_ID, CK_ULONG finger);
using E_ClearFinger_t = CK_RV (*)(CK_SLOT_ID);
using E_isBioActive_t = CK_BBOOL (*)(CK_SLOT_ID);
using E_CancelFingerVerify_t = CK_RV (*)(CK_SLOT_ID);
using E_GetAuxFunctionList_t = CK_RV (*)(AUX_FUNC_LIST**);

// Entry `index` of the list as a function of type F; null for a null list, an
// index out of range or an empty entry. The record is packed, so the pointer
// is copied out rather than read in place.
template <typename F>
F AuxEntryOf(const AUX_FUNC_LIST* list, int index)
{
    if (list == nullptr || index < 0 || index >= kAuxFunctionSlots) return nullptr;
    void* raw = nullptr;
    std::memcpy(&raw, reinterpret_cast<const unsigned char*>(list) + 2 + sizeof(void*) * index, sizeof raw);
    F f = nullptr;
    static_assert(sizeof f == sizeof raw, "function and data pointers have one size");
    std::memcpy(&f, &raw, sizeof f);
    return f;
}

// The state kind of E_GetTokenState that reports the idle log-in timer, and
// its values.
constexpr CK_ULONG kTokenStateLoginTimer = 1;
constexpr uint64_t kLoginTimerRunning = 0;
constexpr uint64_t kLoginTimerExpired = 1;
constexpr uint64_t kLoginTimerNone = 2;

}  // namespace mgr
