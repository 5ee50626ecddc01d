// The loaded module as the slot model reaches it.
#include "manager/core/module_access.h"

#include <dlfcn.h>

#include "manager/core/p11_client.h"

namespace mgr {

// Returns the process-wide list that the manager's client sets at start-up; it stays null until
// then.
CK_FUNCTION_LIST* LoadedModule::Functions() const { return p11Func; }

AUX_FUNC_LIST* LoadedModule::AuxList() const { return ::GetP11AuxFunc(); }

// Opens a second reference to the module library, so each slot keeps the module loaded on its own.
// The auxiliary list is fetched through that reference. On any failure the reference is closed and
// both outputs stay null.
bool LoadedModule::OpenSlotReference(void** handle, AUX_FUNC_LIST** aux)
{
    *handle = nullptr;
    *aux = nullptr;
    void* lib = OpenModuleLibrary();
    if (lib == nullptr) return false;
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(lib, "E_GetAuxFunctionList"));
    AUX_FUNC_LIST* list = nullptr;
    if (getAux == nullptr || getAux(&list) != CKR_OK || list == nullptr) {
        dlclose(lib);
        return false;
    }
    *handle = lib;
    *aux = list;
    return true;
}

void LoadedModule::CloseSlotReference(void* handle)
{
    // A slot that never got a reference holds null, which is skipped.
    if (handle != nullptr) dlclose(handle);
}

}  // namespace mgr
