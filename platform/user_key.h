// Keys of the module's named System V objects. Each Unix user's keys come
// from a random secret that only that user can read, and from a value the
// user's first program in the IPC namespace drew, so no other user can compute
// them to take or plant an object under them first, not even from keys seen
// in an earlier boot, whether or not the boot id can be read or changed;
// every object found under a key is still checked before use (sysv_util.h).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// A name has a few candidate keys, tried in order: when another user has
// taken one (say, after watching it in a listing while it was free), the
// user's processes all move on to the next. A program settles its keys once,
// and every program of the user in one IPC namespace settles the same ones.
constexpr unsigned kUserKeyCandidates = 4;

// The name as this process's user's objects carry it: the name, then "_u" and
// the effective user id ("..._u1000").
std::string UserObjectName(const std::string& name);
// The candidate key `index` of the name (0 first): a hash of the user's secret,
// the boot id, the anchor's value and UserObjectName; QX_NO_KEY for an empty
// name.
int32_t UserObjectKey(const std::string& name, unsigned index = 0);
// False while none of this user's programs has made an object in this IPC
// namespace: none of the user's objects can be found then, and asking makes
// nothing. Else the keys are settled, as by UserObjectKey.
bool UserObjectsMayExist();
// A value that tells this process's set of shared objects (its user's secret
// and its IPC namespace) from another set of the same user.
uint32_t UserObjectsTag();
// True when this program found no place for its user's secret and drew one of
// its own: no other program can compute its keys, so its objects serve it
// alone, and go with it (sysv_util.h).
bool KeysOfThisProgramAlone();

}  // namespace qx
