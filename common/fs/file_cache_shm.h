// The file cache shared by all processes through one System V segment per
// token: the file table as packed records plus the files' contents on an
// offset heap, all under the segment's cross-process lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs/file_table.h"
#include "common/fs/heap_manager.h"
#include "common/fs/ifile_cache.h"

namespace qx {

class ICardFiles;
class CSessionSyncShm;
class AutoWriteUnlocker;

// Cross-process segment layout (host byte order, no padding).
namespace cache_segment {
constexpr uint32_t kInitialised = 0;  // u32: 1 once the table is loaded
constexpr uint32_t kGlobal = 4;       // u32: global version counter
constexpr uint32_t kRecords = 8;      // tagFC_RECORD_SHM[records]
constexpr uint32_t kRecordSize = 39;
// Fields of tagFC_RECORD_SHM.
constexpr uint32_t kFid = 0;             // u16
constexpr uint32_t kDname = 2;           // 10 bytes
constexpr uint32_t kFname = 12;          // 12 bytes
constexpr uint32_t kAcl = 24;            // u16
constexpr uint32_t kCookie = 26;         // u32
constexpr uint32_t kInvalid = 30;        // u8, flags below; 0 = the copy and the record are the card's
constexpr uint8_t kContentsUnknown = 1;  // fetch the file from the card before use
constexpr uint8_t kRecordUnsure = 2;     // a table write of this record may or may not have reached the card
constexpr uint32_t kOffset = 31;         // u32: payload offset in the heap area, 0 none
constexpr uint32_t kSize = 35;           // u16: logical size
constexpr uint32_t kCapacity = 37;       // u16: card file size

constexpr uint32_t SegmentSize(uint32_t records, uint32_t heapUnits)
{
    return kRecordSize * records + 2 * heapUnits + kRecords;
}
}  // namespace cache_segment

// Every entry takes the token's lock before the cache's own (the order is
// written in token/token_zarq.h): a miss reads the card under the segment lock.
//
// Coherence rules kept here:
// - a cached copy that is valid mirrors the whole card file (capacity bytes);
// - a record is marked invalid before its card write and becomes valid again
//   only when the copy of the whole file is current, so a process that dies
//   in between leaves the next reader to fetch the file from the card;
// - every version handed out comes from the global counter, so a file never
//   gets a version it had before (also across ForgetAll);
// - the segment is checked at every locked entry, and any inconsistency (a
//   holder died mid-change) rebuilds the cache from the card;
// - a table record is marked unsure before its card write and sure again once
//   the card answered; a record left unsure (the answer was lost, or the
//   writer died) is read back from the card's table at the next entry, so the
//   cache never keeps a record the card may no longer hold;
// - the global counter moves before every change of cached content, under the
//   lock and before any card command, so an unchanged counter means nothing
//   changed, not even by a holder that died mid-change. Reads then answer
//   from this process's copy of what it last saw under the lock, without
//   taking the segment's lock.
class CFileCacheShm : public IFileCache {
public:
    // `name`: the token's serial as hex text; heapUnits: heap size / 2.
    CFileCacheShm(ICardFiles* token, const std::string& name, uint16_t tableFid, uint32_t records, uint32_t heapUnits);
    ~CFileCacheShm() override;

    CK_RV Create(uint16_t fid, uint32_t capacity, tagTEMPACL acl, uint32_t& cookie) override;
    CK_RV Delete(uint16_t fid) override;
    bool Outdated(uint16_t fid, uint32_t cookie) override;
    CK_RV GetSize(uint16_t fid, uint32_t& size) override;
    CK_RV Write(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length, uint32_t& cookie) override;
    CK_RV Read(uint16_t fid, uint32_t offset, std::vector<uint8_t>& bytes, uint32_t& cookie) override;
    CK_RV Forget(uint16_t fid) override;
    CK_RV ForgetAll() override;

    // Index of the first record with the FID (0: the first free one), or -1.
    int FindRecordByFID(uint16_t fid);
    // The segment's change counter read without its lock (0 before attaching):
    // equal values mean the cached contents did not change in between.
    uint32_t ChangeCount() override;
    // Attaches this process, setting the segment up when it is new.
    CK_RV Initialize();

    const std::string& SegmentName() const { return segmentName_; }
    const std::string& MutexName() const { return mutexName_; }

private:
    struct Record;

    CSessionSyncShm* Shm();
    CK_RV Enter(AutoWriteUnlocker& guard);
    CK_RV LoadTable(bool rebuild);
    CK_RV ReadBackUnsureRecords();
    bool Consistent(std::string* why) const;
    CK_RV Fetch(uint32_t index);
    CK_RV EnsureBlock(uint32_t index, uint32_t length);
    void AssignTableRecord(uint32_t index, const tagFILE_RECORD& record);
    uint32_t NextCookie(uint32_t raise);
    uint32_t LoadGlobal() const;
    void StoreGlobal(uint32_t value);
    void MarkChanged();
    // The lock-free side: this process's copy of the records and of the files
    // it read, valid while the counter stays at snapGlobal_ (mutex_ held).
    bool SnapshotCurrent() const;
    void Remember();
    int FindLocked(uint16_t fid) const;
    int FindIn(const uint8_t* records, uint16_t fid) const;
    void EncodeTable(const uint8_t* records, uint32_t first, std::vector<uint8_t>& bytes) const;
    bool SegmentSizeMatches() const;

    uint32_t GetU32(uint32_t offset) const;
    void SetU32(uint32_t offset, uint32_t value);
    uint8_t* RecordAt(uint32_t index) const;
    uint8_t* BlockOf(uint32_t index) const;
    uint32_t BlockLength(uint32_t index) const;

    ICardFiles* token_;
    std::string name_;
    uint16_t tableFid_;
    uint32_t records_;
    uint32_t heapUnits_;
    uint32_t segmentSize_;
    std::string segmentName_;
    std::string mutexName_;

    // This process's threads, taken before the segment lock; recursive like
    // it, for a token command that comes back into the cache.
    std::recursive_mutex mutex_;
    std::unique_ptr<CSessionSyncShm> shm_;
    std::unique_ptr<CHeapManager> heap_;
    uint8_t* segment_ = nullptr;
    bool attached_ = false;
    bool sizeChecked_ = false;
    bool snapValid_ = false;
    uint32_t snapGlobal_ = 0;
    std::vector<uint8_t> snapRecords_;
    struct SnapFile {
        uint32_t cookie;
        std::vector<uint8_t> bytes;
    };
    std::map<uint16_t, SnapFile> snapFiles_;
};

}  // namespace qx
