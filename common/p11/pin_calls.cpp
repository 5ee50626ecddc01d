// C_InitToken, C_InitPIN and C_SetPIN. PINs reach the authentication manager
// only as their 24-byte hashes, which are wiped after use.
#include <cstring>
#include <vector>

#include "common/objmgr/iobject_manager.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/p11_frame.h"
#include "common/p11/result_map.h"
#include "common/p11/slot_events.h"
#include "platform/oem_config.h"
#include "platform/pin_hash.h"
#include "token/channel_ciphers.h"
#include "token/iauth_manager.h"
#include "token/islot_token.h"

namespace qx {
namespace {

// The label field is 32 bytes wide, and the copy buffer has one byte more, so the copied label
// always ends in a zero byte.
constexpr size_t kLabelLength = 32;

// A slot without a token counts as a PIN token here, so the callers' PIN paths decide what happens
// next.
bool IsFingerprintToken(const Slot& slot)
{
    ISlotToken* token = slot.GetToken();
    return token != nullptr && token->isBioActive();
}

// A PIN hash that wipes itself.
class PinHash {
public:
    // The PIN is hashed as soon as the object is built, so only the hash is held and passed on.
    PinHash(const uint8_t* pin, CK_ULONG length) : bytes_(GetPinHash(pin, length)) {}
    ~PinHash()
    {
        // Every return path after construction runs this wipe, because the hash lives on the stack
        // of the body that made it.
        if (!bytes_.empty()) SecureZero(bytes_.data(), bytes_.size());
    }
    // Copying is deleted so that no second, unwiped copy of the hash bytes can exist.
    PinHash(const PinHash&) = delete;
    PinHash& operator=(const PinHash&) = delete;
    const uint8_t* data() const { return bytes_.data(); }
    CK_ULONG size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Both bounds are inclusive and are tested on the raw PIN length before hashing, since the hash's
// size says nothing of the PIN. With min 6 and max 16, lengths 5 and 17 give CKR_PIN_LEN_RANGE,
// while 6 and 16 pass. If the limits cannot be read, the answer is CKR_GENERAL_ERROR.
CK_RV PinLengthLimits(IAuthManager* auth, uint32_t ref, CK_ULONG length)
{
    AuthInfo info{};
    if (auth->GetAuthInfo(ref, &info) != CKR_OK) return CKR_GENERAL_ERROR;
    return length < info.minPinLength || length > info.maxPinLength ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// Destroys every token object, clears the fingerprints of a fingerprint
// token, sets the initial user authenticator and writes the label; stops at
// the first failure.
CK_RV ResetToken(Slot& slot, IAuthManager* auth, IObjectManager* objects, const char* label)
{
    // The object list is taken in full before any object is destroyed. A failure part way through
    // leaves the objects already destroyed gone.
    ObjList all;
    CK_RV rv = objects->GetAllObj(all);
    if (rv != CKR_OK) return rv;
    for (const IObjPtr& object : all) {
        if ((rv = objects->DestroyObject(object)) != CKR_OK) return rv;
    }
    // The fingerprints are cleared only on a fingerprint token, and this happens after the objects
    // are gone and before the user authenticator is set.
    if (IsFingerprintToken(slot) && (rv = slot.GetToken()->doClearFinger()) != CKR_OK) return rv;
    uint32_t userRef = 0;
    if ((rv = auth->GetRefByP11Type(CKU_USER, &userRef)) != CKR_OK) return rv;
    const OemConfig& config = *g_Config;
    // Unblocking with the configured initial authenticator sets the user's authenticator to that
    // value, so the token leaves this step with a known user credential.
    rv = auth->UnblockAuthenticator(userRef, config.initUserAuthenticator, sizeof(config.initUserAuthenticator));
    if (rv != CKR_OK) return rv;
    // The label is written last, so it changes only when every earlier step succeeded.
    return slot.SetTokenLabel(label);
}

}  // namespace

CK_RV _C_InitToken(CK_SLOT_ID slotID, CK_BYTE_PTR pPin, CK_ULONG ulPinLen, CK_BYTE_PTR pLabel)
{
    // The label is checked before the frame exists, so a null label is answered even before
    // C_Initialize.
    if (pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    // Any session open on this slot blocks re-initialization, because the reset would destroy
    // objects those sessions may hold.
    if (sessions->GetSessionCount(slotID) != 0) return CKR_SESSION_EXISTS;
    IAuthManager* auth = frame.slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;

    // A fingerprint token asks for the officer's finger instead of a PIN.
    const bool finger = IsFingerprintToken(*frame.slot);
    // A PIN is demanded only of a PIN token. For a fingerprint token, the pointer and length are
    // replaced by null and 0 on the next line.
    if (!finger && (pPin == nullptr || ulPinLen == 0)) return CKR_ARGUMENTS_BAD;
    rv = CP11SessionManager::LogIn(auth, CKU_SO, finger ? nullptr : pPin, finger ? 0 : ulPinLen);
    // Only a wrong or locked officer PIN passes through to the caller; every other log-in failure
    // is folded to CKR_GENERAL_ERROR.
    if (rv != CKR_OK) return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED ? rv : CKR_GENERAL_ERROR;

    IObjectManager* objects = frame.slot->GetObjectManager();
    if (objects == nullptr) return CKR_HOST_MEMORY;
    // The label is a blank-padded field, not a string: it ends at 32 bytes or
    // at a zero byte, whichever comes first.
    char label[kLabelLength + 1] = {};
    // strnlen stops at the first zero byte or at 32. For "MyToken" followed by a zero, 7 bytes are
    // copied. For a full blank-padded 32-byte field, all 32 are copied, and the zeroed 33rd byte
    // ends the string.
    std::memcpy(label, pLabel, strnlen(reinterpret_cast<const char*>(pLabel), kLabelLength));

    const std::string link = frame.slot->GetSymbolLink();
    // Other processes are told the token is being reset before any object is destroyed, and they
    // are told again afterwards with an event chosen by the outcome.
    frame.slots->BroadcastProcessEvent(link, kEventInitTokenBegin, 0, false);
    rv = ResetToken(*frame.slot, auth, objects, label);
    frame.slots->BroadcastProcessEvent(link, rv == CKR_OK ? kEventInitTokenOk : kEventInitTokenFailed, 0, false);
    // Whatever ResetToken failed on, the caller sees only CKR_GENERAL_ERROR.
    return rv == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV _C_InitPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPin, CK_ULONG ulPinLen)
{
    // A null PIN is accepted only with length 0, and then the empty PIN is hashed.
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Session(hSession)) != CKR_OK || (rv = frame.Slots()) != CKR_OK ||
        (rv = frame.SessionSlot()) != CKR_OK || (rv = frame.SessionTokenPresent()) != CKR_OK ||
        (rv = frame.Lock()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    // A fingerprint token has no user PIN to set.
    if (IsFingerprintToken(*frame.slot)) return CKR_PIN_INVALID;
    CK_SESSION_INFO info{};
    if ((rv = frame.session->GetSessionInfo(frame.slot, &info)) != CKR_OK) return rv;
    // Only a read-write session logged in as the security officer may set the user PIN.
    if (info.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    IAuthManager* auth = frame.slot->GetAuthManager();
    uint32_t userRef = 0;
    if (auth == nullptr || auth->GetRefByP11Type(CKU_USER, &userRef) != CKR_OK) return CKR_GENERAL_ERROR;
    // The new PIN is measured against the user reference's limits, not the officer's.
    if ((rv = PinLengthLimits(auth, userRef, ulPinLen)) != CKR_OK) return rv;
    PinHash hash(pPin, ulPinLen);
    // Unblocking the user reference with the new hash both sets the PIN and clears any lock-out.
    rv = auth->UnblockAuthenticator(userRef, hash.data(), hash.size());
    if (rv == CKR_OK) {
        // Other processes hear of the change so that they can drop a log-in made with the old PIN.
        frame.slots->BroadcastProcessEvent(frame.slot->GetSymbolLink(), kEventPinChanged, 0, false);
        return CKR_OK;
    }
    // A card that refused the write is a device error, whatever its status word.
    return ToCkr(rv, Fold::TokenWrite) == CKR_DEVICE_ERROR ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
}

namespace {

CK_RV SetPINUnfolded(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen, CK_BYTE_PTR pNewPin,
                     CK_ULONG ulNewLen)
{
    // For each PIN, a null pointer is allowed only with length 0.
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Session(hSession)) != CKR_OK || (rv = frame.Slots()) != CKR_OK ||
        (rv = frame.SessionSlot()) != CKR_OK || (rv = frame.Lock()) != CKR_OK || (rv = frame.DataCurrent()) != CKR_OK)
        return rv;
    // A fingerprint token has no PIN to change.
    if (IsFingerprintToken(*frame.slot)) return CKR_PIN_INVALID;
    CK_SESSION_INFO info{};
    if ((rv = frame.session->GetSessionInfo(frame.slot, &info)) != CKR_OK) return rv;
    IAuthManager* auth = frame.slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    // A read-write session without a log-in changes the user's PIN on proof of the old one.
    CK_USER_TYPE whose;
    // An officer session changes the officer's PIN, and a read-write user or public session
    // changes the user's PIN. A read-only session of any state is refused.
    if (info.state == CKS_RW_SO_FUNCTIONS)
        whose = CKU_SO;
    else if (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RW_PUBLIC_SESSION)
        whose = CKU_USER;
    else
        return CKR_SESSION_READ_ONLY;
    uint32_t ref = 0;
    if (auth->GetRefByP11Type(whose, &ref) != CKR_OK) return CKR_GENERAL_ERROR;
    // Only the new PIN's length is checked here; the old PIN is proved by ChangeAuthenticator
    // against the stored one.
    if ((rv = PinLengthLimits(auth, ref, ulNewLen)) != CKR_OK) return rv;
    PinHash oldHash(pOldPin, ulOldLen);
    PinHash newHash(pNewPin, ulNewLen);
    rv = auth->ChangeAuthenticator(ref, oldHash.data(), oldHash.size(), newHash.data(), newHash.size());
    // The event is sent only on success, so a wrong old PIN changes nothing that other processes
    // see.
    if (rv == CKR_OK) frame.slots->BroadcastProcessEvent(frame.slot->GetSymbolLink(), kEventPinChanged, 0, false);
    return rv;
}

}  // namespace

CK_RV _C_SetPIN(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldPin, CK_ULONG ulOldLen, CK_BYTE_PTR pNewPin,
                CK_ULONG ulNewLen)
{
    // The raw result is folded once, with TokenWrite, so a card's data-length or data-content
    // refusal reaches the caller as CKR_DEVICE_ERROR.
    return ToCkr(SetPINUnfolded(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen), Fold::TokenWrite);
}

}  // namespace qx
