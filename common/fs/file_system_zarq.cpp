// The token file system: named directories and files over the file table,
// all reads and writes through the shared file cache.
#include "common/fs/file_system_zarq.h"

#include <algorithm>

#include "token/apdu.h"
#include "token/icard_files.h"

namespace qx {

namespace {

bool DirNameOk(const std::string& dir) { return dir.size() <= kDirNameLen && dir.find('\0') == std::string::npos; }

bool FileNameOk(const std::string& file)
{
    return !file.empty() && file.size() <= kFileNameLen && file.find('\0') == std::string::npos;
}

bool NamesOk(const std::string& dir, const std::string& file) { return DirNameOk(dir) && FileNameOk(file); }

bool IsCardFid(uint16_t fid) { return fid != INVALID_FID && fid != DIRECTORY_FID && fid != EMPTY_FILE_FID; }

}  // namespace

CFileSystemZarq::CFileSystemZarq(IFileCache* cache, ICardFiles* token, uint16_t tableFid, const std::string& name)
    : m_tableFid(tableFid), m_vecRecords(kFileTableRecords), m_name(name), m_cache(cache), m_token(token)
{
    Initialize(false);
}

bool CFileSystemZarq::IsSystemFile(uint16_t fid) { return GetFileDefaultSize(fid) != kNoDefaultSize; }

uint32_t CFileSystemZarq::GetFileDefaultSize(uint16_t fid)
{
    switch (fid) {
        case 0x2400:
            return 3072;  // mscp/cmapfile
        case 0x2420:
            return 1024;  // internal/containermap
        case 0x2440:
            return 16;  // cardid
        case 0x2460:
            return 48;  // tkinfdir/tokeninfo, created with 48 bytes
        case kFileTableFid:
            return kFileTableRecords * kFileRecordSize;
        default:
            return kNoDefaultSize;
    }
}

CK_RV CFileSystemZarq::ReadRecord(uint16_t tableFid, uint32_t first, uint32_t count, tagFILE_RECORD* records)
{
    if (!m_cache) return CKR_GENERAL_ERROR;
    if (first + count > kFileTableRecords || !records) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> bytes;
    uint32_t cookie = 0;
    const CK_RV rv = m_cache->Read(tableFid, first * kFileRecordSize, bytes, cookie);
    if (rv != CKR_OK) return rv;
    if (bytes.size() < static_cast<size_t>(count) * kFileRecordSize) return CKR_DEVICE_ERROR;
    for (uint32_t i = 0; i < count; ++i) records[i] = tagFILE_RECORD::Decode(bytes.data() + i * kFileRecordSize);
    return CKR_OK;
}

CK_RV CFileSystemZarq::WriteRecord(uint16_t tableFid, uint32_t first, uint32_t count, const tagFILE_RECORD* records)
{
    if (!m_cache) return CKR_GENERAL_ERROR;
    if (first + count > kFileTableRecords || !records) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> bytes(count * kFileRecordSize);
    for (uint32_t i = 0; i < count; ++i) records[i].Encode(bytes.data() + i * kFileRecordSize);
    uint32_t cookie = 0;
    return m_cache->Write(tableFid, first * kFileRecordSize, bytes.data(), static_cast<uint32_t>(bytes.size()), cookie);
}

CK_RV CFileSystemZarq::WriteOne(int index, const tagFILE_RECORD& record)
{
    CK_RV rv = WriteRecord(m_tableFid, static_cast<uint32_t>(index), 1, &record);
    // A write whose answer was lost may have reached the card: the cache
    // reads the record back, and what the card's table holds decides.
    if (rv != CKR_OK && CheckUpdate() == CKR_OK && m_vecRecords[index] == record) rv = CKR_OK;
    if (rv == CKR_OK) m_vecRecords[index] = record;
    return rv;
}

CK_RV CFileSystemZarq::CheckUpdate()
{
    std::vector<tagFILE_RECORD> fresh(kFileTableRecords);
    const CK_RV rv = ReadRecord(m_tableFid, 0, kFileTableRecords, fresh.data());
    if (rv == CKR_OK) m_vecRecords.swap(fresh);
    return rv;
}

CK_RV CFileSystemZarq::Initialize(bool full)
{
    m_vecRecords.assign(kFileTableRecords, tagFILE_RECORD());
    if (full && m_cache) m_cache->ForgetAll();
    return ReadRecord(m_tableFid, 0, kFileTableRecords, m_vecRecords.data());
}

int CFileSystemZarq::FindRecordByFID(uint16_t fid) const
{
    for (size_t i = 0; i < m_vecRecords.size(); ++i)
        if (m_vecRecords[i].fid == fid) return static_cast<int>(i);
    return -1;
}

// Only file records match a file look-up and only directory records a
// directory look-up, whatever a damaged table holds.
int CFileSystemZarq::FindRecordByNAME(const std::string& dname, const char* fname) const
{
    if (!fname) {
        if (dname.empty()) return 0;  // the root always exists
        for (size_t i = 0; i < m_vecRecords.size(); ++i)
            if (m_vecRecords[i].IsDirectory() && m_vecRecords[i].DirIs(dname)) return static_cast<int>(i);
        return -1;
    }
    if (*fname == '\0') return -1;
    for (size_t i = 0; i < m_vecRecords.size(); ++i) {
        const tagFILE_RECORD& r = m_vecRecords[i];
        if (r.IsFile() && r.DirIs(dname) && r.FileIs(fname)) return static_cast<int>(i);
    }
    return -1;
}

CK_RV CFileSystemZarq::Locate(const std::string& dir, const std::string& file, int& index) const
{
    if (FindRecordByNAME(dir, nullptr) < 0) return QXR_DIR_NOT_FOUND;
    index = FindRecordByNAME(dir, file.c_str());
    return index < 0 ? QXR_FILE_NOT_FOUND : CKR_OK;
}

bool CFileSystemZarq::IsNewFileFid(uint16_t fid)
{
    return fid >= kFirstFid && fid <= kLastFid && (fid - kFirstFid) % kFidStep == 0;
}

// A creation makes the card file and the cache's record of it, then writes
// the table record. One cut short in between (the card lost power, the
// clean-up failed too) leaves a card file that the card's table does not
// name, and possibly a cache record without names that holds a table slot.
// With the token lock held from the table read on, no creation of any
// process is half done, so both are leftovers: the next creation deletes
// them. A card file the card will not delete stays, and its FID is skipped.
void CFileSystemZarq::RemoveUnnamedRecords()
{
    bool changed = false;
    for (const tagFILE_RECORD& r : m_vecRecords)
        if (IsCardFid(r.fid) && r.FileName().empty() && m_cache->Delete(r.fid) == CKR_OK) changed = true;
    if (changed) CheckUpdate();
}

void CFileSystemZarq::RemoveUnnamedCardFiles(std::vector<uint16_t>& onCard)
{
    onCard.clear();
    if (!m_token) return;
    m_token->GetFileList(onCard);  // a failed list leaves only the table to go by
    for (auto it = onCard.begin(); it != onCard.end();) {
        if (!IsNewFileFid(*it) || FindRecordByFID(*it) >= 0) {
            ++it;
            continue;
        }
        it = DropCardFile(*it) == CKR_OK ? onCard.erase(it) : it + 1;
    }
}

CK_RV CFileSystemZarq::DropCardFile(uint16_t fid)
{
    CK_RV rv = m_cache->Delete(fid);
    if (rv == QXR_NOT_FOUND) rv = m_token ? m_token->DeleteFile(fid) : CKR_GENERAL_ERROR;
    return rv;
}

uint16_t CFileSystemZarq::AllocFreeFID()
{
    std::vector<uint16_t> onCard;
    if (m_token) m_token->GetFileList(onCard);  // a failed list leaves only the table to go by
    return FirstFreeFid(onCard);
}

uint16_t CFileSystemZarq::FirstFreeFid(const std::vector<uint16_t>& onCard) const
{
    for (uint32_t fid = kFirstFid; fid <= kLastFid; fid += kFidStep) {
        const uint16_t candidate = static_cast<uint16_t>(fid);
        if (FindRecordByFID(candidate) >= 0) continue;
        if (std::find(onCard.begin(), onCard.end(), candidate) != onCard.end()) continue;
        return candidate;
    }
    return 0;
}

bool CFileSystemZarq::Outdated(const std::string& dir, uint32_t cookie)
{
    return DirNameOk(dir) && CheckUpdate() == CKR_OK;
}

bool CFileSystemZarq::Outdated(const std::string& dir, const std::string& file, uint32_t cookie)
{
    if (!NamesOk(dir, file) || CheckUpdate() != CKR_OK) return false;
    int index = -1;
    if (Locate(dir, file, index) != CKR_OK) return true;
    return m_cache->Outdated(m_vecRecords[index].fid, cookie);
}

CK_RV CFileSystemZarq::CreateDirectory(const std::string& dir, tagTEMPACL acl, uint32_t& cookie)
{
    cookie = 0;
    if (dir.empty() || !DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) >= 0) return QXR_DIR_EXISTS;
    // No file anywhere may bear a directory's name.
    for (const tagFILE_RECORD& r : m_vecRecords)
        if (r.IsFile() && r.FileIs(dir)) return QXR_DIR_EXISTS;
    const int index = FindRecordByFID(INVALID_FID);
    if (index < 0) return CKR_DEVICE_MEMORY;
    tagFILE_RECORD record;
    record.fid = DIRECTORY_FID;
    record.SetDirName(dir);
    record.acl = acl.word;
    return WriteOne(index, record);
}

CK_RV CFileSystemZarq::DeleteDirectory(const std::string& dir)
{
    if (dir.empty() || !DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    const int index = FindRecordByNAME(dir, nullptr);
    if (index < 0) return QXR_DIR_NOT_FOUND;
    for (const tagFILE_RECORD& r : m_vecRecords)
        if (r.IsFile() && r.DirIs(dir)) return QXR_DIR_NOT_EMPTY;
    return WriteOne(index, tagFILE_RECORD());
}

CK_RV CFileSystemZarq::EnumFiles(const std::string& dir, std::vector<std::string>& dirs,
                                 std::vector<std::string>& files, uint32_t& cookie)
{
    cookie = 0;
    if (!DirNameOk(dir)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(dir, nullptr) < 0) return QXR_DIR_NOT_FOUND;
    for (const tagFILE_RECORD& r : m_vecRecords) {
        if (r.IsFile() && r.DirIs(dir)) files.push_back(r.FileName());
        if (dir.empty() && r.IsDirectory()) dirs.push_back(r.DirName());
    }
    return CKR_OK;
}

CK_RV CFileSystemZarq::CreateFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t capacity,
                                  tagTEMPACL acl, uint32_t& cookie)
{
    cookie = 0;
    if (!NamesOk(dir, file) || size > capacity || capacity > 0xFFFF) return CKR_ARGUMENTS_BAD;
    // Held from the table read to the record write: no other process's
    // creation is then half done while a FID is chosen.
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(m_token, rv);
    if (m_token && rv != CKR_OK) return rv;
    rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    if (FindRecordByNAME(file, nullptr) >= 0 && file.size() <= kDirNameLen) return QXR_FILE_EXISTS;
    if (FindRecordByNAME(dir, nullptr) < 0) return QXR_DIR_NOT_FOUND;
    if (FindRecordByNAME(dir, file.c_str()) >= 0) return QXR_FILE_EXISTS;

    RemoveUnnamedRecords();
    const int index = FindRecordByFID(INVALID_FID);
    if (index < 0) return CKR_DEVICE_MEMORY;

    tagFILE_RECORD record;
    record.SetDirName(dir);
    record.SetFileName(file);
    record.acl = acl.word;
    if (capacity == 0) {
        record.fid = EMPTY_FILE_FID;
        return WriteOne(index, record);
    }
    std::vector<uint16_t> onCard;
    RemoveUnnamedCardFiles(onCard);
    const uint16_t fid = FirstFreeFid(onCard);
    if (fid == 0) return CKR_GENERAL_ERROR;
    uint32_t created = 0;
    rv = m_cache->Create(fid, capacity, acl, created);
    if (rv != CKR_OK) return rv;
    // The cache placed its record at the same first free index.
    record.fid = fid;
    record.size = static_cast<uint16_t>(size);
    record.capacity = static_cast<uint16_t>(capacity);
    rv = WriteOne(index, record);
    // No card file without a table record; but while the card's table cannot
    // be read, the record may be there, and the file stays for the clean-up.
    if (rv != CKR_OK && CheckUpdate() == CKR_OK && m_vecRecords[index].fid != fid) DropCardFile(fid);
    return rv;
}

CK_RV CFileSystemZarq::DeleteFile(const std::string& dir, const std::string& file)
{
    if (!NamesOk(dir, file)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    int index = -1;
    rv = Locate(dir, file, index);
    if (rv != CKR_OK) return rv;
    const tagFILE_RECORD& record = m_vecRecords[index];
    if (record.capacity == 0 || !IsCardFid(record.fid)) return WriteOne(index, tagFILE_RECORD());
    // A card file already gone (a deletion whose table write was cut short)
    // leaves only the record to clear.
    rv = m_cache->Delete(record.fid);
    if (rv != CKR_OK && rv != QXR_FILE_NOT_FOUND && !GoneFromCard(record.fid)) return rv;
    // With its card file gone the file is gone for every reader: a record
    // that still names it is a deletion cut short, which the next creation
    // or store clears. Its write is sent once more (a lost answer remade the
    // connection), but the answer is the card file's.
    if (WriteOne(index, tagFILE_RECORD()) != CKR_OK) WriteOne(index, tagFILE_RECORD());
    return CKR_OK;
}

CK_RV CFileSystemZarq::WriteFile(const std::string& dir, const std::string& file, uint32_t offset, const uint8_t* data,
                                 uint32_t length, uint32_t& cookie)
{
    cookie = 0;
    if (!NamesOk(dir, file)) return CKR_ARGUMENTS_BAD;
    // Held throughout: a write into bytes the file holds moves it, as a resize does.
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(m_token, rv);
    if (m_token && rv != CKR_OK) return rv;
    rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    int index = -1;
    rv = Locate(dir, file, index);
    if (rv != CKR_OK) return rv;
    const tagFILE_RECORD& record = m_vecRecords[index];
    if (!IsCardFid(record.fid)) return length == 0 ? CKR_OK : CKR_DEVICE_MEMORY;
    if (length == 0 || offset >= record.size || IsSystemFile(record.fid))
        return m_cache->Write(record.fid, offset, data, length, cookie);
    if (!data) return CKR_ARGUMENTS_BAD;
    if (static_cast<uint64_t>(offset) + length > record.capacity) return CKR_DEVICE_MEMORY;
    return ReplaceContents(index, offset, data, length, cookie);
}

CK_RV CFileSystemZarq::ReadFile(const std::string& dir, const std::string& file, uint32_t offset,
                                std::vector<uint8_t>& bytes, uint32_t& cookie)
{
    cookie = 0;
    if (!NamesOk(dir, file)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    int index = -1;
    rv = Locate(dir, file, index);
    if (rv != CKR_OK) return rv;
    const tagFILE_RECORD& record = m_vecRecords[index];
    if (record.size == 0 || record.capacity == 0 || !IsCardFid(record.fid)) {
        bytes.clear();
        return CKR_OK;
    }
    return m_cache->Read(record.fid, offset, bytes, cookie);
}

// A card file never shrinks: a smaller size keeps the capacity. Bytes a file
// holds stay on the card until its record names the new ones, so new
// contents go to a new card file of the same capacity (or a larger one),
// written in full before the record switches to it; only a file that holds
// nothing yet, and a system file, which keeps its FID, are written in place
// before their size is recorded.
CK_RV CFileSystemZarq::ResizeFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t& cookie,
                                  const uint8_t* data)
{
    cookie = 0;
    if (!NamesOk(dir, file) || size > 0xFFFF) return CKR_ARGUMENTS_BAD;
    // Held throughout, as by a creation: a move to a new card file takes a
    // FID and clears what moves cut short left.
    CK_RV rv = CKR_OK;
    LockTokenHolder tokenLock(m_token, rv);
    if (m_token && rv != CKR_OK) return rv;
    rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    int index = -1;
    rv = Locate(dir, file, index);
    if (rv != CKR_OK) return rv;

    tagFILE_RECORD record = m_vecRecords[index];
    uint32_t newCapacity = record.capacity;
    if (IsSystemFile(record.fid)) {
        const uint32_t fixed = GetFileDefaultSize(record.fid);
        if (size > fixed) return CKR_DEVICE_MEMORY;
        newCapacity = fixed;
    } else if (record.capacity < size) {
        newCapacity = size;
    }
    if (newCapacity != record.capacity) return MoveToNewCardFile(index, newCapacity, size, data, size, cookie);
    // Bytes the file holds already need no move: a shorter size (a trailing
    // record dropped) is then the record's one write.
    if (data && size > 0 && record.size > 0 && !IsSystemFile(record.fid) &&
        !(size <= record.size && HoldsAlready(record, data, size)))
        return MoveToNewCardFile(index, newCapacity, size, data, size, cookie);

    if (data && size > 0) {
        rv = m_cache->Write(record.fid, 0, data, size, cookie);
        if (rv != CKR_OK) return rv;
    }
    if (record.size != size) {
        record.size = static_cast<uint16_t>(size);
        rv = WriteOne(index, record);
    }
    return rv;
}

// Leftovers of earlier moves and creations go first. A system file keeps
// its FID: it moves to a new card file and back.
CK_RV CFileSystemZarq::MoveToNewCardFile(int index, uint32_t capacity, uint32_t size, const uint8_t* data,
                                         uint32_t length, uint32_t& cookie)
{
    if (!m_token) return CKR_GENERAL_ERROR;
    const uint16_t fixedFid = m_vecRecords[index].fid;
    RemoveUnnamedRecords();
    std::vector<uint16_t> onCard;
    RemoveUnnamedCardFiles(onCard);
    const uint16_t fid = FirstFreeFid(onCard);
    if (fid == 0) return CKR_GENERAL_ERROR;
    CK_RV rv = MoveToCardFile(index, fid, capacity, size, data, length);
    if (rv == CKR_OK && IsSystemFile(fixedFid)) rv = MoveToCardFile(index, fixedFid, capacity, size, data, length);
    if (rv != CKR_OK) return rv;
    // The version of the new file; its copy is fetched now, once, for all.
    std::vector<uint8_t> bytes;
    if (data && length > 0 && m_cache->Read(m_vecRecords[index].fid, 0, bytes, cookie) != CKR_OK) cookie = 0;
    return CKR_OK;
}

// The new card file is made and written in full, then the file's record
// names it in one record write, then the old card file is deleted. Cut at any
// step, the file is whole under the FID its record names, and the other card
// file is one no record names, which the next creation or move deletes.
CK_RV CFileSystemZarq::MoveToCardFile(int index, uint16_t fid, uint32_t capacity, uint32_t size, const uint8_t* data,
                                      uint32_t length)
{
    const tagFILE_RECORD old = m_vecRecords[index];
    uint8_t a1 = 0, a2 = 0, unused = 0, a3 = 0;
    GetInternalACL_Zarq(tagTEMPACL(old.acl), &a1, &a2, &unused, &a3);
    CK_RV rv = m_token->CreateFile(fid, capacity, a1, a2, a3);
    if (rv == CKR_OK && data && length > 0) rv = m_token->WriteBinary(fid, 0, data, length);
    if (rv != CKR_OK) {
        m_token->DeleteFile(fid);  // no record names it; else the clean-up deletes it
        return rv;
    }
    tagFILE_RECORD moved = old;
    moved.fid = fid;
    moved.size = static_cast<uint16_t>(size);
    moved.capacity = static_cast<uint16_t>(capacity);
    rv = WriteOne(index, moved);
    if (rv != CKR_OK) return rv;  // the record may name either card file: both stay
    if (IsCardFid(old.fid) && FindRecordByFID(old.fid) < 0) DropCardFile(old.fid);  // else the clean-up
    return CKR_OK;
}

// A deletion whose answer was lost may have happened: the card decides.
bool CFileSystemZarq::GoneFromCard(uint16_t fid) { return m_token && m_token->SelectFile(fid) == QXR_FILE_NOT_FOUND; }

bool CFileSystemZarq::HoldsAlready(const tagFILE_RECORD& record, const uint8_t* data, uint32_t length)
{
    std::vector<uint8_t> bytes;
    uint32_t version = 0;
    return m_cache->Read(record.fid, 0, bytes, version) == CKR_OK && bytes.size() >= length &&
           std::equal(data, data + length, bytes.begin());
}

// A write into bytes the file holds: the whole file, patched, goes to a new
// card file, as a resize's new contents do.
CK_RV CFileSystemZarq::ReplaceContents(int index, uint32_t offset, const uint8_t* data, uint32_t length,
                                       uint32_t& cookie)
{
    const tagFILE_RECORD record = m_vecRecords[index];
    std::vector<uint8_t> bytes;
    uint32_t version = 0;
    CK_RV rv = m_cache->Read(record.fid, 0, bytes, version);
    if (rv != CKR_OK) return rv;
    const uint32_t end = std::max<uint32_t>(record.size, offset + length);
    if (bytes.size() < record.size) return CKR_DEVICE_ERROR;
    bytes.resize(end);
    if (std::equal(data, data + length, bytes.begin() + offset)) return CKR_OK;  // the card holds them already
    std::copy(data, data + length, bytes.begin() + offset);
    return MoveToNewCardFile(index, record.capacity, record.size, bytes.data(), end, cookie);
}

CK_RV CFileSystemZarq::GetFileSize(const std::string& dir, const std::string& file, uint32_t& size)
{
    if (!NamesOk(dir, file)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    int index = -1;
    rv = Locate(dir, file, index);
    if (rv != CKR_OK) return rv;
    size = m_vecRecords[index].size;
    return CKR_OK;
}

CK_RV CFileSystemZarq::GetFileACL(const std::string& dir, const std::string& file, tagTEMPACL& acl)
{
    if (!DirNameOk(dir) || file.size() > kFileNameLen) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckUpdate();
    if (rv != CKR_OK) return rv;
    const int dirIndex = FindRecordByNAME(dir, nullptr);
    if (dirIndex < 0) return QXR_DIR_NOT_FOUND;
    if (file.empty()) {
        acl = tagTEMPACL(m_vecRecords[dirIndex].acl);  // the root answers with record 0's word
        return CKR_OK;
    }
    const int index = FindRecordByNAME(dir, file.c_str());
    if (index < 0) return QXR_FILE_NOT_FOUND;
    acl = tagTEMPACL(m_vecRecords[index].acl);
    return CKR_OK;
}

}  // namespace qx
