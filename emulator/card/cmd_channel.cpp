// Channel commands: GET CHALLENGE, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE
// (channel level 03) and the ECDH share-key command 80 EA.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "emulator/card/card_crypto.h"
#include "emulator/card/command_table.h"
#include "emulator/card/status_words.h"

namespace zemu {

namespace {

// INITIALIZE UPDATE accepts only an 8-byte host challenge.
constexpr size_t kHostChallengeLen = 8;
// This length is used when Le is 0 or above 255.
constexpr size_t kDefaultChallengeLen = 8;
// EXTERNAL AUTHENTICATE is rejected unless its CLA is exactly 84.
constexpr uint8_t kClaExternalAuth = 0x84;
// An uncompressed P-256 point is 04 followed by two 32-byte coordinates, 1 + 32 + 32 = 65 bytes.
constexpr size_t kP256PointLen = 65;
constexpr size_t kCoordLen = 32;
// Both the share key and the confirmation are cut to 16 bytes.
constexpr size_t kShareKeyLen = 16;

// A channel is demanded only when a cipher is chosen and the profile marks it as required.
bool RequiresSm(const CardProfile& p) { return p.sm != SmKind::None && p.smRequired; }

// Inside a channel the command always works. Outside one, it is refused only when a channel is
// required. The random bytes are kept in the session as lastChallenge.
CommandResult GetChallenge(CardContext& ctx, const CommandApdu& cmd)
{
    // A plain GET CHALLENGE is how the host learns that the card wants a channel.
    if (!ctx.secure && RequiresSm(ctx.profile())) return Sw(sw::kConditionsNotSatisfied);
    // For example, Le 16 gives 16 bytes, while Le 0 or 300 gives 8.
    size_t n = (cmd.le == 0 || cmd.le > 255) ? kDefaultChallengeLen : cmd.le;
    // The fault setting shortens the answer. The min keeps the subtraction from wrapping: with
    // shortBy 10 and n 8, the answer is 0 bytes.
    n -= std::min<size_t>(n, ctx.faults.challengeShortBy);
    Bytes r = crypto::RandomBytes(n);
    ctx.session.lastChallenge = r;
    return CommandResult{r, sw::kOk};
}

CommandResult InitializeUpdate(CardContext& ctx, const CommandApdu& cmd)
{
    if (ctx.profile().sm == SmKind::None) return Sw(sw::kInsNotSupported);
    if (cmd.data.size() != kHostChallengeLen) return Sw(sw::kWrongLength);
    // A fixed challenge from the fault settings copies exactly 8 bytes, so replies can be repeated
    // in tests.
    Bytes cardChallenge = ctx.faults.fixedCardChallenge ? Bytes(ctx.faults.cardChallenge, ctx.faults.cardChallenge + 8)
                                                        : crypto::RandomBytes(8);
    Bytes reply = ctx.channel.InitializeUpdate(ctx.profile(), cmd.data, cardChallenge);
    return CommandResult{reply, sw::kOk};
}

// The checks run in a set order: no cipher gives INS not supported, then a wrong CLA, then the
// channel's own verdict. Failed, and any result not listed, end as authentication failed.
CommandResult ExternalAuthenticate(CardContext& ctx, const CommandApdu& cmd)
{
    if (ctx.profile().sm == SmKind::None) return Sw(sw::kInsNotSupported);
    if (cmd.cla != kClaExternalAuth) return Sw(sw::kClaNotSupported);
    switch (ctx.channel.ExternalAuthenticate(cmd)) {
        case SecureChannel::AuthResult::Ok:
            // The security level belongs to the channel that established it.
            if (ctx.profile().loginClearedOnChannelOpen) ctx.session.security = 0;
            return Sw(sw::kOk);
        case SecureChannel::AuthResult::NotInitialized:
            return Sw(sw::kConditionsNotSatisfied);
        case SecureChannel::AuthResult::WrongLevel:
            return Sw(sw::kWrongP1P2);
        case SecureChannel::AuthResult::Failed:
            break;
    }
    return Sw(sw::kAuthFailed);
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds a P-256 public key from the raw point bytes through OSSL_PARAM and returns null if
// OpenSSL rejects them. A length of 0 for the group-name string makes OpenSSL measure it, which is
// why group is a plain char array.
PkeyPtr PeerKey(const Bytes& point)
{
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// z = x coordinate of d_card * Q_host; false when the host point is not on the curve.
bool Agree(const Bytes& hostPoint, Bytes* cardPoint, Bytes* z)
{
    PkeyPtr peer = PeerKey(hostPoint);
    if (!peer) return false;
    // The point is checked before any key is made, so a point off the curve fails here and ends as
    // wrong data.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return false;
    // A fresh card key pair is made for each agreement, so the card point differs on every call.
    PkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!mine) return false;
    Bytes pub(kP256PointLen);
    size_t pubLen = 0;
    // The 65-byte uncompressed encoding is what goes back to the host, less its 04 prefix.
    if (EVP_PKEY_get_octet_string_param(mine.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pubLen) != 1 ||
        pubLen != kP256PointLen)
        return false;
    PkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
    size_t zLen = kCoordLen;
    // z is set to zeros before the derive and may keep them if the derive fails. cardPoint is
    // written only on success.
    z->assign(kCoordLen, 0);
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), z->data(), &zLen) != 1 || zLen != kCoordLen)
        return false;
    *cardPoint = pub;
    return true;
}

CommandResult ShareKey(CardContext& ctx, const CommandApdu& cmd)
{
    // A new agreement ends the earlier one, whether or not it succeeds: key
    // material sent after a refusal must not be decrypted with a stale key.
    Wipe(ctx.session.shareKey);
    if (ctx.faults.shareKey == ShareKeyMode::Refuse) return Sw(sw::kInsNotSupported);
    if (cmd.data.size() != kP256PointLen || cmd.data[0] != 0x04) return Sw(sw::kWrongData);
    Bytes cardPoint, z;
    if (!Agree(cmd.data, &cardPoint, &z)) return Sw(sw::kWrongData);
    // h is the 20-byte SHA-1 of z. Its first 16 bytes become the key, and SHA-256(h) cut to 16
    // bytes is the confirmation.
    Bytes h = crypto::Sha1(z);
    Wipe(z);
    Bytes confirmation = crypto::Sha256(h);
    confirmation.resize(kShareKeyLen);
    // This fault flips one bit, so the host sees a confirmation that does not match while the card
    // still stores the key.
    if (ctx.faults.shareKey == ShareKeyMode::WrongConfirmation) confirmation[0] ^= 0x01;
    ctx.session.shareKey.assign(h.begin(), h.begin() + kShareKeyLen);
    Wipe(h);
    // The reply drops the 04 prefix: 64 bytes of coordinates plus 16 of confirmation, 80 bytes in
    // all.
    Bytes reply(cardPoint.begin() + 1, cardPoint.end());
    Append(reply, confirmation);
    return CommandResult{reply, sw::kOk};
}

}  // namespace

void RegisterChannelCommands(CommandTable& t)
{
    // GET CHALLENGE is registered without kPlainOnly, since GetChallenge handles both the plain
    // and the secure state.
    t.Add({0x84, -1, kPlainAllowed, GetChallenge, "GET CHALLENGE"});
    t.Add({0x50, -1, kPlainAllowed | kPlainOnly, InitializeUpdate, "INITIALIZE UPDATE"});
    t.Add({0x82, 0x03, kPlainAllowed | kPlainOnly, ExternalAuthenticate, "EXTERNAL AUTHENTICATE"});
    t.Add({0xEA, -1, kPlainAllowed | kPlainOnly, ShareKey, "SHARE KEY"});
}

}  // namespace zemu
