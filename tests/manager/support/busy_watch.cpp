// The busy-cursor watch over the manager's function list (see busy_watch.h).
#include "tests/manager/support/busy_watch.h"

#include <wx/thread.h>
#include <wx/utils.h>

#include "manager/core/p11_client.h"

namespace guitest {

namespace {

// Never freed: a watcher thread may still hold the copy after a watch ends.
struct Watched {
    // The module's own function list: every wrapper forwards to it, and the destructor puts it
    // back in p11Func.
    CK_FUNCTION_LIST* real = nullptr;
    // The list the manager sees while a watch lives. It is a full copy of `real` with eight
    // entries swapped for the wrappers below, so every other call still reaches the module
    // unchanged.
    CK_FUNCTION_LIST copy{};
    // Every watched call the main thread made while the copy was installed, in order.
    std::vector<std::string> calls;
    // The subset of `calls` made while wxIsBusy() was false.
    std::vector<std::string> idle;
};
// One instance serves the whole process, because the wrappers are plain function pointers with no
// state of their own to find a watch by.
Watched& TheWatched()
{
    static Watched* watched = new Watched;
    return *watched;
}

// A call is recorded only on the main thread and only while p11Func is the copy, so a thread still
// holding the copy after the destructor forwards without recording. Returning `real` lets each
// wrapper chain straight to the module's entry.
CK_FUNCTION_LIST* Note(const char* call)
{
    Watched& w = TheWatched();
    // Watcher threads read token state on their own; only the window's calls count.
    if (wxThread::IsMain() && p11Func == &w.copy) {
        w.calls.push_back(call);
        if (!wxIsBusy()) w.idle.push_back(call);
    }
    return w.real;
}

// Each wrapper has the module's own signature, names itself to Note, passes every argument through
// and returns the module's status.
CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    return Note("C_Login")->C_Login(s, who, pin, len);
}
CK_RV SetPin(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR old, CK_ULONG oldLen, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    return Note("C_SetPIN")->C_SetPIN(s, old, oldLen, pin, len);
}
CK_RV InitPin(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    return Note("C_InitPIN")->C_InitPIN(s, pin, len);
}
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label)
{
    return Note("C_InitToken")->C_InitToken(slot, pin, len, label);
}
CK_RV CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out)
{
    return Note("C_CreateObject")->C_CreateObject(s, t, n, out);
}
CK_RV DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return Note("C_DestroyObject")->C_DestroyObject(s, h); }
CK_RV FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    return Note("C_FindObjectsInit")->C_FindObjectsInit(s, t, n);
}
CK_RV SetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    return Note("C_SetAttributeValue")->C_SetAttributeValue(s, h, t, n);
}

}  // namespace

// Clears what an earlier watch recorded and fully builds the copy before p11Func is switched to
// it. The main thread never sees a half-patched list.
BusyWatch::BusyWatch()
{
    Watched& w = TheWatched();
    w.calls.clear();
    w.idle.clear();
    w.real = p11Func;
    w.copy = *p11Func;
    CK_FUNCTION_LIST& f = w.copy;
    f.C_Login = Login;
    f.C_SetPIN = SetPin;
    f.C_InitPIN = InitPin;
    f.C_InitToken = InitToken;
    f.C_CreateObject = CreateObject;
    f.C_DestroyObject = DestroyObject;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_SetAttributeValue = SetAttributeValue;
    p11Func = &f;
}

// Restores the list saved by the constructor. The recorded calls stay in the shared instance until
// the next watch clears them.
BusyWatch::~BusyWatch() { p11Func = TheWatched().real; }

const std::vector<std::string>& BusyWatch::Calls() const { return TheWatched().calls; }

std::string BusyWatch::Idle() const
{
    std::string text;
    // Joins with single blanks, so idle {"C_Login", "C_SetPIN"} gives "C_Login C_SetPIN".
    for (const std::string& call : TheWatched().idle) text += (text.empty() ? "" : " ") + call;
    return text;
}

}  // namespace guitest
