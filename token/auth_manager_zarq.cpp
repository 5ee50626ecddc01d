// AuthManagerZarq: PIN and fingerprint log-in, re-authentication, PIN change
// and unblock on top of the token's PIN and fingerprint commands.
#include "token/auth_manager_zarq.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/oem_config.h"
#include "platform/pin_hash.h"
#include "token/auth_defs.h"
#include "token/channel_ciphers.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

// Also the length of the 3DES-CBC cryptogram, since 8 bytes is one DES block.
constexpr CK_ULONG kChallengeSize = 8;
// A cancel is noticed within one slice of the pause between fingerprint polls.
constexpr uint32_t kPauseSliceMs = 10;

// The token builds its manager through the collaborator makers.
struct Registrar {
    // Runs during static initialisation and installs the maker. The maker returns null for any
    // token that is not a CTokenZarq.
    Registrar()
    {
        GetTokenCollaboratorMakers().authManager = [](IToken* token) -> std::unique_ptr<IAuthManager> {
            auto* zarq = dynamic_cast<CTokenZarq*>(token);
            if (zarq == nullptr) return nullptr;
            return std::make_unique<AuthManagerZarq>(zarq);
        };
    }
} registrar;

// For example, hashes of 16 or 24 bytes pass, and 20 fails.
bool HashUsable(const uint8_t* hash, CK_ULONG length) { return hash != nullptr && length != 0 && length % 8 == 0; }

}  // namespace

// Key id 1 is the user flag and 2 the SO flag; any other id changes nothing.
void AuthManagerZarq::SetFlag(uint32_t reference, bool on)
{
    if (PinKeyId(reference) == 1)
        userAuthenticated = on ? 1 : 0;
    else if (PinKeyId(reference) == 2)
        soAuthenticated = on ? 1 : 0;
}

CK_RV AuthManagerZarq::GetRefByP11Type(CK_USER_TYPE userType, uint32_t* reference)
{
    if (reference == nullptr) return CKR_ARGUMENTS_BAD;
    switch (userType) {
        case CKU_SO:
            *reference = kSoPinRef;
            return CKR_OK;
        case CKU_USER:
        // A context-specific log-in re-proves the user PIN.
        case CKU_CONTEXT_SPECIFIC:
            *reference = kUserPinRef;
            return CKR_OK;
        default:
            return QXR_NOT_SUPPORTED;
    }
}

CK_RV AuthManagerZarq::GetRefByMiniDriverID(uint32_t role, uint32_t* reference)
{
    if (reference == nullptr) return CKR_ARGUMENTS_BAD;
    if (role == 1)
        *reference = kUserPinRef;
    else if (role == 2)
        *reference = kSoPinRef;
    else
        return QXR_NOT_SUPPORTED;
    return CKR_OK;
}

CK_RV AuthManagerZarq::GetChallenge(uint8_t* buffer, CK_ULONG length)
{
    if (buffer == nullptr) return CKR_ARGUMENTS_BAD;
    return token->GenerateRandom(buffer, length);
}

// Asks for a fresh challenge and throws it away, which replaces the one the card holds.
CK_RV AuthManagerZarq::ForgetChallenge()
{
    uint8_t challenge[kChallengeSize];
    return GetChallenge(challenge, sizeof(challenge));
}

CK_RV AuthManagerZarq::Authenticate(uint32_t reference, const uint8_t* pin, CK_ULONG length, uint32_t timeoutMs)
{
    // Cleared first, so a cancel issued before this call does not stop it.
    cancelRequested = 0;
    const bool noPin = pin == nullptr || length == 0;
    // With no PIN and an active fingerprint sensor, the log-in goes to the fingerprint wait.
    // Without the sensor, a missing PIN is an argument error.
    if (noPin && token->isBioActive()) return FingerprintLogin(reference, timeoutMs);
    if (noPin) return CKR_ARGUMENTS_BAD;

    std::vector<uint8_t> hash = GetPinHash(pin, length);
    const CK_RV rv = hash.empty() || hash.size() % 8 != 0 ? CKR_ARGUMENTS_BAD : PinLogin(reference, hash);
    // The hash is wiped whatever the result.
    SecureZero(hash.data(), hash.size());
    return rv;
}

CK_RV AuthManagerZarq::PinLogin(uint32_t reference, const std::vector<uint8_t>& hash)
{
    // The card keeps one challenge for every process: a GET CHALLENGE of
    // another one between ours and the VERIFY would turn the right PIN into a
    // counted wrong try. The token lock keeps the pair together.
    CK_RV rv = token->Lock();
    if (rv != CKR_OK) return rv;
    // Unlocks on every return below; the lock itself was taken just above.
    LockTokenHolder holder(token);
    uint8_t challenge[kChallengeSize];
    rv = GetChallenge(challenge, sizeof(challenge));
    if (rv != CKR_OK) return rv;
    uint8_t iv[8] = {};
    uint8_t cryptogram[kChallengeSize];
    // The PIN hash is the 3DES key, so it must be a multiple of 8 bytes. The IV is zero.
    if (des3_encrypt_cbc(hash.data(), hash.size(), iv, challenge, sizeof(challenge), cryptogram) != 0)
        return CKR_GENERAL_ERROR;
    rv = AuthenticateChallenge(reference, cryptogram, sizeof(cryptogram));
    if (rv == CKR_OK) {
        // Cached only on success, so ReAuthenticate can replay the hash later.
        token->CacheUPin(hash.data(), uint32_t(hash.size()));
        token->SetCachedPinReference(reference);
    }
    return rv;
}

// Polls VerifyFinger until a match, an error other than no-match, a cancel or the time-out. A
// timeoutMs of 0 waits with no limit. The time-out is checked only after a pause, so the wait can
// run past it by one poll and one pause.
CK_RV AuthManagerZarq::FingerprintLogin(uint32_t reference, uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    CK_RV rv = QXR_FINGER_NO_MATCH;
    for (;;) {
        CK_ULONG finger = 0;
        rv = token->VerifyFinger(&finger);
        if (rv == CKR_OK) {
            SetFlag(reference, true);
            return rv;
        }
        // Only "no match" goes on: a removed, failing or locked-out sensor ends
        // the wait even without a time-out.
        if (rv != QXR_FINGER_NO_MATCH || cancelRequested) return rv;
        // Each verification takes the token lock on its own; the pause lets
        // other threads and processes reach the token between two polls.
        for (uint32_t waited = 0; waited < kFingerPollPauseMs && !cancelRequested; waited += kPauseSliceMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPauseSliceMs));
        if (cancelRequested) return rv;
        if (timeoutMs != 0 && Clock::now() - start > std::chrono::milliseconds(timeoutMs)) return rv;
    }
}

CK_RV AuthManagerZarq::CancelAuthenticate()
{
    // Read by the fingerprint loop between slices of its pause.
    cancelRequested = 1;
    return CKR_OK;
}

CK_RV AuthManagerZarq::AuthenticateChallenge(uint32_t reference, const uint8_t* cryptogram, CK_ULONG length)
{
    if (cryptogram == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = token->VerifyPIN(reference, cryptogram, length);
    // VerifyPIN dropped both log-ins of the token; the manager follows it.
    userAuthenticated = 0;
    soAuthenticated = 0;
    // Only the flag of the reference just verified is raised again.
    if (rv == CKR_OK) SetFlag(reference, true);
    return rv;
}

CK_RV AuthManagerZarq::ReAuthenticate()
{
    // Fingerprint log-ins have nothing cached to replay, so they succeed without a command.
    if (token->isBioActive()) return CKR_OK;
    uint32_t reference = 0;
    // SO is preferred when both flags are set.
    if (soAuthenticated)
        reference = kSoPinRef;
    else if (userAuthenticated)
        reference = kUserPinRef;
    else
        return CKR_GENERAL_ERROR;
    // Without the hash of that PIN there is nothing to prove: no command.
    if (PinKeyId(token->CachedPinReference()) != PinKeyId(reference)) return CKR_GENERAL_ERROR;
    const CK_RV rv = token->ReVerifyCachedPin(reference);
    // A failed replay leaves neither role logged in.
    if (rv != CKR_OK) {
        userAuthenticated = 0;
        soAuthenticated = 0;
    }
    return rv;
}

CK_RV AuthManagerZarq::SetLoginFlag(uint8_t value)
{
    // Only the user flag is set, and the raw value is stored.
    userAuthenticated = value;
    return CKR_OK;
}

CK_RV AuthManagerZarq::Deauthenticate(uint32_t reference)
{
    // Logging out the user also clears the SO flag; any other reference clears only its own flag.
    // The result of token Logout is ignored.
    if (PinKeyId(reference) == 1) {
        userAuthenticated = 0;
        soAuthenticated = 0;
    }
    SetFlag(reference, false);
    token->Logout(reference);
    return CKR_OK;
}

CK_RV AuthManagerZarq::ChangeAuthenticator(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength,
                                           const uint8_t* newHash, CK_ULONG newLength)
{
    if (!HashUsable(oldHash, oldLength) || !HashUsable(newHash, newLength)) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = token->ChangePIN(reference, oldHash, oldLength, newHash, newLength);
    if (rv != CKR_OK) {
        // A failed change also logs that role out.
        Deauthenticate(reference);
        return rv;
    }
    // A later re-authentication must prove the new PIN, not burn tries with the old one.
    if (token->CachedPinReference() != 0 && PinKeyId(token->CachedPinReference()) == PinKeyId(reference))
        token->CacheUPin(newHash, uint32_t(newLength));
    return rv;
}

CK_RV AuthManagerZarq::UnblockAuthenticator(uint32_t reference, const uint8_t* newHash, CK_ULONG length)
{
    if (!HashUsable(newHash, length)) return CKR_ARGUMENTS_BAD;
    return token->ReloadUserPin(reference, newHash, length);
}

CK_RV AuthManagerZarq::GetAuthInfo(uint32_t reference, AuthInfo* info)
{
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->kind = 2;
    const uint8_t id = PinKeyId(reference);
    // Flags is 1 only when the role with this key id is logged in.
    info->flags = (id == 1 && userAuthenticated) || (id == 2 && soAuthenticated) ? 1 : 0;
    // Both limits come from the user PIN settings, whatever the reference.
    info->minPinLength = g_Config->userPinMinLen;
    info->maxPinLength = g_Config->userPinMaxLen;
    return CKR_OK;
}

CK_RV AuthManagerZarq::GetAuthMaxTries(uint32_t reference, uint32_t* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // The token lock is held only around the card query. The 8-bit count is widened, and *count is
    // left untouched on failure.
    CK_RV rv = token->Lock();
    if (rv != CKR_OK) return rv;
    uint8_t n = 0;
    rv = token->GetPinMaxTries(reference, &n);
    token->Unlock();
    if (rv == CKR_OK) *count = n;
    return rv;
}

CK_RV AuthManagerZarq::GetAuthLeftTries(uint32_t reference, uint32_t* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // Same pattern as the maximum: the lock is held around the query, and *count is unchanged on
    // failure.
    CK_RV rv = token->Lock();
    if (rv != CKR_OK) return rv;
    uint8_t n = 0;
    rv = token->GetPinLeftTries(reference, &n);
    token->Unlock();
    if (rv == CKR_OK) *count = n;
    return rv;
}

CK_RV AuthManagerZarq::GetCacheUPinSha1(uint8_t* buffer, uint32_t* length)
{
    return token->GetCacheUPinSha1(buffer, length);
}

CK_RV AuthManagerZarq::GetCachedPin(uint8_t* buffer, uint32_t* length) { return token->GetCachedPin(buffer, length); }

CK_RV AuthManagerZarq::SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining)
{
    return token->SetTries(reference, maximum, remaining);
}

}  // namespace qx
