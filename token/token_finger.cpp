// Fingerprint commands of the Fingrel token: the enrolled-finger record,
// verification, enrolment steps, deletion, clearing and isBioActive.
#include <cstring>

#include "token/auth_defs.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

// The enrolled-finger map is exactly this many bytes, and doGetFingerCount takes no other buffer
// length.
constexpr uint32_t kFingerMapSize = 32;
constexpr uint8_t kInsFinger = 0xE6;
constexpr uint8_t kLastEnrolStep = 5;
constexpr uint8_t kEnrolCommit = 0x86;

}  // namespace

CK_RV CTokenZarq::doGetFingerCount(uint8_t* buffer, CK_ULONG* length)
{
    if (length == nullptr) return CKR_ARGUMENTS_BAD;
    // Doubles as a size query: a null buffer or any length but 32 gets *length set to 32 and
    // CKR_OK with nothing read, so a 16-byte buffer comes back unfilled with *length at 32.
    if (buffer == nullptr || *length != kFingerMapSize) {
        *length = kFingerMapSize;
        return CKR_OK;
    }
    uint8_t map[kFingerMapSize] = {};
    uint32_t got = sizeof(map);
    APDU apdu(0x80, kInsFinger, 0x04, 0x00, 0, nullptr, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, map, &got, true);
    if (sw != SW_OK) return CKR_DEVICE_ERROR;
    std::memcpy(buffer, map, got);
    *length = got;
    return CKR_OK;
}

bool CTokenZarq::isBioActive()
{
    // A token that is not a fingerprint model, a failed map read, or a map of all zero bytes each
    // count as inactive; no error reaches the caller.
    if (!IsFingerprintToken()) return false;
    uint8_t map[kFingerMapSize] = {};
    CK_ULONG length = sizeof(map);
    if (doGetFingerCount(map, &length) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < length; ++i)
        if (map[i] != 0) return true;
    return false;
}

CK_RV CTokenZarq::doVerifyFinger(CK_ULONG* finger)
{
    uint8_t reply[16] = {};
    uint32_t got = sizeof(reply);
    APDU apdu(0x80, kInsFinger, 0x02, 0x02, 0, nullptr, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, reply, &got, true);
    switch (sw) {
        case SW_OK:
            if (got < 2) return CKR_DEVICE_ERROR;
            // The first two reply bytes give the matched finger's id high byte first, so 01 02
            // becomes 258; a shorter reply is a device error.
            if (finger != nullptr) *finger = CK_ULONG(reply[0]) << 8 | reply[1];
            return CKR_OK;
        case 0x6985:
        case 0x6A86:
            return QXR_FINGER_NO_MATCH;
        case 0x6A80:
            return CKR_PIN_INCORRECT;
        case kExchangeBadCommand:
        case kExchangeNoAnswer:
            return CKR_DEVICE_REMOVED;
        default:
            return CKR_DEVICE_ERROR;
    }
}

CK_RV CTokenZarq::VerifyFinger(CK_ULONG* finger)
{
    CK_RV rv = doVerifyFinger(finger);
    if (rv != CKR_OK) return rv;
    // The user is marked logged in before the flag update and marked out again if that update
    // fails.
    userLoggedIn = 1;
    rv = SetUserTokenInfoFlag(SW_OK, false);
    if (rv != CKR_OK) userLoggedIn = 0;  // the result and the log-in state agree
    return rv;
}

CK_RV CTokenZarq::doEnrollFinger(uint32_t finger, uint32_t step, uint8_t* done)
{
    if (done != nullptr) *done = 0;
    if (finger > 0xFFFF || step == 0 || step > kLastEnrolStep) return CKR_ARGUMENTS_BAD;
    // Taken before the step is sent, to tell whether this enrolment adds the token's first finger.
    const bool before = isBioActive();
    uint8_t data[3] = {uint8_t(finger >> 8), uint8_t(finger), kEnrolCommit};
    // Steps 1 to 4 send only the two id bytes; step 5 also sends kEnrolCommit.
    const uint32_t length = step == kLastEnrolStep ? 3 : 2;
    APDU apdu(0x80, kInsFinger, 0x01, step, length, data, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    switch (sw) {
        case SW_OK:
            // Only a successful last step on a token with no finger before sets *done and updates
            // the user's info flags with changed set; enrolling any later finger returns CKR_OK
            // with *done left at 0.
            if (step == kLastEnrolStep && !before) {
                // The first finger makes the token initialised for its user.
                if (done != nullptr) *done = 1;
                return SetUserTokenInfoFlag(SW_OK, true);
            }
            return CKR_OK;
        case 0x6982:
            return CKR_USER_NOT_LOGGED_IN;
        case 0x6A80:
            return CKR_DEVICE_MEMORY;
        case 0x6A86:
            return QXR_FINGER_TOUCH_AGAIN;
        default:
            return CKR_DEVICE_ERROR;
    }
}

CK_RV CTokenZarq::doDeleteFinger(uint32_t finger)
{
    if (finger > 255) return CKR_ARGUMENTS_BAD;
    const uint8_t data[2] = {uint8_t(finger >> 8), uint8_t(finger)};
    APDU apdu(0x80, kInsFinger, 0x03, 0x00, sizeof(data), data, 0);
    switch (im_TransmitAPDU(apdu, nullptr, nullptr, false)) {
        case SW_OK:
            return CKR_OK;
        case 0x6982:
            return CKR_USER_NOT_LOGGED_IN;
        case 0x6985:
            return QXR_FINGER_LAST_ONE;
        default:
            return CKR_DEVICE_ERROR;
    }
}

CK_RV CTokenZarq::doClearFinger()
{
    // Any status word other than SW_OK comes back as CKR_DEVICE_ERROR.
    const uint8_t data[5] = {'C', 'L', 'E', 'A', 'R'};
    APDU apdu(0x80, kInsFinger, 0x05, 0x00, sizeof(data), data, 0);
    return im_TransmitAPDU(apdu, nullptr, nullptr, false) == SW_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace qx
