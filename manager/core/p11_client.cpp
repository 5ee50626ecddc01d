// The manager's client of the module.
#include "manager/core/p11_client.h"

#include <dlfcn.h>

#include <string>

#include "manager/core/exe_dir.h"

CK_FUNCTION_LIST* p11Func = nullptr;

namespace mgr {

void* OpenModuleLibrary()
{
    if (void* handle = dlopen(kModuleName, RTLD_NOW)) return handle;
    const std::string dir = ExecutableDir();
    if (dir.empty()) return nullptr;
    return dlopen((dir + "/" + kModuleName).c_str(), RTLD_NOW);
}

}  // namespace mgr

void mgrCPKCS11::Unload()
{
    dlclose(m_handle);
    m_handle = nullptr;
    m_funcs = nullptr;
    // The list lived in the unloaded library: a later load must fetch it anew.
    m_aux = nullptr;
}

bool mgrCPKCS11::Initialize()
{
    if (m_handle == nullptr) {
        m_handle = mgr::OpenModuleLibrary();
        if (m_handle == nullptr) return false;
    }
    if (m_funcs == nullptr) {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
        if (getList == nullptr || getList(&m_funcs) != CKR_OK || m_funcs == nullptr) {
            Unload();
            return false;
        }
    }
    if (m_aux == nullptr) {
        auto getAux = reinterpret_cast<mgr::E_GetAuxFunctionList_t>(dlsym(m_handle, "E_GetAuxFunctionList"));
        if (getAux == nullptr) return false;
        if (getAux(&m_aux) != CKR_OK || m_aux == nullptr) {
            m_aux = nullptr;
            return false;
        }
    }
    // No arguments: the module uses its own locking. It is never finalised;
    // the manager ends its process instead.
    if (m_funcs->C_Initialize(nullptr) != CKR_OK) {
        Unload();
        return false;
    }
    return true;
}

mgrCPKCS11& GetP11()
{
    static mgrCPKCS11 instance;
    return instance;
}

CK_FUNCTION_LIST* GetP11Func()
{
    mgrCPKCS11& p11 = GetP11();
    return p11.Initialize() ? p11.FunctionList() : nullptr;
}

mgr::AUX_FUNC_LIST* GetP11AuxFunc()
{
    const mgrCPKCS11& p11 = GetP11();
    return p11.FunctionList() != nullptr ? p11.GetP11AuxFunc() : nullptr;
}
