// One card command (APDU), its plain wire encoding, the status-word table and
// the scope guard that releases a token lock.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cryptoki.h"

namespace qx {

class ITokenLock;

// Results of the exchange besides the card's status word.
constexpr uint16_t kExchangeFailed = 0xFFFF;      // lock, connection, channel or decryption failed
constexpr uint16_t kExchangeBadCommand = 0xFFFE;  // encoding failed or reply too long
constexpr uint16_t kExchangeNoAnswer = 0xFFFD;  // the device or the re-selection failed: the card is gone or lost power

constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_SECURITY_STATUS = 0x6982;
constexpr uint16_t SW_PIN_BLOCKED = 0x6983;
constexpr uint16_t SW_CONDITIONS = 0x6985;
constexpr uint16_t SW_SM_OBJECTS_WRONG = 0x6988;
constexpr uint16_t SW_FILE_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_REPEAT = 0x9403;

// Largest encoded command and largest response the exchange handles.
constexpr uint32_t kMaxCommandSize = 4096;
constexpr uint32_t kMaxResponseSize = 4094;

struct APDU {
    uint32_t CLA = 0, INS = 0, P1 = 0, P2 = 0;
    uint32_t Lc = 0;
    uint32_t Le = 0;
    std::vector<uint8_t> data;

    APDU() = default;
    APDU(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* bytes, uint32_t le)
    {
        SetApdu(cla, ins, p1, p2, lc, bytes, le);
    }
    void SetApdu(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const uint8_t* bytes, uint32_t le);
    void SetData(const uint8_t* bytes, uint32_t count);
};

// Status word (or exchange result) to a PKCS#11 result.
CK_RV GetDevErr(uint16_t sw);

// The usual mapping of an exchange result by the card commands: 0xFFFE gives
// CKR_ARGUMENTS_BAD, 90 00 gives 0, the rest goes through GetDevErr (a card
// that did not answer is a device error).
CK_RV CardResult(uint16_t sw);

// Plain encoding after the four header bytes (already in `out`). `capacity` is
// the size of `out`; returns false when the command does not fit or is malformed.
bool Build_Plaintext_APDU(const APDU& apdu, uint8_t* out, uint32_t capacity, uint32_t* length);

// Releases the token lock at the end of its scope: one its owner took with
// ITokenLock::Lock, or one it takes itself (`taken`: the result of Lock; on a
// failure it holds nothing).
class LockTokenHolder {
public:
    explicit LockTokenHolder(ITokenLock* token) : token_(token) {}
    LockTokenHolder(ITokenLock* token, CK_RV& taken);
    ~LockTokenHolder();
    LockTokenHolder(const LockTokenHolder&) = delete;
    LockTokenHolder& operator=(const LockTokenHolder&) = delete;

private:
    ITokenLock* token_;
};

}  // namespace qx
