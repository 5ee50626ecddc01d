// A small in-process stand-in for the module's two function lists.
#include "tests/manager/core/fake_p11.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// The most recently constructed live Module. The C entry points reach their state only through it,
// so every call needs a live Module.
Module* g_module = nullptr;

// Callers hold m.lock; names are appended in call order so tests can compare sequences.
void Log(Module& m, const std::string& call) { m.calls.push_back(call); }

// Gives null for a handle that was never opened or is already closed.
Slot* SlotOf(Module& m, CK_SESSION_HANDLE h)
{
    const auto it = m.sessions.find(h);
    if (it == m.sessions.end()) return nullptr;
    return &m.slots[it->second];
}

// Follows the two-call pattern: a null list only reports the count, and a list is filled in
// ascending slot-id order because slots is a std::map. The present-only flag is ignored, so empty
// slots are listed too. With slotListShrinks and three slots, the query says 3 but the filling
// call writes two ids and sets *count to 2.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.slotListFails) return CKR_GENERAL_ERROR;
    CK_ULONG n = m.slots.size();
    if (list != nullptr && m.slotListShrinks) --n;
    if (list != nullptr) {
        // Checked against the possibly reduced n, so a buffer sized from the first call always
        // fits.
        if (*count < n) return CKR_BUFFER_TOO_SMALL;
        CK_ULONG i = 0;
        for (const auto& s : m.slots) {
            if (i == n) break;
            list[i++] = s.first;
        }
    }
    *count = n;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    const auto it = m.slots.find(id);
    // failGetSlotInfoFor defaults to all bits set, so it matches no ordinary slot unless a test
    // sets it.
    if (it == m.slots.end() || id == m.failGetSlotInfoFor) return CKR_SLOT_ID_INVALID;
    *info = it->second.info;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    // Logged before any check, so failing calls are recorded too.
    Log(m, "C_GetTokenInfo");
    const auto it = m.slots.find(id);
    if (it == m.slots.end()) return CKR_SLOT_ID_INVALID;
    // A missing token is reported before tokenInfoFails is considered.
    if (!(it->second.info.flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
    if (it->second.tokenInfoFails) return CKR_TOKEN_NOT_RECOGNIZED;
    *info = it->second.token;
    // The module ends an expired log-in at its next locked call, this one.
    if (it->second.timerState == mgr::kLoginTimerExpired) {
        // Clearing the timer as well makes the expiry act once; the info already copied holds no
        // log-in state.
        it->second.userLoggedIn = it->second.soLoggedIn = false;
        it->second.timerState = mgr::kLoginTimerNone;
    }
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    const auto it = m.slots.find(id);
    if (it == m.slots.end()) return CKR_SLOT_ID_INVALID;
    // Only RSA PKCS key-pair generation is known; every other type answers as invalid.
    if (it->second.mechFails || type != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    *info = it->second.mech;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "C_OpenSession");
    const auto it = m.slots.find(id);
    if (it == m.slots.end()) return CKR_SLOT_ID_INVALID;
    if (!(it->second.info.flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    *out = m.nextSession++;
    m.sessions[*out] = id;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "C_CloseSession");
    // Log-in state lives on the slot, so closing a session leaves the slot's other sessions logged
    // in.
    return m.sessions.erase(h) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Slot* s = SlotOf(m, h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    info->slotID = m.sessions[h];
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // The flags always claim a read-write serial session; the state comes from the slot, with the
    // SO taking precedence over the user.
    info->state = s->soLoggedIn ? CKS_RW_SO_FUNCTIONS : s->userLoggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    // The PIN is logged in clear so tests can check what was sent.
    Log(m, "C_Login " + std::string(reinterpret_cast<char*>(pin), len));
    Slot* s = SlotOf(m, h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    // Checked before the PIN, so any log-in on an already logged-in slot is refused even with a
    // wrong PIN. Every user type other than CKU_SO counts as the user.
    if (s->userLoggedIn || s->soLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (std::string(reinterpret_cast<char*>(pin), len) != m.pin) return CKR_PIN_INCORRECT;
    (user == CKU_SO ? s->soLoggedIn : s->userLoggedIn) = true;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE h)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "C_Logout");
    Slot* s = SlotOf(m, h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!s->userLoggedIn && !s->soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    s->userLoggedIn = s->soLoggedIn = false;
    return CKR_OK;
}

// The template is ignored, so a search yields every object on the session's slot. The search state
// is shared by the whole Module, so a second Init restarts it whatever the session.
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "C_FindObjectsInit");
    if (SlotOf(m, h) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    m.findActive = true;
    m.findNext = 0;
    m.findSlot = m.sessions[h];
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    // The session handle is not consulted; the search started by the last Init is continued.
    if (!m.findActive) return CKR_OPERATION_NOT_INITIALIZED;
    const auto& objects = m.slots[m.findSlot].objects;
    // Fails on the call after the one that handed out failFindAfter. With objects 7, 8, 9,
    // failFindAfter 8 and max 2, the first call returns 7 and 8 and the second fails without
    // touching *count.
    if (m.findNext > 0 && objects[m.findNext - 1].handle == m.failFindAfter) return CKR_DEVICE_ERROR;
    *count = 0;
    while (*count < max && m.findNext < objects.size()) out[(*count)++] = objects[m.findNext++].handle;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "C_FindObjectsFinal");
    if (!m.findActive) return CKR_OPERATION_NOT_INITIALIZED;
    m.findActive = false;
    return CKR_OK;
}

// Follows the Cryptoki rules: a null buffer only asks for the length, and a short buffer gets
// CK_UNAVAILABLE_INFORMATION and a buffer-too-small result.
CK_RV SetAttr(CK_ATTRIBUTE& a, const void* value, CK_ULONG len)
{
    if (a.pValue == nullptr) {
        a.ulValueLen = len;
        return CKR_OK;
    }
    if (a.ulValueLen < len) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(a.pValue, value, len);
    a.ulValueLen = len;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Slot* s = SlotOf(m, h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    const Object* o = nullptr;
    for (const auto& candidate : s->objects) {
        // There is no break, so if handles repeat, the last matching object wins.
        if (candidate.handle == obj) o = &candidate;
    }
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    // Every attribute is filled even after one fails, and the last failure is returned. For
    // {CKA_ID with a short buffer, CKA_VALUE}, the result is CKR_ATTRIBUTE_TYPE_INVALID.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attrs[i];
        CK_RV one = CKR_OK;
        if (a.type == CKA_CLASS) {
            // The class is copied into a CK_ULONG so that the reported length is sizeof(CK_ULONG).
            const CK_ULONG cls = o->cls;
            one = SetAttr(a, &cls, sizeof cls);
        } else if (a.type == CKA_ID && o->hasId) {
            one = SetAttr(a, o->id.data(), o->id.size());
        } else if (a.type == CKA_LABEL && o->hasLabel) {
            one = SetAttr(a, o->label.data(), o->label.size());
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            one = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (one != CKR_OK) rv = one;
    }
    return rv;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
    Module& m = Current();
    std::unique_lock<std::mutex> g(m.lock);
    // Counting and notifying before anything else lets a test that waits on eventsChanged see that
    // the watcher has reached this call.
    ++m.waitCalls;
    m.eventsChanged.notify_all();
    // Forced failures come first, even for non-blocking calls.
    if (m.failingWaits > 0) {
        --m.failingWaits;
        return CKR_FUNCTION_FAILED;
    }
    // A non-blocking call answers "no event" before the queue is looked at, even when events are
    // queued.
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    m.eventsChanged.wait(g, [&] { return m.closing || !m.events.empty(); });
    // Queued events are delivered first, in order of pushing; the error comes only when closing
    // with an empty queue.
    if (m.events.empty()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = m.events.front();
    m.events.pop_front();
    return CKR_OK;
}

CK_RV SetTokenLabel(CK_SLOT_ID id, CK_USER_TYPE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR label)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    const auto it = m.slots.find(id);
    if (it == m.slots.end()) return CKR_SLOT_ID_INVALID;
    // The label is cut at its first NUL or at 32 bytes. It goes into Slot::label, not into the
    // token info, so GetTokenInfo still reports the label set by AddSlot.
    it->second.label.assign(reinterpret_cast<char*>(label), strnlen(reinterpret_cast<char*>(label), 32));
    return CKR_OK;
}

CK_RV GetTokenState(CK_SLOT_ID id, CK_ULONG type, CK_BYTE_PTR data, CK_ULONG_PTR len)
{
    Module& m = Current();
    std::lock_guard<std::mutex> g(m.lock);
    Log(m, "E_GetTokenState " + std::to_string(id));
    // Notifying on each poll lets a test that waits on eventsChanged wake whenever the timer state
    // is read.
    m.eventsChanged.notify_all();
    if (type == 0 || len == nullptr) return CKR_ARGUMENTS_BAD;
    const auto it = m.slots.find(id);
    if (it == m.slots.end()) return CKR_SLOT_ID_INVALID;
    if (*len < 8) return CKR_BUFFER_TOO_SMALL;
    if (!(it->second.info.flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
    // The 8-byte timerState is copied raw in host byte order; *len is left unchanged.
    std::memcpy(data, &it->second.timerState, 8);
    return CKR_OK;
}

CK_FUNCTION_LIST MakeList()
{
    // Value-initialised, so every entry not set below is null.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_WaitForSlotEvent = WaitForSlotEvent;
    return list;
}

mgr::AUX_FUNC_LIST MakeAux()
{
    mgr::AUX_FUNC_LIST aux{};
    aux.major = 1;
    // Only the two entries below are set, indexed by the mgr constants; the table is written raw
    // into the struct from byte 2 onward.
    void* entries[mgr::kAuxFunctionSlots] = {};
    entries[mgr::kAuxSetTokenLabel] = reinterpret_cast<void*>(&SetTokenLabel);
    entries[mgr::kAuxGetTokenState] = reinterpret_cast<void*>(&GetTokenState);
    std::memcpy(reinterpret_cast<unsigned char*>(&aux) + 2, entries, sizeof entries);
    return aux;
}

// Built once at static initialisation and shared by every test. They hold only entry points, and
// all state sits in the current Module.
CK_FUNCTION_LIST g_list = MakeList();
mgr::AUX_FUNC_LIST g_aux = MakeAux();

}  // namespace

void SetField(CK_UTF8CHAR* field, size_t width, const std::string& text)
{
    // The whole width is blank-filled first, and no NUL is written. Width 32 and "Token 1" give 7
    // characters and 25 blanks, empty text gives all blanks, and longer text is truncated.
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The previous Module is restored on destruction, so nested Modules must be destroyed in reverse
// order of construction.
Module::Module() : previous_(g_module) { g_module = this; }

Module::~Module() { g_module = previous_; }

Module& Current() { return *g_module; }

CK_FUNCTION_LIST* Functions() { return &g_list; }

mgr::AUX_FUNC_LIST* AuxList() { return &g_aux; }

Slot& Module::AddSlot(CK_SLOT_ID id, bool tokenPresent)
{
    std::lock_guard<std::mutex> g(lock);
    // operator[] reuses an existing slot: info and token fields are overwritten, while objects,
    // log-in state and timer are kept. Every slot gets the same serial number.
    Slot& s = slots[id];
    SetField(s.info.slotDescription, sizeof s.info.slotDescription, "Reader " + std::to_string(id));
    SetField(s.info.manufacturerID, sizeof s.info.manufacturerID, "aRune");
    s.info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (tokenPresent ? CKF_TOKEN_PRESENT : 0);
    s.info.hardwareVersion = {1, 0};
    s.info.firmwareVersion = {1, 5};
    SetField(s.token.label, sizeof s.token.label, "Token " + std::to_string(id));
    SetField(s.token.manufacturerID, sizeof s.token.manufacturerID, "aRune");
    SetField(s.token.model, sizeof s.token.model, "Zarq");
    SetField(s.token.serialNumber, sizeof s.token.serialNumber, "5A51000000000001");
    SetField(s.token.utcTime, sizeof s.token.utcTime, "");
    s.token.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    s.token.ulMaxPinLen = 16;
    s.token.ulMinPinLen = 4;
    s.token.hardwareVersion = {1, 10};
    s.token.firmwareVersion = {3, 0};
    return s;
}

void Module::PushEvent(CK_SLOT_ID id)
{
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(id);
    }
    // Notifying after releasing the lock lets a woken waiter take it at once.
    eventsChanged.notify_all();
}

void Module::Close()
{
    {
        std::lock_guard<std::mutex> g(lock);
        // Never reset, so every later blocking wait returns as soon as the queue is empty.
        closing = true;
    }
    eventsChanged.notify_all();
}

std::vector<std::string> Module::Calls()
{
    std::lock_guard<std::mutex> g(lock);
    // A copy is returned under the lock, so it can be read while module calls on other threads
    // keep logging.
    return calls;
}

void Module::ClearCalls()
{
    std::lock_guard<std::mutex> g(lock);
    calls.clear();
}

bool Access::OpenSlotReference(void** handle, mgr::AUX_FUNC_LIST** aux)
{
    *handle = nullptr;
    *aux = nullptr;
    // Outputs are cleared first, so a refusal leaves both null; each success adds one to
    // references so tests can check that every open is closed.
    if (refuseReferences) return false;
    ++references;
    *handle = this;
    *aux = fake::AuxList();
    return true;
}

void Access::CloseSlotReference(void* handle)
{
    // A null handle, as left by a refusal, does not change the count.
    if (handle != nullptr) --references;
}

}  // namespace fake
