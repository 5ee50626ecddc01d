// The shared file cache: one guarded System V segment per token holding the
// file table's records and the cached files on an offset heap.
#include "common/fs/file_cache_shm.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/crc32.h"
#include "platform/debug_line.h"
#include "platform/oem_config.h"
#include "platform/session_sync_shm.h"
#include "token/apdu.h"
#include "token/icard_files.h"

namespace qx {

using namespace cache_segment;

namespace {

constexpr uint32_t kRebuildRaise = 4096;

bool IsCardFile(uint16_t fid) { return fid != INVALID_FID && fid != DIRECTORY_FID && fid != EMPTY_FILE_FID; }

}  // namespace

CFileCacheShm::CFileCacheShm(ICardFiles* token, const std::string& name, uint16_t tableFid, uint32_t records,
                             uint32_t heapUnits)
    : token_(token),
      name_(name),
      tableFid_(tableFid),
      records_(records),
      heapUnits_(heapUnits),
      segmentSize_(SegmentSize(records, heapUnits))
{
    const std::string id = g_Config->configId;
    segmentName_ = id + "_dev_shm_" + name;
    mutexName_ = id + "_dev_mtx_" + name;
}

CFileCacheShm::~CFileCacheShm()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    heap_.reset();
    shm_.reset();
}

uint32_t CFileCacheShm::GetU32(uint32_t offset) const
{
    uint32_t v;
    std::memcpy(&v, segment_ + offset, 4);
    return v;
}

void CFileCacheShm::SetU32(uint32_t offset, uint32_t value) { std::memcpy(segment_ + offset, &value, 4); }

// Accessors of one packed record.
struct CFileCacheShm::Record {
    uint8_t* p;

    uint16_t U16(uint32_t field) const
    {
        uint16_t v;
        std::memcpy(&v, p + field, 2);
        return v;
    }
    void SetU16(uint32_t field, uint16_t v) { std::memcpy(p + field, &v, 2); }
    uint32_t U32(uint32_t field) const
    {
        uint32_t v;
        std::memcpy(&v, p + field, 4);
        return v;
    }
    void SetU32(uint32_t field, uint32_t v) { std::memcpy(p + field, &v, 4); }

    uint16_t fid() const { return U16(kFid); }
    uint32_t cookie() const { return U32(kCookie); }
    bool invalid() const { return (p[kInvalid] & kContentsUnknown) != 0; }
    bool unsure() const { return (p[kInvalid] & kRecordUnsure) != 0; }
    uint32_t offset() const { return U32(kOffset); }
    uint16_t size() const { return U16(kSize); }
    uint16_t capacity() const { return U16(kCapacity); }
    void setCookie(uint32_t v) { SetU32(kCookie, v); }
    void setInvalid(bool v) { SetFlag(kContentsUnknown, v); }
    void setUnsure(bool v) { SetFlag(kRecordUnsure, v); }
    void SetFlag(uint8_t flag, bool v)
    {
        p[kInvalid] = static_cast<uint8_t>(v ? p[kInvalid] | flag : p[kInvalid] & ~flag);
    }
    void setOffset(uint32_t v) { SetU32(kOffset, v); }
    void clear() { std::memset(p, 0, kRecordSize); }

    // The table's fields; cookie, invalid and offset are left alone.
    void Assign(const tagFILE_RECORD& r)
    {
        SetU16(kFid, r.fid);
        std::memcpy(p + kDname, r.dname, kDirNameLen);
        std::memcpy(p + kFname, r.fname, kFileNameLen);
        SetU16(kAcl, r.acl);
        SetU16(kSize, r.size);
        SetU16(kCapacity, r.capacity);
    }
    tagFILE_RECORD ToFileRecord() const
    {
        tagFILE_RECORD r;
        r.fid = fid();
        std::memcpy(r.dname, p + kDname, kDirNameLen);
        std::memcpy(r.fname, p + kFname, kFileNameLen);
        r.acl = U16(kAcl);
        r.size = size();
        r.capacity = capacity();
        return r;
    }
};

uint8_t* CFileCacheShm::RecordAt(uint32_t index) const { return segment_ + kRecords + kRecordSize * index; }

uint8_t* CFileCacheShm::BlockOf(uint32_t index) const { return heap_->ToPtr(Record{RecordAt(index)}.offset()); }

uint32_t CFileCacheShm::BlockLength(uint32_t index) const
{
    const uint32_t offset = Record{RecordAt(index)}.offset();
    return offset ? heap_->AllocatedLength(offset) : 0;
}

// Every version handed out is the raised global counter plus 1, so no file
// ever gets back a version a reader may still hold.
uint32_t CFileCacheShm::NextCookie(uint32_t raise)
{
    const uint32_t global = LoadGlobal() + raise;
    StoreGlobal(global);
    return global + 1;
}

// The counter is the one word read without the segment's lock: atomic, with
// the release store under the lock pairing with the lock-free acquire load.
uint32_t CFileCacheShm::LoadGlobal() const
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(segment_ + kGlobal), __ATOMIC_ACQUIRE);
}

void CFileCacheShm::StoreGlobal(uint32_t value)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(segment_ + kGlobal), value, __ATOMIC_RELEASE);
}

// Called under the lock before a change of cached content and before its
// card command: a holder that dies part-way has moved the counter already,
// so every reader takes the lock and the full check.
void CFileCacheShm::MarkChanged() { StoreGlobal(LoadGlobal() + 1); }

uint32_t CFileCacheShm::ChangeCount()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return attached_ && segment_ ? LoadGlobal() : 0;
}

bool CFileCacheShm::SnapshotCurrent() const { return snapValid_ && segment_ && LoadGlobal() == snapGlobal_; }

// Under the lock, after a successful entry: the copy follows the segment.
void CFileCacheShm::Remember()
{
    const uint32_t global = LoadGlobal();
    if (snapValid_ && global == snapGlobal_) return;
    snapRecords_.assign(RecordAt(0), RecordAt(0) + kRecordSize * records_);
    snapFiles_.clear();
    snapGlobal_ = global;
    snapValid_ = true;
}

int CFileCacheShm::FindIn(const uint8_t* records, uint16_t fid) const
{
    for (uint32_t i = 0; i < records_; ++i)
        if (Record{const_cast<uint8_t*>(records) + kRecordSize * i}.fid() == fid) return static_cast<int>(i);
    return -1;
}

int CFileCacheShm::FindLocked(uint16_t fid) const { return FindIn(RecordAt(0), fid); }

void CFileCacheShm::EncodeTable(const uint8_t* records, uint32_t first, std::vector<uint8_t>& bytes) const
{
    bytes.assign((records_ - first) * kFileRecordSize, 0);
    for (uint32_t i = first; i < records_; ++i)
        Record{const_cast<uint8_t*>(records) + kRecordSize * i}.ToFileRecord().Encode(bytes.data() +
                                                                                      (i - first) * kFileRecordSize);
}

// A leftover segment of the same name but another size (another build) is
// refused rather than used out of bounds.
bool CFileCacheShm::SegmentSizeMatches() const { return shm_->SegmentBytes() == segmentSize_; }

CK_RV CFileCacheShm::Enter(AutoWriteUnlocker& guard)
{
    if (!token_) return CKR_GENERAL_ERROR;
    uint8_t* data = guard.Lock();
    if (!data) return CKR_CANT_LOCK;
    if (!sizeChecked_) {
        if (!SegmentSizeMatches()) {
            DebugLine("file cache segment %s has another size than %u bytes; refused", segmentName_.c_str(),
                      segmentSize_);
            return CKR_GENERAL_ERROR;
        }
        sizeChecked_ = true;
    }
    if (data != segment_) {
        segment_ = data;
        snapValid_ = false;
        heap_.reset(new CHeapManager(segment_ + kRecords + kRecordSize * records_, static_cast<int32_t>(2 * heapUnits_),
                                     nullptr, false));
    }
    if (GetU32(kInitialised) == 0) return LoadTable(false);
    std::string why;
    if (!Consistent(&why)) {
        DebugLine("file cache %s inconsistent (%s); reloading from the token", name_.c_str(), why.c_str());
        return LoadTable(true);
    }
    heap_->Adopt();
    attached_ = true;
    return ReadBackUnsureRecords();
}

// Records whose table write may or may not have reached the card take what
// the card's table holds; each run of them is one read. Until the card
// answers, every entry fails rather than serve a record it may not hold.
CK_RV CFileCacheShm::ReadBackUnsureRecords()
{
    for (uint32_t first = 0; first < records_; ++first) {
        if (!Record{RecordAt(first)}.unsure()) continue;
        uint32_t end = first + 1;
        while (end < records_ && Record{RecordAt(end)}.unsure()) ++end;
        std::vector<uint8_t> table((end - first) * kFileRecordSize);
        const CK_RV rv =
            token_->ReadBinary(tableFid_, table.data(), first * kFileRecordSize, static_cast<uint32_t>(table.size()));
        if (rv != CKR_OK) return rv;
        MarkChanged();
        for (uint32_t i = first; i < end; ++i) {
            AssignTableRecord(i, tagFILE_RECORD::Decode(table.data() + (i - first) * kFileRecordSize));
            Record{RecordAt(i)}.setUnsure(false);
        }
        first = end;
    }
    return CKR_OK;
}

CSessionSyncShm* CFileCacheShm::Shm()
{
    if (!shm_) shm_.reset(new CSessionSyncShm(segmentName_, mutexName_, segmentSize_));
    return shm_.get();
}

CK_RV CFileCacheShm::Initialize()
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    return Enter(guard);
}

// Sets the segment up from the card's table (first process of a generation,
// or a rebuild). `initialised` is 0 while this runs, so a failed or
// interrupted load is taken up again by the next entry of any process.
CK_RV CFileCacheShm::LoadTable(bool rebuild)
{
    SetU32(kInitialised, 0);
    snapValid_ = false;
    if (rebuild) StoreGlobal(LoadGlobal() + kRebuildRaise);
    const uint32_t heapSize = 2 * heapUnits_;
    std::memset(segment_ + kRecords, 0, kRecordSize * records_);
    std::memset(segment_ + kRecords + kRecordSize * records_, 0, heapSize);
    heap_->Format();

    std::vector<uint8_t> table(records_ * kFileRecordSize);
    const CK_RV rv = token_->ReadBinary(tableFid_, table.data(), 0, static_cast<uint32_t>(table.size()));
    if (rv != CKR_OK) return rv;

    const uint32_t cookie = NextCookie(0);
    for (uint32_t i = 0; i < records_; ++i) {
        Record rec{RecordAt(i)};
        const tagFILE_RECORD r = tagFILE_RECORD::Decode(table.data() + i * kFileRecordSize);
        rec.Assign(r);
        rec.setCookie(cookie);
        rec.setInvalid(true);
        // Files that do not fit now get their block when first used.
        if (IsCardFile(r.fid) && r.capacity != 0) {
            uint8_t* block = heap_->Alloc(r.capacity);
            if (block) rec.setOffset(heap_->ToOffset(block));
        }
    }
    SetU32(kInitialised, 1);
    attached_ = true;
    return CKR_OK;
}

// The segment as every entry expects it: a sound heap whose allocated blocks
// are exactly the blocks of the file records, one each.
bool CFileCacheShm::Consistent(std::string* why) const
{
    std::vector<CHeapManager::Block> blocks;
    if (!heap_->Validate(&blocks, why)) return false;
    std::map<uint32_t, uint32_t> allocated;
    for (const CHeapManager::Block& b : blocks)
        if (!b.free) allocated[b.offset + CHeapManager::kHeaderSize] = b.length;
    for (uint32_t i = 0; i < records_; ++i) {
        const Record rec{RecordAt(i)};
        if (rec.offset() == 0) continue;
        if (!IsCardFile(rec.fid())) {
            *why = "record without a file holds a block";
            return false;
        }
        auto it = allocated.find(rec.offset());
        if (it == allocated.end()) {
            *why = "record block is not an allocated block";
            return false;
        }
        allocated.erase(it);
    }
    if (!allocated.empty()) {
        *why = "allocated block of no record";
        return false;
    }
    return true;
}

// Gives the record a block of at least `length` bytes. A new block holds
// nothing of the card file yet, so the record becomes invalid.
CK_RV CFileCacheShm::EnsureBlock(uint32_t index, uint32_t length)
{
    if (length == 0) length = 1;
    if (BlockLength(index) >= length) return CKR_OK;
    Record rec{RecordAt(index)};
    MarkChanged();
    uint8_t* block = heap_->Alloc(static_cast<int32_t>(length));
    if (!block) return CKR_HOST_MEMORY;
    if (rec.offset()) heap_->Free(heap_->ToPtr(rec.offset()));
    rec.setOffset(heap_->ToOffset(block));
    rec.setInvalid(true);
    return CKR_OK;
}

// Reads the whole card file into the record's block. The logical size stays
// as the table says; only the block follows the card file.
CK_RV CFileCacheShm::Fetch(uint32_t index)
{
    Record rec{RecordAt(index)};
    const uint16_t fid = rec.fid();
    uint32_t cardSize = 0;
    CK_RV rv = token_->GetFileSize(fid, &cardSize);
    if (rv != CKR_OK) return rv;
    const uint32_t fetchLength = std::min<uint32_t>(rec.capacity(), cardSize);
    if (rec.size() > fetchLength) return CKR_DEVICE_ERROR;  // the card file cannot hold the file
    rv = EnsureBlock(index, std::max<uint32_t>(rec.capacity(), rec.size()));
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> bytes(fetchLength);
    if (fetchLength) {
        rv = token_->ReadBinary(fid, bytes.data(), 0, fetchLength);
        if (rv != CKR_OK) return rv;
        std::memcpy(BlockOf(index), bytes.data(), fetchLength);
    }
    rec.setInvalid(false);
    return CKR_OK;
}

// A table write reached the card: the cache record follows it. A record that
// now names another file, or another card file size, no longer mirrors its
// card file.
void CFileCacheShm::AssignTableRecord(uint32_t index, const tagFILE_RECORD& r)
{
    Record rec{RecordAt(index)};
    const uint16_t oldFid = rec.fid(), oldCapacity = rec.capacity();
    rec.Assign(r);
    if (!IsCardFile(r.fid) || r.capacity == 0) {
        if (rec.offset()) heap_->Free(heap_->ToPtr(rec.offset()));
        rec.setOffset(0);
        rec.setInvalid(true);
        if (oldFid != r.fid) rec.setCookie(NextCookie(1));
    } else if (oldFid != r.fid || oldCapacity != r.capacity) {
        rec.setInvalid(true);
        if (oldFid != r.fid) rec.setCookie(NextCookie(1));
    }
}

int CFileCacheShm::FindRecordByFID(uint16_t fid)
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return -1;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (SnapshotCurrent()) return FindIn(snapRecords_.data(), fid);
    AutoWriteUnlocker guard(Shm());
    if (Enter(guard) != CKR_OK) return -1;
    Remember();
    return FindLocked(fid);
}

CK_RV CFileCacheShm::Create(uint16_t fid, uint32_t capacity, tagTEMPACL acl, uint32_t& cookie)
{
    cookie = 0;
    if (!IsCardFile(fid) || fid == tableFid_ || capacity == 0 || capacity > 0xFFFF) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;
    if (FindLocked(fid) >= 0) return QXR_EXISTS;
    const int index = FindLocked(INVALID_FID);
    if (index < 0) return CKR_HOST_MEMORY;
    MarkChanged();
    uint8_t* block = heap_->Alloc(static_cast<int32_t>(capacity));
    if (!block) return CKR_HOST_MEMORY;
    uint8_t a1 = 0, a2 = 0, unused = 0, a3 = 0;
    GetInternalACL_Zarq(acl, &a1, &a2, &unused, &a3);
    rv = token_->CreateFile(fid, capacity, a1, a2, a3);
    if (rv != CKR_OK) {
        heap_->Free(block);
        return rv;
    }
    Record rec{RecordAt(static_cast<uint32_t>(index))};
    rec.clear();
    rec.SetU16(kFid, fid);
    rec.setOffset(heap_->ToOffset(block));
    rec.SetU16(kSize, static_cast<uint16_t>(capacity));
    rec.SetU16(kCapacity, static_cast<uint16_t>(capacity));
    rec.SetU16(kAcl, acl.word);
    rec.setInvalid(true);    // the new card file's contents are not known yet
    cookie = NextCookie(0);  // the counter moved before the card command
    rec.setCookie(cookie);
    return CKR_OK;
}

CK_RV CFileCacheShm::Delete(uint16_t fid)
{
    if (!IsCardFile(fid) || fid == tableFid_) return QXR_NOT_FOUND;
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;
    const int index = FindLocked(fid);
    if (index < 0) return QXR_NOT_FOUND;
    Record rec{RecordAt(static_cast<uint32_t>(index))};
    // Invalid before the card command: a deletion whose answer is lost may
    // have happened, so the next reader asks the card, not this copy.
    MarkChanged();
    rec.setInvalid(true);
    rv = token_->DeleteFile(fid);
    if (rv != CKR_OK) return rv;
    if (rec.offset()) heap_->Free(heap_->ToPtr(rec.offset()));
    rec.clear();
    return CKR_OK;
}

bool CFileCacheShm::Outdated(uint16_t fid, uint32_t cookie)
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return true;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (SnapshotCurrent()) {
        const int known = FindIn(snapRecords_.data(), fid);
        if (known < 0) return true;
        return Record{snapRecords_.data() + kRecordSize * known}.cookie() != cookie;
    }
    AutoWriteUnlocker guard(Shm());
    if (Enter(guard) != CKR_OK) return true;
    Remember();
    const int index = FindLocked(fid);
    if (index < 0) return true;
    return Record{RecordAt(static_cast<uint32_t>(index))}.cookie() != cookie;
}

CK_RV CFileCacheShm::GetSize(uint16_t fid, uint32_t& size)
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (SnapshotCurrent()) {
        const int known = FindIn(snapRecords_.data(), fid);
        if (known < 0 || !IsCardFile(fid)) return QXR_NOT_FOUND;
        size = Record{snapRecords_.data() + kRecordSize * known}.size();
        return CKR_OK;
    }
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;
    Remember();
    const int index = FindLocked(fid);
    if (index < 0 || !IsCardFile(fid)) return QXR_NOT_FOUND;
    size = Record{RecordAt(static_cast<uint32_t>(index))}.size();
    return CKR_OK;
}

CK_RV CFileCacheShm::Write(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length, uint32_t& cookie)
{
    cookie = 0;
    if (length != 0 && !data) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;

    if (fid == tableFid_) {
        if (offset % kFileRecordSize || length % kFileRecordSize ||
            offset / kFileRecordSize + length / kFileRecordSize > records_)
            return CKR_ARGUMENTS_BAD;
        const uint32_t first = offset / kFileRecordSize, count = length / kFileRecordSize;
        // Unsure before the card write: a lost answer or a writer dying after
        // it leaves the records to be read back, never kept as they were.
        MarkChanged();
        for (uint32_t k = 0; k < count; ++k) Record{RecordAt(first + k)}.setUnsure(true);
        rv = token_->WriteBinary(tableFid_, offset, data, length);
        if (rv != CKR_OK) return rv;
        for (uint32_t k = 0; k < count; ++k) {
            AssignTableRecord(first + k, tagFILE_RECORD::Decode(data + k * kFileRecordSize));
            Record{RecordAt(first + k)}.setUnsure(false);
        }
        return CKR_OK;
    }

    if (!IsCardFile(fid)) return QXR_NOT_FOUND;
    const int found = FindLocked(fid);
    if (found < 0) return QXR_NOT_FOUND;
    const uint32_t index = static_cast<uint32_t>(found);
    Record rec{RecordAt(index)};
    if (static_cast<uint64_t>(offset) + length > rec.capacity()) return CKR_DEVICE_MEMORY;
    if (length == 0) return CKR_OK;
    rv = EnsureBlock(index, rec.capacity());
    if (rv != CKR_OK) return rv;

    const bool wasInvalid = rec.invalid();
    uint8_t* block = BlockOf(index);
    uint32_t first = 0, last = length;  // the range to send: [first, last)
    if (!wasInvalid) {
        while (first < length && block[offset + first] == data[first]) ++first;
        if (first == length) return CKR_OK;  // the card holds these bytes already
        while (last > first && block[offset + last - 1] == data[last - 1]) --last;
    }
    // Invalid before the card write: a holder dying after it leaves no stale copy.
    MarkChanged();
    rec.setInvalid(true);
    rv = token_->WriteBinary(fid, offset + first, data + first, last - first);
    if (rv != CKR_OK) return rv;
    std::memcpy(block + offset, data, length);
    cookie = NextCookie(0);  // the counter moved before the card write
    rec.setCookie(cookie);
    // An invalid copy becomes whole only when this write covered all of it.
    if (!wasInvalid || (offset == 0 && length == rec.capacity())) rec.setInvalid(false);
    return CKR_OK;
}

CK_RV CFileCacheShm::Read(uint16_t fid, uint32_t offset, std::vector<uint8_t>& bytes, uint32_t& cookie)
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool tableRead = fid == tableFid_;
    if (tableRead && (offset % kFileRecordSize || offset / kFileRecordSize > records_)) return CKR_ARGUMENTS_BAD;
    if (SnapshotCurrent()) {
        if (tableRead) {
            EncodeTable(snapRecords_.data(), offset / kFileRecordSize, bytes);
            return CKR_OK;
        }
        const auto known = snapFiles_.find(fid);
        if (known != snapFiles_.end()) {
            bytes = known->second.bytes;
            cookie = known->second.cookie;
            return CKR_OK;
        }
    }
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;

    if (tableRead) {
        Remember();
        EncodeTable(RecordAt(0), offset / kFileRecordSize, bytes);
        return CKR_OK;
    }

    if (!IsCardFile(fid)) return QXR_NOT_FOUND;
    const int found = FindLocked(fid);
    if (found < 0) return QXR_NOT_FOUND;
    const uint32_t index = static_cast<uint32_t>(found);
    Record rec{RecordAt(index)};
    if (rec.capacity() == 0 && rec.size() == 0) {
        bytes.clear();
        cookie = rec.cookie();
        return CKR_OK;
    }
    if (rec.invalid() || BlockLength(index) < std::max<uint32_t>(rec.capacity(), rec.size())) {
        rv = Fetch(index);
        if (rv != CKR_OK) return rv;
    }
    const uint8_t* block = BlockOf(index);
    bytes.assign(block, block + rec.size());
    cookie = rec.cookie();
    Remember();
    snapFiles_[fid] = SnapFile{cookie, bytes};
    return CKR_OK;
}

CK_RV CFileCacheShm::Forget(uint16_t fid)
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;
    const int index = IsCardFile(fid) ? FindLocked(fid) : -1;
    if (index < 0) return QXR_NOT_FOUND;
    Record rec{RecordAt(static_cast<uint32_t>(index))};
    MarkChanged();
    rec.setInvalid(true);
    rec.setCookie(NextCookie(0));
    return CKR_OK;
}

CK_RV CFileCacheShm::ForgetAll()
{
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(token_, rv);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AutoWriteUnlocker guard(Shm());
    rv = Enter(guard);
    if (rv != CKR_OK) return rv;
    return LoadTable(true);
}

}  // namespace qx
