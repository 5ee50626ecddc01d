// The export's proposed file name.
#include "manager/core/export_file_name.h"

#include <algorithm>

namespace mgr {

std::string DefaultExportName(const std::string& label)
{
    std::string name = label;
    name.erase(std::remove(name.begin(), name.end(), '/'), name.end());
    return (name.empty() ? std::string("certificate") : name) + ".cer";
}

}  // namespace mgr
