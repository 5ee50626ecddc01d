// Keys of the named objects of this process's user.
#include "platform/user_key.h"

#include <unistd.h>

#include "platform/crc32.h"

namespace qx {

std::string UserObjectName(const std::string& name) { return name + "_u" + std::to_string(geteuid()); }

int32_t UserObjectKey(const std::string& name)
{
    if (name.empty()) return QX_NO_KEY;
    return StringToKey(UserObjectName(name));
}

}  // namespace qx
