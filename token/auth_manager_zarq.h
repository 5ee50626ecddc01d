// The log-in manager of the Zarq token: PIN log-in by challenge cryptogram,
// fingerprint log-in loop, re-authentication after a lost card log-in, PIN
// change and unblock. Registered as the token's authManager collaborator.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "token/iauth_manager.h"

namespace qx {

class CTokenZarq;

class AuthManagerZarq : public IAuthManager {
public:
    explicit AuthManagerZarq(CTokenZarq* token) : token(token) {}

    CK_RV GetRefByP11Type(CK_USER_TYPE userType, uint32_t* reference) override;
    CK_RV GetRefByMiniDriverID(uint32_t role, uint32_t* reference) override;
    CK_RV GetChallenge(uint8_t* buffer, CK_ULONG length) override;
    CK_RV ForgetChallenge() override;
    CK_RV ReAuthenticate() override;
    // A null or empty PIN on a token whose fingerprint function is in use
    // waits for a finger (time-out 0: until a match, removal or cancel).
    CK_RV Authenticate(uint32_t reference, const uint8_t* pin, CK_ULONG length, uint32_t timeoutMs) override;
    CK_RV CancelAuthenticate() override;
    CK_RV AuthenticateChallenge(uint32_t reference, const uint8_t* cryptogram, CK_ULONG length) override;
    CK_RV SetLoginFlag(uint8_t value) override;
    CK_RV Deauthenticate(uint32_t reference) override;
    CK_RV ChangeAuthenticator(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength, const uint8_t* newHash,
                              CK_ULONG newLength) override;
    CK_RV UnblockAuthenticator(uint32_t reference, const uint8_t* newHash, CK_ULONG length) override;
    CK_RV GetAuthInfo(uint32_t reference, AuthInfo* info) override;
    CK_RV GetAuthMaxTries(uint32_t reference, uint32_t* count) override;
    CK_RV GetAuthLeftTries(uint32_t reference, uint32_t* count) override;
    CK_RV GetCacheUPinSha1(uint8_t* buffer, uint32_t* length) override;
    CK_RV GetCachedPin(uint8_t* buffer, uint32_t* length) override;
    CK_RV SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining) override;

    bool UserAuthenticated() const { return userAuthenticated != 0; }
    bool SoAuthenticated() const { return soAuthenticated != 0; }

    // Pause between two finger verifications of the log-in loop.
    static constexpr uint32_t kFingerPollPauseMs = 100;

private:
    // Challenge, cryptogram and VERIFY as one step on the card.
    CK_RV PinLogin(uint32_t reference, const std::vector<uint8_t>& hash);
    CK_RV FingerprintLogin(uint32_t reference, uint32_t timeoutMs);
    void SetFlag(uint32_t reference, bool on);

    CTokenZarq* token;
    uint8_t userAuthenticated = 0;
    uint8_t soAuthenticated = 0;
    std::atomic<uint8_t> cancelRequested{0};
};

}  // namespace qx
