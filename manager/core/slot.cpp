// The manager's picture of one slot.
#include "manager/core/slot.h"

#include <cstdio>
#include <cstring>

#include "manager/core/secret_wipe.h"

namespace mgr {

// Reads a fixed-width Cryptoki text field, stopping at the first zero byte or at `width`. For
// example, "Reader 1" blank-padded to 64 bytes gives "Reader 1" when trailing blanks are cut, and
// an all-blank field gives an empty string.
std::string FieldText(const CK_UTF8CHAR* field, size_t width, bool cutTrailingBlanks)
{
    const char* text = reinterpret_cast<const char*>(field);
    std::string out(text, strnlen(text, width));
    if (cutTrailingBlanks) {
        const size_t last = out.find_last_not_of(' ');
        out.erase(last == std::string::npos ? 0 : last + 1);
    }
    return out;
}

std::string VersionText(const CK_VERSION& version)
{
    char text[16];
    // Minor versions below 10 get a leading zero, so 1.5 shows as "1.05" and 2.10 as "2.10".
    std::snprintf(text, sizeof text, version.minor >= 10 ? "%d.%d" : "%d.0%d", version.major, version.minor);
    return text;
}

}  // namespace mgr

namespace {

// The RSA key-size range assumed when the token reports none for RSA key-pair generation.
constexpr CK_ULONG kDefaultRsaMin = 512;
constexpr CK_ULONG kDefaultRsaMax = 2048;
constexpr size_t kLabelWidth = 32;
// Larger attribute values than this are not an object's id or label.
constexpr CK_ULONG kMaxAttributeLength = 1 << 20;

}  // namespace

// The referenced mutex guards m_info, m_hSession and m_objList. Every Cryptoki call goes through
// `module`.
CMgr_Slot::CMgr_Slot(CK_SLOT_ID id, std::mutex& lock, mgr::ModuleAccess& module)
    : m_slotID(id), m_lock(lock), m_module(module)
{
    m_info.slotID = id;
}

// Releases the slot's own module reference, if it ever got one.
CMgr_Slot::~CMgr_Slot() { m_module.CloseSlotReference(m_hModule); }

// Slot info is read first. The module reference is taken only once, and token info is read only
// while a token is present, so a missing token is no failure.
bool CMgr_Slot::_Initialize()
{
    if (!_ReadSlotInfo()) return false;
    if (m_hModule == nullptr && !_InitializeFuncList()) return false;
    if (TokenPresent()) _ReadTokenInfo();
    return true;
}

bool CMgr_Slot::_InitializeFuncList()
{
    void* handle = nullptr;
    mgr::AUX_FUNC_LIST* aux = nullptr;
    // The fields are set only on success, so a failed call leaves the slot without a reference and
    // a later _Initialize tries again.
    if (!m_module.OpenSlotReference(&handle, &aux)) return false;
    m_hModule = handle;
    m_pAuxFuncList = aux;
    return true;
}

bool CMgr_Slot::_ReadSlotInfo()
{
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return false;
    CK_SLOT_INFO info{};
    // The Cryptoki call runs outside m_lock; only the copy into m_info is locked.
    if (f->C_GetSlotInfo(m_slotID, &info) != CKR_OK) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_info.slotDescription = mgr::FieldText(info.slotDescription, sizeof info.slotDescription, true);
    m_info.slotManufacturer = mgr::FieldText(info.manufacturerID, sizeof info.manufacturerID, true);
    m_info.slotHardwareVersion = info.hardwareVersion;
    m_info.slotFirmwareVersion = info.firmwareVersion;
    m_info.slotFlags = info.flags;
    // Only the removal path clears presence.
    if (info.flags & CKF_TOKEN_PRESENT) m_info.tokenPresent = true;
    return true;
}

void CMgr_Slot::_ReadTokenInfo()
{
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return;
    CK_TOKEN_INFO info{};
    // Both queries run before the lock is taken. A failed token query keeps the previous token
    // fields and only marks the token unrecognised.
    const bool recognized = f->C_GetTokenInfo(m_slotID, &info) == CKR_OK;
    CK_MECHANISM_INFO mech{};
    const bool rangeKnown = f->C_GetMechanismInfo(m_slotID, CKM_RSA_PKCS_KEY_PAIR_GEN, &mech) == CKR_OK;

    std::lock_guard<std::mutex> guard(m_lock);
    if (recognized) {
        m_info.tokenLabel = mgr::FieldText(info.label, sizeof info.label, true);
        m_info.tokenUtcTime = mgr::FieldText(info.utcTime, sizeof info.utcTime, true);
        m_info.tokenModel = mgr::FieldText(info.model, sizeof info.model, true);
        // The serial number keeps its trailing blanks.
        m_info.tokenSerial = mgr::FieldText(info.serialNumber, sizeof info.serialNumber, false);
        m_info.totalPrivateMemory = info.ulTotalPrivateMemory;
        m_info.freePrivateMemory = info.ulFreePrivateMemory;
        m_info.freePublicMemory = info.ulFreePublicMemory;
        m_info.totalPublicMemory = info.ulTotalPublicMemory;
        m_info.minPinLen = info.ulMinPinLen;
        m_info.maxPinLen = info.ulMaxPinLen;
        m_info.rwSessionCount = info.ulRwSessionCount;
        m_info.maxRwSessionCount = info.ulMaxRwSessionCount;
        m_info.sessionCount = info.ulSessionCount;
        m_info.maxSessionCount = info.ulMaxSessionCount;
        m_info.tokenFlags = info.flags;
        m_info.tokenHardwareVersion = info.hardwareVersion;
        m_info.tokenFirmwareVersion = info.firmwareVersion;
    }
    m_info.tokenRecognized = recognized;
    // For example, a token that reports nothing for RSA key generation gets 512 to 2048.
    m_info.rsaMinKeySize = rangeKnown ? mech.ulMinKeySize : kDefaultRsaMin;
    m_info.rsaMaxKeySize = rangeKnown ? mech.ulMaxKeySize : kDefaultRsaMax;
}

// The caller holds m_lock. The other token fields keep their last values until the next token
// read.
void CMgr_Slot::_ClearUp()
{
    m_info.tokenLabel.clear();
    m_info.tokenPresent = false;
    m_info.tokenRecognized = false;
    m_objList.clear();
}

void CMgr_Slot::_OnTokenInserted()
{
    // Insertion re-reads slot info, which sets presence from the flags, and then reads the token
    // info.
    if (_ReadSlotInfo() && TokenPresent()) _ReadTokenInfo();
}

// Hands over the stored session and clears it under m_lock, so each handle is taken by one caller
// only.
CK_SESSION_HANDLE CMgr_Slot::TakeSession()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const CK_SESSION_HANDLE h = m_hSession;
    m_hSession = 0;
    return h;
}

void CMgr_Slot::_OnTokenRemoved()
{
    {
        // m_sessionLock keeps a log-in or a session opening from running between taking the handle
        // and closing it.
        std::lock_guard<std::mutex> session(m_sessionLock);
        const CK_SESSION_HANDLE h = TakeSession();
        CK_FUNCTION_LIST* f = m_module.Functions();
        if (f != nullptr && h != 0) f->C_CloseSession(h);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Clears presence, label and objects, so a LoadTokenData still running discards what it found.
    _ClearUp();
}

SlotSnapshot CMgr_Slot::Snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info;
}

bool CMgr_Slot::TokenPresent() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.tokenPresent;
}

bool CMgr_Slot::TokenRecognized() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.tokenRecognized;
}

std::string CMgr_Slot::SlotDescription() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.slotDescription;
}

std::string CMgr_Slot::TokenLabel() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.tokenLabel;
}

CK_ULONG CMgr_Slot::RsaMinKeySize() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.rsaMinKeySize;
}

CK_ULONG CMgr_Slot::RsaMaxKeySize() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.rsaMaxKeySize;
}

std::vector<MGR_P11_OBJ> CMgr_Slot::Objects() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy of the list, so the caller can use it without holding the lock.
    return {m_objList.begin(), m_objList.end()};
}

// The caller holds m_sessionLock. Reuses the stored session, else opens a read-write one; `opened`
// tells whether this call created it.
CK_RV CMgr_Slot::OpenSessionLocked(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE* out, bool* opened)
{
    *opened = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_hSession != 0) {
            *out = m_hSession;
            return CKR_OK;
        }
    }
    CK_SESSION_HANDLE h = 0;
    // The open runs without m_lock, so readers of the slot's status are not held up while the
    // module works.
    const CK_RV rv = f->C_OpenSession(m_slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::mutex> guard(m_lock);
    m_hSession = h;
    *out = h;
    *opened = true;
    return CKR_OK;
}

CK_RV CMgr_Slot::GetSessionHandle(CK_SESSION_HANDLE* out)
{
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = 0;
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return CKR_GENERAL_ERROR;
    std::lock_guard<std::mutex> session(m_sessionLock);
    bool opened = false;
    // `opened` is not needed here, since the session stays stored for later calls.
    return OpenSessionLocked(f, out, &opened);
}

void CMgr_Slot::CloseSessionHandle()
{
    std::lock_guard<std::mutex> session(m_sessionLock);
    const CK_SESSION_HANDLE h = TakeSession();
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f != nullptr && h != 0) f->C_CloseSession(h);
}

// Looks only at the stored session and opens none. Any logged-in state, user or security officer,
// counts; a missing session or a failed query means not logged in.
bool CMgr_Slot::IsLoginAsUser()
{
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return false;
    CK_SESSION_HANDLE h;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        h = m_hSession;
    }
    if (h == 0) return false;
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(h, &info) != CKR_OK) return false;
    return info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION;
}

CK_RV CMgr_Slot::LoginUser(CK_UTF8CHAR* pin, CK_ULONG len)
{
    // The PIN buffer is wiped on every return, including the early ones before any module call.
    const mgr::WipeOnExit wipe(pin, pin != nullptr ? len : 0);
    if (!TokenPresent()) return CKR_DEVICE_REMOVED;
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return CKR_GENERAL_ERROR;
    std::lock_guard<std::mutex> session(m_sessionLock);
    CK_SESSION_HANDLE h = 0;
    bool opened = false;
    CK_RV rv = OpenSessionLocked(f, &h, &opened);
    if (rv != CKR_OK) return rv;
    f->C_Logout(h);  // an earlier log-in ends first; "not logged in" is fine
    rv = f->C_Login(h, CKU_USER, pin, len);
    // A session opened just for this failed log-in is dropped again; a session that was already
    // stored stays.
    if (rv != CKR_OK && opened) {
        TakeSession();
        f->C_CloseSession(h);
    }
    return rv;
}

CK_RV CMgr_Slot::LogoutUser()
{
    if (!TokenPresent()) return CKR_DEVICE_REMOVED;
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return CKR_GENERAL_ERROR;
    std::lock_guard<std::mutex> session(m_sessionLock);
    // The session is taken out and closed, so the next session request opens a new one.
    const CK_SESSION_HANDLE h = TakeSession();
    f->C_Logout(h);
    return f->C_CloseSession(h);
}

CK_RV CMgr_Slot::SetTokenName(const char* label)
{
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    // The label setter is an auxiliary entry; when the lookup gives null the call is reported as
    // not supported.
    auto setLabel = mgr::AuxEntryOf<mgr::E_SetTokenLabel_t>(m_pAuxFuncList, mgr::kAuxSetTokenLabel);
    if (setLabel == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    // The module takes a blank-padded 32-byte field.
    CK_BYTE field[kLabelWidth + 1];
    std::memset(field, ' ', kLabelWidth);
    field[kLabelWidth] = 0;
    // At most 32 bytes of the label are copied. For example, "Work" fills 4 bytes and 28 blanks
    // follow.
    std::memcpy(field, label, strnlen(label, kLabelWidth));
    return setLabel(m_slotID, CKU_USER, nullptr, 0, field);
}

void CMgr_Slot::RefreshTokenInfo()
{
    if (TokenPresent()) _ReadTokenInfo();
}

bool CMgr_Slot::RefreshSlotInfo() { return _ReadSlotInfo(); }

bool CMgr_Slot::_AddP11Obj(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls,
                           std::vector<MGR_P11_OBJ>& out)
{
    // Data objects are listed by label alone; every other class needs both.
    CK_ATTRIBUTE tmpl[2] = {{CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    // For data objects the query starts at the label, so tmpl[0] is not asked for and the object's
    // id stays empty.
    CK_ATTRIBUTE* first = cls == CKO_DATA ? &tmpl[1] : &tmpl[0];
    const CK_ULONG count = cls == CKO_DATA ? 1 : 2;
    // The first call has null buffers, so it only reports the lengths.
    if (f->C_GetAttributeValue(session, handle, first, count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A value that is unavailable or longer than 1 MiB leaves the object unlisted.
        if (first[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || first[i].ulValueLen > kMaxAttributeLength)
            return false;
    }
    std::vector<unsigned char> id(tmpl[0].ulValueLen, 0);
    // One extra zero byte keeps the label terminated for strnlen.
    std::vector<char> label(tmpl[1].ulValueLen + 1, 0);
    tmpl[0].pValue = id.data();
    tmpl[1].pValue = label.data();
    // The second call fills the buffers sized from the first.
    if (f->C_GetAttributeValue(session, handle, first, count) != CKR_OK) return false;
    // A length that grew between the two calls beyond its buffer rejects the object.
    if (tmpl[1].ulValueLen >= label.size() || (cls != CKO_DATA && tmpl[0].ulValueLen > id.size())) return false;
    MGR_P11_OBJ obj;
    obj.hObject = handle;
    obj.ulClass = cls;
    if (cls != CKO_DATA) obj.id.assign(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(tmpl[0].ulValueLen));
    // The label ends at any embedded zero byte.
    obj.label.assign(label.data(), strnlen(label.data(), tmpl[1].ulValueLen));
    out.push_back(std::move(obj));
    return true;
}

bool CMgr_Slot::LoadTokenData()
{
    if (!TokenPresent()) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The old list is cleared first, so readers see an empty list while the search runs.
        m_objList.clear();
    }
    CK_FUNCTION_LIST* f = m_module.Functions();
    if (f == nullptr) return false;
    CK_SESSION_HANDLE session = 0;
    if (GetSessionHandle(&session) != CKR_OK) return false;
    // A template of zero attributes matches every object the session can see.
    if (f->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return false;

    std::vector<MGR_P11_OBJ> found;
    bool ok = true;
    for (;;) {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG count = 0;
        // One handle is fetched per call; a count other than 1 ends the search.
        if (f->C_FindObjects(session, &handle, 1, &count) != CKR_OK) {
            ok = false;
            break;
        }
        if (count != 1) break;
        CK_ULONG cls = 0;
        CK_ATTRIBUTE classAttr = {CKA_CLASS, &cls, sizeof cls};
        if (f->C_GetAttributeValue(session, handle, &classAttr, 1) != CKR_OK) {
            ok = false;
            break;
        }
        _AddP11Obj(f, session, handle, cls, found);  // an object it cannot list is skipped
    }
    // The search is finished even after an error, so the session can run another search.
    f->C_FindObjectsFinal(session);

    std::lock_guard<std::mutex> guard(m_lock);
    // A removal meanwhile has emptied the list; its objects are gone with the token.
    if (m_info.tokenPresent) m_objList.insert(m_objList.end(), found.begin(), found.end());
    // True only when the search ran to its end; objects found before an error are still kept.
    return ok;
}

// Indexes 0 to 10 select numeric token fields; any other index gives 0.
CK_ULONG CMgr_Slot::GetTokenRetLongInfo(unsigned index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    switch (index) {
        case 0:
            return m_info.totalPrivateMemory;
        case 1:
            return m_info.totalPublicMemory;
        case 2:
            return m_info.freePrivateMemory;
        case 3:
            return m_info.freePublicMemory;
        case 4:
            return m_info.maxPinLen;
        case 5:
            return m_info.minPinLen;
        case 6:
            return m_info.maxRwSessionCount;
        case 7:
            return m_info.rwSessionCount;
        case 8:
            return m_info.maxSessionCount;
        case 9:
            return m_info.sessionCount;
        case 10:
            return m_info.tokenFlags;
        default:
            return 0;
    }
}

// Indexes 11 to 17 continue the numbering of GetTokenRetLongInfo; any other index gives an empty
// string.
std::string CMgr_Slot::GetTokenRetStrInfo(unsigned index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    switch (index) {
        case 11:
            return m_info.slotManufacturer;  // a token is shown with its slot's manufacturer
        case 12:
            return m_info.tokenModel;
        case 13:
            return m_info.tokenSerial;
        case 14:
            return m_info.tokenLabel;
        case 15:
            return m_info.tokenUtcTime;
        case 16:
            return mgr::VersionText(m_info.tokenHardwareVersion);
        case 17:
            return mgr::VersionText(m_info.tokenFirmwareVersion);
        default:
            return {};
    }
}

std::string CMgr_Slot::SlotHardwareVersion() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Uses the same "major.0minor" form as the token versions, so 3.2 shows as "3.02".
    return mgr::VersionText(m_info.slotHardwareVersion);
}

std::string CMgr_Slot::SlotFirmwareVersion() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return mgr::VersionText(m_info.slotFirmwareVersion);
}

CK_FLAGS CMgr_Slot::GetSlotFlags() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_info.slotFlags;
}
