// The manager's client of the module: loads it at run time, binds its Cryptoki
// list and its auxiliary list, and initialises it once.
#pragma once

#include <p11-kit/pkcs11.h>

#include "manager/core/aux_list.h"

class mgrCPKCS11 {
public:
    // Each step runs only while its field is still empty, so a later call
    // resumes where an earlier one stopped. Every failure is silent.
    bool Initialize();
    void* Handle() const { return m_handle; }
    CK_FUNCTION_LIST* FunctionList() const { return m_funcs; }
    // The stored auxiliary list, whether or not the function list is set.
    mgr::AUX_FUNC_LIST* GetP11AuxFunc() const { return m_aux; }

private:
    void Unload();

    void* m_handle = nullptr;
    CK_FUNCTION_LIST* m_funcs = nullptr;
    mgr::AUX_FUNC_LIST* m_aux = nullptr;
};

mgrCPKCS11& GetP11();
// Loads and initialises the module; the function list, or null. Meant for one
// call at start-up: a second C_Initialize is refused by the module.
CK_FUNCTION_LIST* GetP11Func();
// The auxiliary list while the function list is set, else null.
mgr::AUX_FUNC_LIST* GetP11AuxFunc();

// The module's Cryptoki list for the whole manager, set once at start-up.
extern CK_FUNCTION_LIST* p11Func;

namespace mgr {

// The module's file name; it also names the single-instance lock file.
constexpr const char kModuleName[] = "quarnix.so";

// A reference to the module: by bare name through the loader's search, else
// next to the running program. Null when neither loads.
void* OpenModuleLibrary();

}  // namespace mgr
