// Keys of the module's named objects: each Unix user has objects of their
// own, so what one user's ended processes left behind never refuses another.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// The name as this process's user's objects carry it: the name, then "_u" and
// the effective user id ("..._u1000").
std::string UserObjectName(const std::string& name);
// StringToKey of UserObjectName: QX_NO_KEY for an empty name or a CRC of 0.
int32_t UserObjectKey(const std::string& name);

}  // namespace qx
