// APDU record, plain encoding and the status-word table.
#include "token/apdu.h"

#include <cstring>

#include "platform/qx_result.h"
#include "token/itoken_lock.h"

namespace qx {

// Data is copied only when lc is non-zero and bytes is non-null. If lc is set but bytes is null,
// data stays empty and the encoder rejects the command.
void APDU::SetApdu(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* bytes, uint32_t le)
{
    CLA = cla;
    INS = ins;
    P1 = p1;
    P2 = p2;
    Lc = lc;
    Le = le;
    data.clear();
    if (lc != 0 && bytes != nullptr) data.assign(bytes, bytes + lc);
}

// Lc is left as it was, so the caller keeps it in step with count.
void APDU::SetData(const uint8_t* bytes, uint32_t count) { data.assign(bytes, bytes + count); }

// Anything not listed, including the exchange results 0xFFFF and 0xFFFD, falls to
// CKR_DEVICE_ERROR.
CK_RV GetDevErr(uint16_t sw)
{
    switch (sw) {
        case 0x9000:
            return CKR_OK;
        case 0x6282:
        case 0x6287:
        case 0x6582:
        case 0x6700:
        case 0x6B00:
            return CKR_DATA_LEN_RANGE;
        case 0x6283:
        case 0x6986:
        case 0x6A82:
            return QXR_FILE_NOT_FOUND;
        case 0x6982:
            return CKR_USER_NOT_LOGGED_IN;
        case 0x6983:
            return CKR_PIN_LOCKED;
        case 0x6984:
            return QXR_REF_DATA_UNUSABLE;
        case 0x6985:
            return QXR_FILE_EXISTS;
        case 0x6A83:
            return QXR_DIR_NOT_FOUND;
        case 0x6A84:
            return CKR_DEVICE_MEMORY;
        default:
            return CKR_DEVICE_ERROR;
    }
}

CK_RV CardResult(uint16_t sw)
{
    // 0xFFFE is mapped only here; GetDevErr would call it a device error.
    if (sw == kExchangeBadCommand) return CKR_ARGUMENTS_BAD;
    return GetDevErr(sw);
}

bool Build_Plaintext_APDU(const APDU& apdu, uint8_t* out, uint32_t capacity, uint32_t* length)
{
    if (apdu.Lc != 0 && apdu.data.size() < apdu.Lc) return false;
    if (apdu.Lc > 0xFFFF) return false;
    // For example, Lc 300 and Le 256 need 4 + (3 + 300) + 3 = 310 bytes, while Lc 10 with no Le
    // needs 4 + 1 + 10 = 15.
    uint64_t need = 4 + (apdu.Lc == 0 ? 0 : (apdu.Lc < 256 ? 1 : 3) + uint64_t(apdu.Lc)) +
                    (apdu.Le == 0 ? 0 : (apdu.Le < 256 ? 1 : 3));
    // With neither Lc nor Le, the header is followed by one zero byte.
    if (apdu.Lc == 0 && apdu.Le == 0) need = 5;
    if (need > capacity) return false;
    uint32_t n = 4;
    if (apdu.Lc != 0) {
        if (apdu.Lc < 256) {
            out[n++] = uint8_t(apdu.Lc);
        } else {
            out[n++] = 0;
            out[n++] = uint8_t(apdu.Lc >> 8);
            out[n++] = uint8_t(apdu.Lc);
        }
        std::memcpy(out + n, apdu.data.data(), apdu.Lc);
        n += apdu.Lc;
    }
    if (apdu.Le != 0) {
        if (apdu.Le < 256) {
            out[n++] = uint8_t(apdu.Le);
        } else {
            // Three bytes, high byte first; Le 256 is written as 00 01 00.
            out[n++] = uint8_t(apdu.Le >> 16);
            out[n++] = uint8_t(apdu.Le >> 8);
            out[n++] = uint8_t(apdu.Le);
        }
    }
    if (apdu.Lc == 0 && apdu.Le == 0) out[n++] = 0;
    *length = n;
    return true;
}

// The token is stored only when Lock succeeded, so the destructor unlocks only a lock this holder
// took. A null token reports CKR_GENERAL_ERROR.
LockTokenHolder::LockTokenHolder(ITokenLock* token, CK_RV& taken) : token_(nullptr)
{
    taken = token != nullptr ? token->Lock() : CKR_GENERAL_ERROR;
    if (taken == CKR_OK) token_ = token;
}

LockTokenHolder::~LockTokenHolder()
{
    if (token_ != nullptr) token_->Unlock();
}

}  // namespace qx
