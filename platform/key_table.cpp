// The key table of recorded mutexes and events, and the generation clean-up.
#include "platform/key_table.h"

#include <cerrno>
#include <cstring>

#include "platform/crc32.h"
#include "platform/oem_config.h"
#include "platform/process_mutex.h"
#include "platform/session_sync_shm.h"
#include "platform/sysv_util.h"
#include "platform/user_key.h"

namespace qx {
namespace {

uint32_t ReadCount(const uint8_t* table)
{
    uint32_t count;
    std::memcpy(&count, table + kKeyTableCountOffset, sizeof(count));
    // A count beyond the table's room is damage; never read past the table.
    return count > kKeyTableMaxKeys ? kKeyTableMaxKeys : count;
}

void WriteCount(uint8_t* table, uint32_t count) { std::memcpy(table + kKeyTableCountOffset, &count, sizeof(count)); }

int32_t ReadKey(const uint8_t* table, uint32_t index)
{
    int32_t key;
    std::memcpy(&key, table + kKeyTableKeysOffset + 4 * index, sizeof(key));
    return key;
}

void WriteKey(uint8_t* table, uint32_t index, int32_t key)
{
    std::memcpy(table + kKeyTableKeysOffset + 4 * index, &key, sizeof(key));
}

// A key names a mutex or an event of this user's.
bool Exists(int32_t key) { return sysv::OwnAt(sysv::Kind::kSemaphore, key) != -1 || MutexExists(key); }

// Rewrites the table with only the keys kept by the predicate; returns the new count.
template <typename Keep>
uint32_t Compact(uint8_t* table, Keep keep)
{
    uint32_t count = ReadCount(table);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t key = ReadKey(table, i);
        if (keep(key)) WriteKey(table, kept++, key);
    }
    for (uint32_t i = kept; i < count; ++i) WriteKey(table, i, 0);
    WriteCount(table, kept);
    return kept;
}

// The table is attached only while a key is recorded or dropped. Where the
// kernel removes a segment with its last attachment, it would hold nothing
// for the next generation and would only have its mutex's and its own keys
// freed for another user to take at every record: it is not kept there.
bool TableKept() { return sysv::SegmentsOutliveTheirUsers(); }

}  // namespace

int32_t RecordedKey(const std::string& name)
{
    if (name.empty()) return QX_NO_KEY;
    for (sysv::Kind kind : {sysv::Kind::kSegment, sysv::Kind::kSemaphore}) {
        const sysv::Found found = sysv::FindOwn(kind, name, sysv::Purpose::kLook);
        if (found.id != -1) return found.key;
    }
    return UserObjectKey(name);
}

std::string KeyTableSegmentName() { return std::string("QX_TULVAN_PROCESS_NOTIFY_SHM_SEM") + g_Config->configId; }

bool RegSemToSharedMem(const std::string& name) { return RegSemsToSharedMem({name}); }

bool RegSemsToSharedMem(const std::vector<std::string>& names)
{
    if (!TableKept()) return true;
    std::vector<int32_t> keys;
    for (const std::string& name : names) {
        if (name == kKeyTableMutexName) continue;
        int32_t key = RecordedKey(name);
        if (key == QX_NO_KEY) return false;
        keys.push_back(key);
    }
    if (keys.empty()) return true;
    // One attach for all: every attach and detach of the table costs the
    // caller several system calls.
    CSessionSyncShm shm(KeyTableSegmentName(), kKeyTableMutexName, kKeyTableSize, kKeyTableKeptOffset);
    AutoWriteUnlocker guard(&shm);
    uint8_t* table = guard.Lock();
    if (table == nullptr) return false;
    for (int32_t key : keys) {
        uint32_t count = ReadCount(table);
        bool recorded = false;
        for (uint32_t i = 0; i < count && !recorded; ++i) recorded = ReadKey(table, i) == key;
        if (recorded) continue;
        // A long generation fills the table: drop keys whose object is gone,
        // then the mutexes nobody has open (readers and tokens long gone).
        if (count >= kKeyTableMaxKeys) count = Compact(table, Exists);
        if (count >= kKeyTableMaxKeys) {
            count = Compact(table, [](int32_t recorded) { return !RemoveUnusedMutex(recorded) && Exists(recorded); });
        }
        if (count >= kKeyTableMaxKeys) return false;
        WriteKey(table, count, key);
        WriteCount(table, count + 1);
    }
    return true;
}

bool UnregSemFromSharedMem(int32_t key) { return UnregSemsFromSharedMem({key}); }

bool UnregSemsFromSharedMem(const std::vector<int32_t>& keys)
{
    if (!TableKept()) return true;
    CSessionSyncShm shm(KeyTableSegmentName(), kKeyTableMutexName, kKeyTableSize, kKeyTableKeptOffset);
    AutoWriteUnlocker guard(&shm);
    uint8_t* table = guard.Lock();
    if (table == nullptr) return false;
    Compact(table, [&keys](int32_t recorded) {
        for (int32_t key : keys) {
            if (recorded == key) return false;
        }
        return true;
    });
    return true;
}

void DestroyRecordedSems(const std::vector<int32_t>& keepKeys)
{
    if (!TableKept()) return;
    CSessionSyncShm shm(KeyTableSegmentName(), kKeyTableMutexName, kKeyTableSize, kKeyTableKeptOffset);
    AutoWriteUnlocker guard(&shm);
    uint8_t* table = guard.Lock();
    if (table == nullptr) return;
    // Events belong to processes that have ended: gone with them. Mutexes
    // stay, for the next programs take them again at once, and a key freed
    // here could be taken first by another user who watches the listing.
    Compact(table, [&keepKeys](int32_t key) {
        for (int32_t keep : keepKeys) {
            if (keep == key) return true;
        }
        if (key == 0 || key == QX_NO_KEY) return false;
        // Only this user's own objects: root could remove anybody's.
        const int id = sysv::OwnAt(sysv::Kind::kSemaphore, key);
        if (id != -1) sysv::RemoveSem(id);
        return MutexExists(key);
    });
}

}  // namespace qx
