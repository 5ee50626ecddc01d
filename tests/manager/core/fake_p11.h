// A small in-process stand-in for the module's two function lists, so the slot
// model and the watcher loops can be driven through every answer the module
// may give (failures included) without a token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "manager/core/aux_list.h"
#include "manager/core/module_access.h"

namespace fake {

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS cls = CKO_DATA;
    bool hasId = true;
    std::vector<unsigned char> id;
    bool hasLabel = true;
    std::string label;
};

struct Slot {
    CK_SLOT_INFO info{};
    bool tokenInfoFails = false;
    CK_TOKEN_INFO token{};
    bool mechFails = false;
    CK_MECHANISM_INFO mech{1024, 4096, CKF_GENERATE_KEY_PAIR};
    std::vector<Object> objects;
    bool userLoggedIn = false;
    bool soLoggedIn = false;
    uint64_t timerState = mgr::kLoginTimerNone;
    std::string label;  // as set through the auxiliary list
};

// The state behind the fake lists; one per test, reached by the C functions
// through a global pointer.
struct Module {
    Module();
    ~Module();

    std::mutex lock;
    std::condition_variable eventsChanged;
    std::map<CK_SLOT_ID, Slot> slots;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    CK_SESSION_HANDLE nextSession = 100;
    std::string pin = "12345678";
    std::deque<CK_SLOT_ID> events;
    int failingWaits = 0;
    int waitCalls = 0;
    bool closing = false;
    bool slotListFails = false;
    bool slotListShrinks = false;  // the second call reports one slot fewer
    CK_SLOT_ID failGetSlotInfoFor = ~CK_SLOT_ID(0);
    CK_OBJECT_HANDLE failFindAfter = 0;  // C_FindObjects fails once this handle was found
    std::vector<std::string> calls;
    bool findActive = false;
    size_t findNext = 0;
    CK_SLOT_ID findSlot = 0;

    // Adds a slot with a token described by the usual emulated values.
    Slot& AddSlot(CK_SLOT_ID id, bool tokenPresent);
    void PushEvent(CK_SLOT_ID id);
    // Ends every pending and future wait with an error.
    void Close();
    std::vector<std::string> Calls();
    void ClearCalls();

private:
    Module* previous_;
};

Module& Current();

CK_FUNCTION_LIST* Functions();
mgr::AUX_FUNC_LIST* AuxList();

// The slot model's view of the fake; Functions() may be switched off.
class Access : public mgr::ModuleAccess {
public:
    CK_FUNCTION_LIST* Functions() const override { return loaded ? fake::Functions() : nullptr; }
    mgr::AUX_FUNC_LIST* AuxList() const override { return loaded ? fake::AuxList() : nullptr; }
    bool OpenSlotReference(void** handle, mgr::AUX_FUNC_LIST** aux) override;
    void CloseSlotReference(void* handle) override;

    bool loaded = true;
    bool refuseReferences = false;
    std::atomic<int> references{0};
};

// Copies a text into a blank-padded Cryptoki field.
void SetField(CK_UTF8CHAR* field, size_t width, const std::string& text);

}  // namespace fake
