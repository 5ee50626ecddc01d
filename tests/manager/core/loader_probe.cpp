// Loads the module the manager's way and reports what stayed behind, for the
// loader's tests: "func=0|1 aux=0|1 loaded=0|1 variant=NAME".
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "manager/core/p11_client.h"

namespace {

int FindModule(struct dl_phdr_info* info, size_t, void* data)
{
    const char* name = info->dlpi_name;
    const size_t n = std::strlen(name);
    const size_t m = std::strlen(mgr::kModuleName);
    // Checking n >= m + 1 first keeps name[n - m - 1] in range.
    if (n >= m + 1 && std::strcmp(name + n - m, mgr::kModuleName) == 0 && name[n - m - 1] == '/') {
        *static_cast<std::string*>(data) = name;
        // Returning 1 stops the walk at the first match.
        return 1;
    }
    return 0;
}

}  // namespace

int main()
{
    p11Func = GetP11Func();
    std::string path;
    dl_iterate_phdr(FindModule, &path);
    std::string variant = "-";
    if (!path.empty()) {
        // RTLD_NOLOAD gives a handle only if the module is already loaded, so the probe never
        // loads it; dlclose drops just that extra reference.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) {
            if (auto* v = static_cast<const char*>(dlsym(h, "fake_module_variant"))) variant = v;
            dlclose(h);
        }
    }
    std::printf("func=%d aux=%d loaded=%d variant=%s\n", p11Func != nullptr, GetP11AuxFunc() != nullptr, !path.empty(),
                variant.c_str());
    return 0;
}
