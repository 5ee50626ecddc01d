// The key table: a shared list of the keys of every mutex and event the
// module created, so the first process of a new generation can remove the
// events ended processes left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// Layout of the key-table segment (native byte order).
constexpr uint32_t kKeyTableSize = 4096;
constexpr size_t kKeyTableCountOffset = 3072;  // uint32 count
constexpr size_t kKeyTableKeysOffset = 3076;   // int32 keys, 1..count
constexpr uint32_t kKeyTableMaxKeys = 127;
constexpr size_t kKeyTableKeptOffset = 3072;  // bytes 3072..4095 survive a new generation

// The table's own mutex; never recorded in the table.
constexpr const char* kKeyTableMutexName = "QX_TULVAN_PROCESS_NOTIFY_MUTEX";
// "QX_TULVAN_PROCESS_NOTIFY_SHM_SEM" followed by the configuration identifier.
std::string KeyTableSegmentName();

// The key a name's mutex or event of this user has, else the name's first
// candidate key.
int32_t RecordedKey(const std::string& name);
// Records the key of a mutex or event name. True when recorded (or already
// there, or the table's own mutex). A full table first drops keys whose object
// no longer exists, then removes the mutexes nobody has open; false when still
// full or the table cannot be locked.
bool RegSemToSharedMem(const std::string& name);
// The same for several names under one lock of the table; false when one of
// them could not be recorded (those before it stay recorded).
bool RegSemsToSharedMem(const std::vector<std::string>& names);
// Removes one key from the table (a process dropping its own events).
bool UnregSemFromSharedMem(int32_t key);
// Removes several keys under one lock of the table.
bool UnregSemsFromSharedMem(const std::vector<int32_t>& keys);
// The generation clean-up: removes every recorded event except the kept keys,
// and keeps the recorded mutexes (their keys are never freed to be taken by
// another user and then needed again); the table keeps the kept keys and the
// mutexes' keys.
void DestroyRecordedSems(const std::vector<int32_t>& keepKeys);

}  // namespace qx
