// The card command exchange: lock, connect, encode, transmit, repair (lost
// selection, broken channel, lost log-in) and unwrap.
#include <cstring>

#include "token/iauth_manager.h"
#include "token/token_zarq.h"
#include "platform/oem_config.h"

namespace qx {
namespace {

constexpr uint8_t kClaSmBits = 0x0C;
constexpr uint8_t kClaPlain = 0x00;
constexpr uint8_t kClaPlainProprietary = 0x04;
constexpr int kChannelReopenings = 3;
constexpr uint32_t kInsGetData = 0xCA;  // reads only: keeps the free-memory memo

}  // namespace

CK_RV CTokenZarq::im_BuildSafeAPDU(const APDU& apdu, uint8_t* out, uint32_t* length, bool expectData)
{
    if (out == nullptr || length == nullptr || *length < 5) return CKR_ARGUMENTS_BAD;
    const uint32_t capacity = *length;
    std::memset(out, 0, capacity);
    APDU command = apdu;
    if (smOn) command.CLA |= kClaSmBits;
    out[0] = uint8_t(command.CLA);
    out[1] = uint8_t(command.INS);
    out[2] = uint8_t(command.P1);
    out[3] = uint8_t(command.P2);
    switch (command.CLA & kClaSmBits) {
        case kClaPlain:
        case kClaPlainProprietary:
            return Build_Plaintext_APDU(command, out, capacity, length) ? CKR_OK : CKR_ARGUMENTS_BAD;
        case kClaSmBits:
            return build_Ciphertext_APDU(sm, command, out, capacity, length, expectData) ? CKR_OK : CKR_ARGUMENTS_BAD;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CTokenZarq::EnsureConnected()
{
    if (Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    LockTokenHolder holder(this);
    if (ConnectAndSetenv() != CKR_OK) {
        connected = 0;
        oemChecked = 0;
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

void CTokenZarq::DropConnection()
{
    // A card that lost power stays off until someone asks the reader for it;
    // without this every later command would fail too.
    qx_dev_t* device = GetDev();
    if (device != nullptr) device->getReaderCardStatus();
    connected = 0;
    oemChecked = 0;
    adfSelected = 0;
    ForgetShareKey();
}

uint16_t CTokenZarq::im_TransmitAPDU(const APDU& apdu, uint8_t* resp, uint32_t* respLen, bool expectData)
{
    if (resp != nullptr && respLen == nullptr) return kExchangeBadCommand;
    const bool wantResponse = resp != nullptr;
    if (Lock() != CKR_OK) return kExchangeFailed;
    LockTokenHolder holder(this);
    if (apdu.INS != kInsGetData) freeMemoryMemo.Drop();

    if (powerUpSeen) {
        // Another process (or this one's reader monitor) powered the card up:
        // as after a reset. Where the application cannot be selected (an
        // uninitialised card) the card is opened afresh.
        powerUpSeen = 0;
        if (connected && ReSelectADF() != CKR_OK) connected = 0;
    }

    uint8_t command[kMaxCommandSize];
    uint8_t reply[kMaxResponseSize];
    uint32_t replyLength = 0;
    uint16_t sw = 0;
    bool reauthenticated = false;

    for (;;) {
        if (ConnectAndSetenv() != CKR_OK) {
            connected = 0;
            oemChecked = 0;
            return kExchangeFailed;
        }
        int reopeningsLeft = kChannelReopenings;
        bool reselectionLeft = true;
        bool again = false;
        for (;;) {
            uint32_t commandLength = sizeof(command);
            if (im_BuildSafeAPDU(apdu, command, &commandLength, expectData) != CKR_OK) return kExchangeBadCommand;
            qx_dev_t* device = GetDev();
            if (device == nullptr) return kExchangeNoAnswer;
            uint8_t sw1 = 0x90, sw2 = 0x00;
            replyLength = sizeof(reply);
            const uint32_t deviceResult = device->Transmit(command, commandLength, wantResponse ? reply : nullptr,
                                                           wantResponse ? &replyLength : nullptr, &sw1, &sw2);
            sw = uint16_t((sw1 << 8) | sw2);

            const bool cardReset = deviceResult == QXR_CARD_RESET;
            const bool selectionLost = deviceResult == 0 && (sw == SW_CONDITIONS || sw == SW_REPEAT);
            if (reselectionLeft && (cardReset || (selectionLost && smOn && adfSelected))) {
                reselectionLeft = false;
                if (ReSelectADF() != CKR_OK) return kExchangeNoAnswer;
                if (sw == SW_REPEAT && !cardReset) return sw;
                continue;
            }
            if (deviceResult != 0) {
                // No answer. The command is not sent again: it may have run,
                // or carry data encrypted for a card session that is gone.
                DropConnection();
                return kExchangeNoAnswer;
            }
            if (sw == SW_SM_OBJECTS_WRONG && smOn && reopeningsLeft > 0) {
                --reopeningsLeft;
                if (GetInitKey(g_Config->INIT_KEYenc, g_Config->INIT_KEYmac) != CKR_OK) return kExchangeFailed;
                continue;
            }
            if (sw == SW_SECURITY_STATUS && !reauthenticated && IsLogIn()) {
                // One re-authentication per call, so a card that keeps
                // answering 69 82 cannot make this loop.
                reauthenticated = true;
                IAuthManager* auth = GetAuthManager();
                if (auth != nullptr && auth->ReAuthenticate() == CKR_OK) {
                    again = true;
                    break;
                }
            }
            break;
        }
        if (!again) break;
    }

    if (sw != SW_OK) {
        // Nothing was copied; a caller must not read stale data.
        if (respLen != nullptr) *respLen = 0;
        return sw;
    }
    if (!wantResponse) {
        if (respLen != nullptr) *respLen = 0;
        return sw;
    }
    if (smOn) {
        const int rc = Build_Plaintext(sm, reply, replyLength, resp, respLen);
        if (rc == kUnwrapBad) {
            *respLen = 0;
            return kExchangeFailed;
        }
        if (rc != kUnwrapOk) {
            *respLen = 0;
            return kExchangeBadCommand;
        }
        return sw;
    }
    if (replyLength > *respLen) {
        *respLen = 0;
        return kExchangeBadCommand;
    }
    std::memcpy(resp, reply, replyLength);
    *respLen = replyLength;
    return sw;
}

}  // namespace qx
