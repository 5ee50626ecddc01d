// PIN commands of the token: VERIFY with a challenge cryptogram, the empty
// VERIFY that reports the tries left, PIN key updates, PIN change, unblock
// and the tries file 9F00.
#include <cstring>

#include "token/auth_defs.h"
#include "token/channel_ciphers.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

constexpr uint32_t kChallengeSize = 8;
constexpr int kRepeatsAfter9403 = 3;
constexpr uint8_t kInsVerify = 0x82;
constexpr uint8_t kVerifyP1 = 0x01;

uint8_t VerifyP2(uint32_t reference) { return uint8_t(0x80 | PinKeyId(reference)); }

bool IsTriesStatus(uint16_t sw) { return sw == SW_PIN_BLOCKED || (sw & 0xFFF0) == 0x63C0; }

bool ExchangeFailed(uint16_t sw)
{
    return sw == kExchangeFailed || sw == kExchangeBadCommand || sw == kExchangeNoAnswer;
}

// The PIN check failed for the card's own reasons: the exchange did not
// complete, or the card answered neither success nor a refused PIN (a try
// spent, or none left). No try went, so the tries and PIN flags stay.
bool CheckFailedOnTheCard(uint16_t sw) { return ExchangeFailed(sw) || (sw != SW_OK && !IsTriesStatus(sw)); }

// Result of a verification that did not answer 90 00, from the empty
// VERIFY's status `status`: a 90 00 there (the card still holds an earlier
// log-in) is a wrong PIN, never a success; an exchange or channel failure is a
// device error.
CK_RV FailedVerifyResult(uint16_t status)
{
    if (status == SW_OK) return CKR_PIN_INCORRECT;
    if (ExchangeFailed(status)) return CKR_DEVICE_ERROR;
    const CK_RV rv = GetDevErr(status);
    return rv == CKR_OK ? CKR_DEVICE_ERROR : rv;
}

}  // namespace

uint16_t CTokenZarq::cmdGetPinErrCount(uint8_t p2, uint8_t* tries)
{
    if (Lock() != CKR_OK) return kExchangeFailed;
    LockTokenHolder holder(this);
    uint8_t challenge[kChallengeSize];
    if (GenerateRandom(challenge, sizeof(challenge)) != CKR_OK) return kExchangeFailed;
    APDU apdu(0x00, kInsVerify, kVerifyP1, p2, 0, nullptr, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    if ((sw & 0xFFF0) == 0x63C0 && tries != nullptr) *tries = uint8_t(sw & 0x0F);
    return sw;
}

uint16_t CTokenZarq::cmdExternalAuth(uint8_t p2, const uint8_t* hash, uint32_t length)
{
    if (hash == nullptr || (length != 16 && length != kPinHashSize)) return kExchangeBadCommand;
    if (Lock() != CKR_OK) return kExchangeFailed;
    LockTokenHolder holder(this);
    uint8_t challenge[kChallengeSize];
    if (GenerateRandom(challenge, sizeof(challenge)) != CKR_OK) return kExchangeFailed;
    uint8_t iv[8] = {};
    uint8_t cryptogram[kChallengeSize];
    if (des3_encrypt_cbc(hash, length, iv, challenge, sizeof(challenge), cryptogram) != 0) return kExchangeBadCommand;
    APDU apdu(0x00, kInsVerify, kVerifyP1, p2, sizeof(cryptogram), cryptogram, 0);
    return im_TransmitAPDU(apdu, nullptr, nullptr, false);
}

CK_RV CTokenZarq::cmdUpdateExternalAuthKey(uint8_t keyId, const uint8_t* hash, uint32_t length, uint8_t maximum,
                                           uint8_t remaining)
{
    if (hash == nullptr || length == 0 || length > 240 || maximum > 15 || remaining > 15) return CKR_ARGUMENTS_BAD;
    if ((maximum == 0 || remaining == 0) && keyId != 1 && keyId != 2) return CKR_ARGUMENTS_BAD;
    // The update needs the PIN state this process proved just before, and
    // the tries it keeps are read from the file here: nobody else's VERIFY
    // or update may come in between.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    uint8_t file[2] = {};
    if (maximum == 0 || remaining == 0) {
        rv = ReadBinary(kFidPinTries, file, 0, sizeof(file));
        if (rv != CKR_OK) return rv;
    }
    const uint8_t fromFile = (keyId == 1 || keyId == 2) ? file[keyId - 1] : 0;
    const uint8_t high = maximum != 0 ? maximum : uint8_t(fromFile & 0x0F);
    const uint8_t low = remaining != 0 ? remaining : uint8_t(fromFile & 0x0F);
    std::vector<uint8_t> data;
    data.reserve(length + 1);
    data.push_back(uint8_t(high << 4 | low));
    data.insert(data.end(), hash, hash + length);
    APDU apdu(0x80, 0xE5, 0x04, keyId, uint32_t(data.size()), data.data(), 0);
    const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    SecureZero(data.data(), data.size());
    return ExchangeFailed(sw) ? CKR_DEVICE_ERROR : CardResult(sw);
}

CK_RV CTokenZarq::VerifyPIN(uint32_t reference, const uint8_t* data, CK_ULONG length)
{
    if (data == nullptr || length == 0 || length > 255) return CKR_ARGUMENTS_BAD;
    // The cryptogram answers the card's last challenge, which a repeat after
    // 94 03 needs as well; the failure path asks for a new one for the tries.
    CK_RV lockResult = Lock();
    if (lockResult != CKR_OK) return lockResult;
    LockTokenHolder holder(this);
    userLoggedIn = 0;
    soLoggedIn = 0;
    const uint8_t id = PinKeyId(reference);
    APDU apdu(0x00, kInsVerify, kVerifyP1, VerifyP2(reference), uint32_t(length), data, 0);
    uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    // The repeat count belongs to this call: concurrent log-ins do not share it.
    for (int repeats = 0; sw == SW_REPEAT && repeats < kRepeatsAfter9403; ++repeats)
        sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    if (CheckFailedOnTheCard(sw)) return CKR_DEVICE_ERROR;

    if (sw == SW_OK) {
        if (id == 1)
            userLoggedIn = 1;
        else if (id == 2)
            soLoggedIn = 1;
        CK_RV rv = CKR_OK;
        if (id == 1)
            rv = SetUserTokenInfoFlag(sw, false);
        else if (id == 2)
            rv = SetSoTokenInfoFlag(sw, false);
        if (rv != CKR_OK) {
            // A failure is never reported while the token stays logged in.
            userLoggedIn = 0;
            soLoggedIn = 0;
        }
        return rv;
    }

    const uint16_t status = cmdGetPinErrCount(VerifyP2(reference), nullptr);
    if (!IsTriesStatus(status)) return FailedVerifyResult(status);
    if (id == 1) return SetUserTokenInfoFlag(status, false);
    if (id == 2) return SetSoTokenInfoFlag(status, false);
    return CKR_PIN_INCORRECT;
}

CK_RV CTokenZarq::ReVerifyCachedPin(uint32_t reference)
{
    const uint8_t id = PinKeyId(reference);
    uint8_t hash[kPinHashSize];
    uint32_t length = 0;
    if (CachedPinReference() == 0 || PinKeyId(CachedPinReference()) != id) return CKR_GENERAL_ERROR;
    GetCachedPin(hash, &length);
    if (length != 16 && length != kPinHashSize) return CKR_GENERAL_ERROR;
    const uint16_t sw = cmdExternalAuth(VerifyP2(reference), hash, length);
    SecureZero(hash, sizeof(hash));
    if (sw == SW_OK) {
        if (id == 1)
            userLoggedIn = 1;
        else if (id == 2)
            soLoggedIn = 1;
        return CKR_OK;
    }
    userLoggedIn = 0;
    soLoggedIn = 0;
    if (ExchangeFailed(sw)) return CKR_DEVICE_ERROR;
    if (IsTriesStatus(sw)) return sw == SW_PIN_BLOCKED || sw == 0x63C0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    return FailedVerifyResult(sw);
}

CK_RV CTokenZarq::ChangePIN(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength, const uint8_t* newHash,
                            CK_ULONG newLength)
{
    if (oldHash == nullptr || newHash == nullptr || oldLength != kPinHashSize || newLength != kPinHashSize)
        return CKR_ARGUMENTS_BAD;
    // From the proof of the old PIN to the new key: another process's VERIFY
    // in between would change the card's PIN state under the update.
    CK_RV lockResult = Lock();
    if (lockResult != CKR_OK) return lockResult;
    LockTokenHolder holder(this);
    const uint8_t id = PinKeyId(reference);
    const uint16_t sw = cmdExternalAuth(VerifyP2(reference), oldHash, uint32_t(oldLength));
    if (CheckFailedOnTheCard(sw)) return CKR_DEVICE_ERROR;
    auto rule = [&](uint16_t status, bool changed) -> CK_RV {
        if (id == 1) return SetUserTokenInfoFlag(status, changed);
        if (id == 2) return SetSoTokenInfoFlag(status, changed);
        return status == SW_OK ? CKR_OK : CKR_PIN_INCORRECT;
    };
    if (sw != SW_OK) {
        // Without a 90 00 to the old PIN nothing is written.
        const uint16_t status = cmdGetPinErrCount(VerifyP2(reference), nullptr);
        if (!IsTriesStatus(status)) return FailedVerifyResult(status);
        return rule(status, false);
    }
    // The to-be-changed flag is cleared only once the new hash is on the card.
    CK_RV rv = cmdUpdateExternalAuthKey(id, newHash, uint32_t(newLength), 0, 0);
    if (rv != CKR_OK) {
        rule(SW_OK, false);
        return rv;
    }
    // The card took the new PIN: that is the answer, whatever becomes of the
    // flags written after it (an error would send the user back to the old
    // PIN, spending tries).
    rule(SW_OK, true);
    return CKR_OK;
}

CK_RV CTokenZarq::ReloadUserPin(uint32_t reference, const uint8_t* hash, CK_ULONG length)
{
    if (hash == nullptr) return CKR_ARGUMENTS_BAD;
    // The key and the flags that describe it change together.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    rv = cmdUpdateExternalAuthKey(PinKeyId(reference), hash, uint32_t(length), 0, 0);
    if (rv != CKR_OK) return rv;
    uint32_t flags = 0;
    rv = GetTokenInfoFlag(&flags);
    if (rv != CKR_OK) return rv;
    const uint32_t updated = (flags | CKF_USER_PIN_TO_BE_CHANGED) &
                             ~uint32_t(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    return updated == flags ? CKR_OK : SetTokenInfoFlag(updated);
}

CK_RV CTokenZarq::SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining)
{
    // Only the hash of this very PIN may be written back into its key.
    if (CachedPinReference() == 0 || PinKeyId(CachedPinReference()) != PinKeyId(reference)) return CKR_GENERAL_ERROR;
    uint8_t hash[kPinHashSize];
    uint32_t length = 0;
    GetCachedPin(hash, &length);
    const CK_RV rv = cmdUpdateExternalAuthKey(PinKeyId(reference), hash, length, maximum, remaining);
    SecureZero(hash, sizeof(hash));
    return rv;
}

CK_RV CTokenZarq::GetPinMaxTries(uint32_t reference, uint8_t* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t file[2] = {};
    const CK_RV rv = ReadBinary(kFidPinTries, file, 0, sizeof(file));
    if (rv != CKR_OK) return rv;
    switch (PinKeyId(reference)) {
        case 1:
            *count = file[0];
            return CKR_OK;
        case 2:
            *count = file[1];
            return CKR_OK;
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV CTokenZarq::GetPinLeftTries(uint32_t reference, uint8_t* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    const uint16_t status = cmdGetPinErrCount(VerifyP2(reference), nullptr);
    if (status == SW_PIN_BLOCKED)
        *count = 0;
    else if ((status & 0xFFF0) == 0x63C0)
        *count = uint8_t(status & 0x0F);
    else
        return ExchangeFailed(status) ? CKR_DEVICE_ERROR : FailedVerifyResult(status);
    return CKR_OK;
}

}  // namespace qx
