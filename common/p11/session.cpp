// The session record: session information, object lookup, the key checks and
// the operation-state accessors.
#include "common/p11/session.h"

#include <algorithm>

#include "common/algs/alg.h"
#include "common/objmgr/iobject_manager.h"
#include "common/p11/p11_env.h"
#include "common/p11/session_manager.h"
#include "common/p11/slot.h"
#include "token/iauth_manager.h"

namespace qx {
namespace {

// Handles with this bit set are looked up among the session objects of the session manager;
// handles without it are looked up in the slot's object manager.
constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000;
// These are inclusive bounds on the modulus length in bytes. A 2048-bit modulus (256 bytes) fits,
// while a 512-bit modulus (64 bytes) and a 4096-bit modulus (512 bytes) do not.
constexpr CK_ULONG kMinModulusBytes = 65;
constexpr CK_ULONG kMaxModulusBytes = 511;
constexpr CK_KEY_TYPE kKeyTypeSSF33 = 0x80000021;
constexpr CK_KEY_TYPE kKeyTypeSCB2 = 0x80000028;

// Bit 0 of the AuthInfo flags: the reference is authenticated.
CK_RV LoggedIn(IAuthManager* auth, CK_USER_TYPE type, bool* in)
{
    uint32_t ref = 0;
    AuthInfo info{};
    // If either lookup fails, the result is CKR_GENERAL_ERROR, and the failing call's own code is
    // dropped.
    if (auth->GetRefByP11Type(type, &ref) != CKR_OK || auth->GetAuthInfo(ref, &info) != CKR_OK)
        return CKR_GENERAL_ERROR;
    *in = (info.flags & 1) != 0;
    return CKR_OK;
}

// The key type a symmetric mechanism needs; 0 with found false for others.
bool SymmetricKeyType(CK_MECHANISM_TYPE mech, CK_KEY_TYPE* type)
{
    // On the false path *type is never written, so the caller's initial value stays.
    switch (mech) {
        case CKM_RC2_ECB:
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD:
            *type = CKK_RC2;
            return true;
        case CKM_RC4:
            *type = CKK_RC4;
            return true;
        case CKM_DES_ECB:
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
            *type = CKK_DES;
            return true;
        case CKM_DES3_ECB:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
            *type = CKK_DES3;
            return true;
        case CKM_AES_ECB:
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
            *type = CKK_AES;
            return true;
        default:
            break;
    }
    // Each vendor range covers three consecutive mechanism values that map to one vendor key type.
    if (mech >= 0x80000023 && mech <= 0x80000025) {
        *type = kKeyTypeSSF33;
        return true;
    }
    if (mech >= 0x8000002A && mech <= 0x8000002C) {
        *type = kKeyTypeSCB2;
        return true;
    }
    return false;
}

bool IsRsaCipherMechanism(CK_MECHANISM_TYPE mech)
{
    // These four mechanisms are checked by key class and usage flag instead of key type.
    return mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509 || mech == CKM_RSA_PKCS_OAEP || mech == CKM_RSA_X9_31;
}

}  // namespace

// The cursor starts at the end of the empty results, so a read before any StartFind yields
// nothing.
CSessionBase::CSessionBase(CK_SLOT_ID slot) : slotID(slot), findCursor_(findResults_.end()) {}

CSessionBase::~CSessionBase() = default;

std::shared_ptr<Slot> CSessionBase::CurrentSlot(const std::shared_ptr<Slot>& inTable) const
{
    std::shared_ptr<Slot> bound = boundSlot.lock();
    // A token whose reader a call found gone is as good as removed: the
    // reader monitor sees it at its next look at the bus.
    return bound && bound == inTable && !bound->IsTokenGone() ? bound : nullptr;
}

CK_RV CSessionBase::GetState(const std::shared_ptr<Slot>& inTable, CK_STATE* state) const
{
    // A session whose token went away since the call looked its handle up
    // has no state: it answers as the object calls on it do.
    std::shared_ptr<Slot> slot = CurrentSlot(inTable);
    IAuthManager* auth = slot ? slot->GetAuthManager() : nullptr;
    // A missing auth manager is answered as a removal, the same as a token that left.
    if (auth == nullptr) return CKR_DEVICE_REMOVED;
    bool user = false;
    bool so = false;
    CK_RV rv;
    if ((rv = LoggedIn(auth, CKU_SO, &so)) != CKR_OK || (rv = LoggedIn(auth, CKU_USER, &user)) != CKR_OK) return rv;
    // The officer check comes first in a read-write session. A read-only session reports only the
    // user's log-in, so an officer log-in there shows as CKS_RO_PUBLIC_SESSION.
    if (rw)
        *state = so ? CKS_RW_SO_FUNCTIONS : user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    else
        *state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV CSessionBase::GetSessionInfo(const std::shared_ptr<Slot>& inTable, CK_SESSION_INFO* info) const
{
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    info->slotID = slotID;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    CK_STATE state = 0;
    // slotID, the serial flag and the zero device error are already written when GetState fails.
    CK_RV rv = GetState(inTable, &state);
    if (rv != CKR_OK) return rv;
    info->flags |= rw ? CKF_RW_SESSION : 0;
    info->state = state;
    return CKR_OK;
}

IObjPtr CSessionBase::GetObject(const std::shared_ptr<Slot>& slot, CK_OBJECT_HANDLE handle) const
{
    // Object handles are 32-bit, so any larger value cannot name an object, and the uint32_t cast
    // below never truncates.
    if (handle > 0xFFFFFFFFul) return nullptr;
    if ((handle & kSessionObjectBit) != 0) {
        std::shared_ptr<CP11SessionManager> sessions = p11::QXEnv::GetCP11SessionManager();
        return sessions ? sessions->GetSessionObject(handle) : nullptr;
    }
    IObjectManager* objects = slot ? slot->GetObjectManager() : nullptr;
    return objects != nullptr ? objects->GetObject(uint32_t(handle)) : nullptr;
}

bool CSessionBase::IsSupportedKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    const CK_ATTRIBUTE* cls = FindAttr(tmpl, count, CKA_CLASS);
    // Templates without a usable class, or for classes other than public and private keys, are not
    // restricted here.
    if (cls == nullptr || cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG)) return true;
    const CK_OBJECT_CLASS value = *static_cast<const CK_ULONG*>(cls->pValue);
    if (value != CKO_PUBLIC_KEY && value != CKO_PRIVATE_KEY) return true;
    const CK_ATTRIBUTE* modulus = FindAttr(tmpl, count, CKA_MODULUS);
    // A key template with no modulus passes; otherwise the modulus must be 65 to 511 bytes long.
    return modulus == nullptr || (modulus->ulValueLen >= kMinModulusBytes && modulus->ulValueLen <= kMaxModulusBytes);
}

CK_RV CSessionBase::CheckObjectByHandle(const std::shared_ptr<Slot>& slot, const CK_MECHANISM* mechanism,
                                        CK_OBJECT_HANDLE key, CK_ULONG kind) const
{
    // The checks run in this order, so an unknown kind outranks a null mechanism and a zero handle
    // outranks both.
    if (kind != kKeyCheckEncrypt && kind != kKeyCheckDecrypt) return CKR_GENERAL_ERROR;
    if (key == CK_INVALID_HANDLE) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (!slot) return CKR_GENERAL_ERROR;
    IObjPtr object = GetObject(slot, key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    const CK_MECHANISM_TYPE mech = mechanism->mechanism;
    if (IsRsaCipherMechanism(mech)) {
        unsigned int cls = 0;
        unsigned char usage = 0;
        // The return value of GetAttr is ignored, so if it leaves the variable unwritten, the zero
        // initial value fails the class and usage tests.
        object->GetAttr<CKA_CLASS>(cls);
        if (kind == kKeyCheckEncrypt) {
            object->GetAttr<CKA_ENCRYPT>(usage);
            // RSA encryption needs a public key with CKA_ENCRYPT set; decryption needs a private
            // key with CKA_DECRYPT set.
            return cls == CKO_PUBLIC_KEY && usage != 0 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
        }
        object->GetAttr<CKA_DECRYPT>(usage);
        return cls == CKO_PRIVATE_KEY && usage != 0 ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    }
    CK_KEY_TYPE wanted = 0;
    if (!SymmetricKeyType(mech, &wanted)) return CKR_MECHANISM_INVALID;
    unsigned int type = 0;
    object->GetAttr<CKA_KEY_TYPE>(type);
    // The wanted type is masked to 32 bits to match the unsigned int read from the object. Vendor
    // values such as 0x80000028 fit in 32 bits and compare unchanged.
    return type == (wanted & 0xFFFFFFFFul) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

void CSessionBase::EndOperation(uint64_t bit)
{
    ops_ &= ~bit;
    // Ending a decrypt or sign also ends its always-authenticate state, so the next operation
    // needs its own context log-in.
    if ((bit & (kOpDecrypt | kOpSign)) != 0) {
        alwaysAuth_ = false;
        contextLogin_ = false;
    }
    if ((bit & kOpFind) != 0) EndFind();
}

CK_RV CSessionBase::CheckAlwaysAuthenticate() const
{
    // A key that needs per-operation authentication blocks the operation until a context log-in
    // has been made.
    return alwaysAuth_ && !contextLogin_ ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

void CSessionBase::SetAlg(AlgKind kind, std::unique_ptr<Alg> alg) { algs_[size_t(kind)] = std::move(alg); }

void CSessionBase::ClearAlg(AlgKind kind) { algs_[size_t(kind)].reset(); }

void CSessionBase::StartFind(ObjList results)
{
    findResults_ = std::move(results);
    // The cursor is taken after the move, so it points into the session's own copy of the results.
    findCursor_ = findResults_.begin();
    ops_ |= kOpFind;
}

void CSessionBase::EndFind()
{
    ops_ &= ~kOpFind;
    findResults_.clear();
    // The old cursor pointed into the cleared results, so it is reset to end so that a later read
    // finds nothing.
    findCursor_ = findResults_.end();
}

void CSessionBase::RemoveObjId(CK_OBJECT_HANDLE handle)
{
    // The erase-remove idiom drops every copy of the handle; an absent handle leaves the list
    // unchanged.
    created_.erase(std::remove(created_.begin(), created_.end(), handle), created_.end());
}

}  // namespace qx
