// The manager's picture of one slot: its slot and token information, the RSA
// key-pair range, one cached read/write session and the token's object list.
//
// Every field is guarded by the registry's mutex; module calls run outside it
// and their results are stored under it. Readers get copies.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "manager/core/aux_list.h"
#include "manager/core/module_access.h"

// One token object.
struct MGR_P11_OBJ {
    CK_OBJECT_HANDLE hObject = 0;
    CK_OBJECT_CLASS ulClass = 0;
    std::vector<unsigned char> id;  // empty for data objects
    std::string label;              // up to its first NUL byte
};

// The slot's fields at one moment.
struct SlotSnapshot {
    CK_SLOT_ID slotID = 0;
    std::string slotDescription;
    std::string slotManufacturer;
    CK_VERSION slotHardwareVersion{};
    CK_VERSION slotFirmwareVersion{};
    CK_FLAGS slotFlags = 0;
    bool tokenPresent = false;
    bool tokenRecognized = false;
    std::string tokenLabel;
    std::string tokenModel;
    std::string tokenSerial;  // all 16 characters, trailing blanks kept
    std::string tokenUtcTime;
    CK_VERSION tokenHardwareVersion{};
    CK_VERSION tokenFirmwareVersion{};
    CK_ULONG totalPrivateMemory = 0;
    CK_ULONG freePrivateMemory = 0;
    CK_ULONG freePublicMemory = 0;
    CK_ULONG totalPublicMemory = 0;
    CK_ULONG minPinLen = 0;
    CK_ULONG maxPinLen = 0;
    CK_ULONG rwSessionCount = 0;
    CK_ULONG maxRwSessionCount = 0;
    CK_ULONG sessionCount = 0;
    CK_ULONG maxSessionCount = 0;
    CK_FLAGS tokenFlags = 0;
    CK_ULONG rsaMinKeySize = 0;
    CK_ULONG rsaMaxKeySize = 0;
};

class CMgr_Slot {
public:
    // `lock` is the registry's mutex, which guards every field of every slot.
    CMgr_Slot(CK_SLOT_ID id, std::mutex& lock, mgr::ModuleAccess& module);
    ~CMgr_Slot();
    CMgr_Slot(const CMgr_Slot&) = delete;
    CMgr_Slot& operator=(const CMgr_Slot&) = delete;

    // Reads the slot, binds the slot's own module reference and, with a token,
    // reads the token. False: the slot is not fit for the registry.
    bool _Initialize();
    // The monitor's updates.
    void _OnTokenInserted();
    void _OnTokenRemoved();

    CK_SLOT_ID SlotId() const { return m_slotID; }
    SlotSnapshot Snapshot() const;
    bool TokenPresent() const;
    bool TokenRecognized() const;
    std::string SlotDescription() const;
    std::string TokenLabel() const;
    CK_ULONG RsaMinKeySize() const;
    CK_ULONG RsaMaxKeySize() const;
    // A copy of the object list of the last LoadTokenData.
    std::vector<MGR_P11_OBJ> Objects() const;
    mgr::AUX_FUNC_LIST* AuxList() const { return m_pAuxFuncList; }

    // The cached session, opened when there is none; *out is 0 on failure.
    CK_RV GetSessionHandle(CK_SESSION_HANDLE* out);
    void CloseSessionHandle();
    // Whether a user or the security officer is logged in on the cached
    // session; never opens one.
    bool IsLoginAsUser();
    // Logs the user in (any earlier log-in is ended first). The PIN buffer is
    // wiped before the call returns. A session opened for a log-in that fails
    // is closed again, so a refused PIN leaves the slot as it was.
    CK_RV LoginUser(CK_UTF8CHAR* pin, CK_ULONG len);
    CK_RV LogoutUser();
    // Renames the token (at most 32 bytes count).
    CK_RV SetTokenName(const char* label);
    void RefreshTokenInfo();
    bool RefreshSlotInfo();
    // Rebuilds the object list from the token.
    bool LoadTokenData();

    // Numbers 0-10 and texts 11-17 of the token information; 0 or "" for any
    // other index.
    CK_ULONG GetTokenRetLongInfo(unsigned index) const;
    std::string GetTokenRetStrInfo(unsigned index) const;
    std::string SlotHardwareVersion() const;
    std::string SlotFirmwareVersion() const;
    CK_FLAGS GetSlotFlags() const;

private:
    bool _ReadSlotInfo();
    void _ReadTokenInfo();
    bool _InitializeFuncList();
    void _ClearUp();  // with the lock held
    bool _AddP11Obj(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls,
                    std::vector<MGR_P11_OBJ>& out);
    CK_RV OpenSessionLocked(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE* out, bool* opened);
    CK_SESSION_HANDLE TakeSession();

    const CK_SLOT_ID m_slotID;
    std::mutex& m_lock;
    mgr::ModuleAccess& m_module;
    // Held around "check the cache, open, store" so one slot never gets two
    // sessions; taken before m_lock, never after it.
    std::mutex m_sessionLock;

    SlotSnapshot m_info;
    CK_SESSION_HANDLE m_hSession = 0;
    std::list<MGR_P11_OBJ> m_objList;
    mgr::AUX_FUNC_LIST* m_pAuxFuncList = nullptr;
    void* m_hModule = nullptr;
};

namespace mgr {

// A fixed-width Cryptoki text up to its first NUL, trailing blanks cut when
// asked.
std::string FieldText(const CK_UTF8CHAR* field, size_t width, bool cutTrailingBlanks);
// "1.05" for 1.5, "2.10" for 2.10, "3.00" for 3.0.
std::string VersionText(const CK_VERSION& version);

}  // namespace mgr
