// The token's authentication manager interface: log-in state and PIN
// operations that the session layer reaches through IToken::GetAuthManager.
#pragma once

#include <cstdint>

#include "platform/cryptoki.h"

namespace qx {

// PIN references: the low byte is the card's PIN key identifier.
constexpr uint32_t kUserPinRef = 0x401;
constexpr uint32_t kSoPinRef = 0x402;

struct AuthInfo {
    uint32_t kind;
    uint32_t flags;
    uint32_t minPinLength;
    uint32_t maxPinLength;
};

class IAuthManager {
public:
    virtual ~IAuthManager() = default;
    virtual CK_RV GetRefByP11Type(CK_USER_TYPE userType, uint32_t* reference) = 0;
    virtual CK_RV GetRefByMiniDriverID(uint32_t role, uint32_t* reference) = 0;
    virtual CK_RV GetChallenge(uint8_t* buffer, CK_ULONG length) = 0;
    virtual CK_RV ForgetChallenge() = 0;
    // Logs in again with the cached PIN hash after the card lost the log-in.
    virtual CK_RV ReAuthenticate() = 0;
    virtual CK_RV Authenticate(uint32_t reference, const uint8_t* pin, CK_ULONG length, uint32_t timeoutMs) = 0;
    virtual CK_RV CancelAuthenticate() = 0;
    // The cryptogram of the card's last challenge: a caller that fetched it
    // with GetChallenge holds the token lock across both calls, or another
    // process's challenge may replace it and cost a PIN try.
    virtual CK_RV AuthenticateChallenge(uint32_t reference, const uint8_t* cryptogram, CK_ULONG length) = 0;
    virtual CK_RV SetLoginFlag(uint8_t value) = 0;
    virtual CK_RV Deauthenticate(uint32_t reference) = 0;
    virtual CK_RV ChangeAuthenticator(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength,
                                      const uint8_t* newHash, CK_ULONG newLength) = 0;
    virtual CK_RV UnblockAuthenticator(uint32_t reference, const uint8_t* newHash, CK_ULONG length) = 0;
    virtual CK_RV GetAuthInfo(uint32_t reference, AuthInfo* info) = 0;
    virtual CK_RV GetAuthMaxTries(uint32_t reference, uint32_t* count) = 0;
    virtual CK_RV GetAuthLeftTries(uint32_t reference, uint32_t* count) = 0;
    virtual CK_RV GetCacheUPinSha1(uint8_t* buffer, uint32_t* length) = 0;
    virtual CK_RV GetCachedPin(uint8_t* buffer, uint32_t* length) = 0;
    virtual CK_RV SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining) = 0;
};

}  // namespace qx
