// Group keys of the data panel.
#include "manager/core/object_group_key.h"

#include <cstddef>

namespace mgr {

// Example: id {0x01,0x02,0x00,0x00} gives {0x01,0x02}, while {0x01,0x00,0x02} stays whole because
// its zero byte is not trailing.
std::vector<unsigned char> GroupKey(const std::vector<unsigned char>& id)
{
    std::size_t len = id.size();
    while (len > 0 && id[len - 1] == 0) --len;
    return std::vector<unsigned char>(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(len));
}

bool SameGroup(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    // Both ids are stripped before the byte comparison, so {0x05} and {0x05,0x00} share a group.
    return GroupKey(a) == GroupKey(b);
}

}  // namespace mgr
