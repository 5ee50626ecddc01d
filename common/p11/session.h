// One open session: its slot and mode, the operations it runs with their
// algorithm objects, the state of an object search, the context log-in flags
// and the session objects it created. A session has no lock of its own: the
// slot lock serialises its calls, and the created-objects list is changed only
// under the session-object lock of the session manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/obj_store/istore.h"
#include "common/objects/iobj.h"
#include "platform/cryptoki.h"

namespace qx {

class Alg;
class Slot;

// Bits of the operation set. Sign and sign-recover share one bit, and so do
// verify and verify-recover; each kind still has its own algorithm slot.
constexpr uint64_t kOpFind = 0x01;
constexpr uint64_t kOpDigest = 0x02;
constexpr uint64_t kOpEncrypt = 0x04;
constexpr uint64_t kOpDecrypt = 0x08;
constexpr uint64_t kOpSign = 0x10;
constexpr uint64_t kOpVerify = 0x20;

// The owned algorithm slots, one per operation kind.
enum class AlgKind : size_t {
    GenerateKey,
    GenerateKeyPair,
    Encrypt,
    Decrypt,
    Sign,
    SignRecover,
    Verify,
    VerifyRecover,
    Digest,
    ImportKey,
    Wrap,
    Unwrap,
    Derive,
};
constexpr size_t kAlgKindCount = 13;

// Kinds of CheckObjectByHandle.
constexpr CK_ULONG kKeyCheckEncrypt = 1;
constexpr CK_ULONG kKeyCheckDecrypt = 2;

// Session states as the object and key calls name them.
inline bool IsSOState(CK_STATE state) { return state == CKS_RW_SO_FUNCTIONS; }
inline bool IsUserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }
inline bool IsPublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

class CSessionBase {
public:
    explicit CSessionBase(CK_SLOT_ID slot = 0);
    ~CSessionBase();
    CSessionBase(const CSessionBase&) = delete;
    CSessionBase& operator=(const CSessionBase&) = delete;

    // The session remembers the slot object (and so the token) it was opened
    // on: once the token is removed, even when another token takes the same
    // slot id, the session manager closes the session.
    CK_SLOT_ID slotID = 0;
    bool rw = false;
    std::weak_ptr<Slot> boundSlot;

    CK_SLOT_ID GetSlotId() const { return slotID; }
    void SetRWMode(bool readWrite) { rw = readWrite; }
    bool IsRWMode() const { return rw; }

    // The slot when it still holds the token the session was opened on, and
    // that token's reader was not found gone.
    std::shared_ptr<Slot> CurrentSlot(const std::shared_ptr<Slot>& inTable) const;
    // inTable: the slot manager's slot of this session's id (may be null).
    // A session whose token is gone answers CKR_DEVICE_REMOVED.
    CK_RV GetSessionInfo(const std::shared_ptr<Slot>& inTable, CK_SESSION_INFO* info) const;
    // The state alone, by the same rules.
    CK_RV GetState(const std::shared_ptr<Slot>& inTable, CK_STATE* state) const;

    // A handle with bit 31 names a session object (session manager), any
    // other a token object of the slot; none when missing.
    IObjPtr GetObject(const std::shared_ptr<Slot>& slot, CK_OBJECT_HANDLE handle) const;
    // Refuses public- and private-key templates whose modulus is outside 65..511 bytes.
    static bool IsSupportedKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // The key check of the encrypt (kKeyCheckEncrypt) and decrypt
    // (kKeyCheckDecrypt) Init calls.
    CK_RV CheckObjectByHandle(const std::shared_ptr<Slot>& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                              CK_ULONG kind) const;

    // Operation set.
    uint64_t Ops() const { return ops_; }
    bool IsActive(uint64_t bit) const { return (ops_ & bit) != 0; }
    void SetActive(uint64_t bit) { ops_ |= bit; }
    // Ends an operation; ending decrypt or sign also clears the
    // always-authenticate and context log-in flags.
    void EndOperation(uint64_t bit);
    // Exactly decrypt or exactly sign is running (the only operations a
    // context-specific log-in serves).
    bool IsSessionOptInit() const { return ops_ == kOpDecrypt || ops_ == kOpSign; }

    // Which kind started the shared sign and verify bits.
    void SetSignKind(AlgKind kind) { signKind_ = kind; }
    AlgKind SignKind() const { return signKind_; }
    void SetVerifyKind(AlgKind kind) { verifyKind_ = kind; }
    AlgKind VerifyKind() const { return verifyKind_; }

    // Whether the key of the operation of that kind is a session object:
    // its data calls then hold the session-object lock, as some algorithms
    // read the key again at each call.
    void SetKeyIsSessionObject(AlgKind kind, bool value) { sessionKey_[size_t(kind)] = value; }
    bool KeyIsSessionObject(AlgKind kind) const { return sessionKey_[size_t(kind)]; }

    // Algorithm slots: the session owns each object until it is replaced,
    // cleared or the session ends.
    Alg* GetAlg(AlgKind kind) const { return algs_[size_t(kind)].get(); }
    void SetAlg(AlgKind kind, std::unique_ptr<Alg> alg);
    void ClearAlg(AlgKind kind);

    // Context-specific log-in.
    void SetOptUser() { contextLogin_ = true; }
    void ClearOptUser() { contextLogin_ = false; }
    bool IsOptSeted() const { return contextLogin_; }
    void SetOptObjPrivate(bool tokenKey) { tokenKey_ = tokenKey; }
    bool GetOptObjPrivate() const { return tokenKey_; }
    void SetOptAlwaysAuth(bool value) { alwaysAuth_ = value; }
    bool GetOptAlwaysAuth() const { return alwaysAuth_; }
    // The always-authenticate rule of decrypt and sign data calls:
    // CKR_USER_NOT_LOGGED_IN while the key needs a context log-in not yet given.
    CK_RV CheckAlwaysAuthenticate() const;

    // Object search: a snapshot of the matches and the next one to hand out.
    void StartFind(ObjList results);
    void EndFind();
    ObjList& FindResults() { return findResults_; }
    ObjList::iterator& FindCursor() { return findCursor_; }

    // Handles of the session objects this session created and has not
    // destroyed; changed only by the session manager under its
    // session-object lock.
    std::vector<CK_OBJECT_HANDLE> GetObjIds() const { return created_; }
    void AddObjId(CK_OBJECT_HANDLE handle) { created_.push_back(handle); }
    void RemoveObjId(CK_OBJECT_HANDLE handle);

private:
    bool contextLogin_ = false;
    bool tokenKey_ = false;
    bool alwaysAuth_ = false;
    uint64_t ops_ = 0;
    AlgKind signKind_ = AlgKind::Sign;
    AlgKind verifyKind_ = AlgKind::Verify;
    ObjList findResults_;
    ObjList::iterator findCursor_;
    std::unique_ptr<Alg> algs_[kAlgKindCount];
    bool sessionKey_[kAlgKindCount] = {};
    std::vector<CK_OBJECT_HANDLE> created_;
};

}  // namespace qx
