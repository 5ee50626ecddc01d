// How the slot model reaches the module: the loaded module in the product, a
// fake function list in tests.
#pragma once

#include <p11-kit/pkcs11.h>

#include "manager/core/aux_list.h"

namespace mgr {

class ModuleAccess {
public:
    virtual ~ModuleAccess() = default;
    // The Cryptoki list; null while no module is loaded.
    virtual CK_FUNCTION_LIST* Functions() const = 0;
    // The auxiliary list of the process; null while no module is loaded.
    virtual AUX_FUNC_LIST* AuxList() const = 0;
    // A reference of a slot's own to the module and the auxiliary list fetched
    // through it; false (nothing kept) when either cannot be had.
    virtual bool OpenSlotReference(void** handle, AUX_FUNC_LIST** aux) = 0;
    virtual void CloseSlotReference(void* handle) = 0;
};

// The module loaded by the manager's client (p11Func and GetP11AuxFunc).
class LoadedModule : public ModuleAccess {
public:
    CK_FUNCTION_LIST* Functions() const override;
    AUX_FUNC_LIST* AuxList() const override;
    bool OpenSlotReference(void** handle, AUX_FUNC_LIST** aux) override;
    void CloseSlotReference(void* handle) override;
};

}  // namespace mgr
