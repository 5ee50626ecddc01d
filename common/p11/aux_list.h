// The vendor auxiliary function list and its records, as hosts see them
// (packed byte layouts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

// E_GetAuxFunctionList writes these two bytes into the list's major and minor fields after zeroing
// the whole list.
constexpr uint8_t AUX_FUNC_VERSION_MAJOR = 1;
constexpr uint8_t AUX_FUNC_VERSION_MINOR = 0;
// There is room for thirty entries, while AuxEntry uses only 0 to 9 and 14 to 23; every other
// entry stays null because the list is zeroed before it is filled.
constexpr int kAuxFunctionSlots = 30;

#pragma pack(push, 1)
// Packing puts the two version bytes right before the pointer array, so the list is 2 + 30 × 8 =
// 242 bytes, which the assertion below holds only with eight-byte pointers.
struct AUX_FUNC_LIST {
    uint8_t major;
    uint8_t minor;
    void* functions[kAuxFunctionSlots];
};

// What low-level initialisation builds: the token's label, both PINs with
// their try limits, and eight bytes kept in the token information after its
// flags and time-out. Texts are zero-terminated; the unnamed fields are not read.
struct _AUX_INIT_TOKEN_LOWLEVL_PKI {
    // With packing, these two bytes put label at offset 2; each pointer takes eight, so reserved1
    // is at 10, soPin at 18 and userPin at 26.
    uint8_t reserved0[2];
    const char* label;
    const void* reserved1;
    const char* soPin;
    const char* userPin;
    uint8_t soMaxTries;
    uint8_t userMaxTries;
    // The try limits sit at 34 and 35, so these 27 bytes from offset 36 bring tokenInfoExtra to 63
    // and the record to 63 + 8 = 71.
    uint8_t reserved2[27];
    uint8_t tokenInfoExtra[8];
};

// E_GetPinInfo fills this field by field, so the SO-first order here need not match its user-first
// tries array; each count is narrowed to one byte.
struct _AUX_PIN_INFO {
    uint8_t soMaxTries;
    uint8_t soLeftTries;
    uint8_t userMaxTries;
    uint8_t userLeftTries;
    // The token's CK_TOKEN_INFO flags are copied unchanged at offset 4; the 12-byte size holds
    // only where CK_FLAGS is eight bytes.
    CK_FLAGS tokenFlags;
};
#pragma pack(pop)

static_assert(sizeof(AUX_FUNC_LIST) == 242, "the auxiliary list is 242 bytes");
static_assert(sizeof(_AUX_PIN_INFO) == 12, "the PIN record is 12 bytes");
static_assert(sizeof(_AUX_INIT_TOKEN_LOWLEVL_PKI) == 71, "the initialisation record is 71 bytes");
static_assert(offsetof(_AUX_INIT_TOKEN_LOWLEVL_PKI, label) == 2 && offsetof(_AUX_INIT_TOKEN_LOWLEVL_PKI, soPin) == 18 &&
                  offsetof(_AUX_INIT_TOKEN_LOWLEVL_PKI, userPin) == 26 &&
                  offsetof(_AUX_INIT_TOKEN_LOWLEVL_PKI, soMaxTries) == 34 &&
                  offsetof(_AUX_INIT_TOKEN_LOWLEVL_PKI, tokenInfoExtra) == 63,
              "the initialisation record's fields lie where hosts put them");

// Entries of the list.
enum AuxEntry : int {
    kAuxLowLevelPKIInitToken = 0,
    kAuxSetTokenLabel = 1,
    kAuxGetPinInfo = 2,
    kAuxWaitForSlotEvent = 3,
    kAuxParseComboCertificate = 4,
    kAuxSetTokenTimeout = 5,
    kAuxGetTokenTimeout = 6,
    kAuxGetTokenState = 7,
    kAuxBlankToken = 8,
    kAuxGetDevInfo = 9,
    // Entries 10 to 13 have no function, so hosts find null there.
    kAuxBeginTransaction = 14,
    kAuxTransmitAPDU = 15,
    kAuxEndTransaction = 16,
    kAuxGetFingerCount = 17,
    kAuxVerifyFinger = 18,
    kAuxEnrollFinger = 19,
    kAuxDeleteFinger = 20,
    kAuxClearFinger = 21,
    kAuxIsBioActive = 22,
    kAuxCancelFingerVerify = 23,
};

// The functions behind the entries that hosts call.
CK_RV E_LowLevelPKIInitToken(CK_SLOT_ID slotID, _AUX_INIT_TOKEN_LOWLEVL_PKI* pInit);
CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_BYTE_PTR pPin, CK_ULONG ulPinLen,
                      CK_BYTE_PTR pLabel);
CK_RV E_GetPinInfo(CK_SLOT_ID slotID, _AUX_PIN_INFO* pInfo);
CK_RV E_WaitForSlotEvent(CK_FLAGS flags, CK_ULONG_PTR pSlot, CK_ULONG_PTR pEvent, CK_ULONG_PTR pValue,
                         CK_VOID_PTR pReserved);
CK_RV E_ParseComboCertificate(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pOut1, CK_ULONG_PTR pulOut1Len,
                              CK_BYTE_PTR pOut2, CK_ULONG_PTR pulOut2Len);
CK_RV E_SetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG ulMilliseconds);
CK_RV E_GetTokenTimeout(CK_SLOT_ID slotID, CK_ULONG_PTR pulMilliseconds);
CK_RV E_GetTokenState(CK_SLOT_ID slotID, CK_ULONG type, CK_BYTE_PTR pData, CK_ULONG_PTR pulLen);
CK_RV E_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen);
CK_RV E_GetDevInfo(CK_SLOT_ID slotID, CK_VOID_PTR pInfo);
CK_RV E_BeginTransaction(CK_SLOT_ID slotID);
CK_RV E_TransmitAPDU(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                     CK_ULONG_PTR pulResponseLen, CK_ULONG ulFlags, CK_VOID_PTR pReserved1, CK_VOID_PTR pReserved2);
CK_RV E_EndTransaction(CK_SLOT_ID slotID);
CK_RV E_GetFingerCount(CK_SLOT_ID slotID, CK_BYTE_PTR pList, CK_ULONG_PTR pulLen);
CK_RV E_VerifyFinger(CK_SLOT_ID slotID, CK_ULONG_PTR pulResult);
CK_RV E_EnrollFinger(CK_SLOT_ID slotID, CK_ULONG finger, CK_ULONG step);
CK_RV E_DeleteFinger(CK_SLOT_ID slotID, CK_ULONG finger);
CK_RV E_ClearFinger(CK_SLOT_ID slotID);
// Answers CK_FALSE when the slot cannot be reached or locked as well, so false alone does not mean
// a token without fingerprints.
CK_BBOOL E_isBioActive(CK_SLOT_ID slotID);
CK_RV E_CancelFingerVerify(CK_SLOT_ID slotID);

}  // namespace qx

// Exported: the list's address; works before C_Initialize.
extern "C" CK_RV E_GetAuxFunctionList(qx::AUX_FUNC_LIST** ppList);
