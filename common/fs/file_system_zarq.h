// The token file system over the shared file cache: every operation starts
// from a fresh copy of the file table, so other processes' changes are seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/fs/file_table.h"
#include "common/fs/ifile_cache.h"
#include "common/fs/ifile_system.h"

namespace qx {

class ICardFiles;

// No lock of its own: a look-up followed by a write at the index found is
// atomic only because callers hold the token's cross-process lock.
// CreateFile, ResizeFile and a WriteFile into bytes a file holds take it
// themselves, as they clean up after creations and moves cut short.
class CFileSystemZarq : public IFileSystem {
public:
    // Card FIDs of new files: 0x2400, 0x2420, ... 0x33E0.
    static constexpr uint16_t kFirstFid = 0x2400;
    static constexpr uint16_t kLastFid = 0x33FF;
    static constexpr uint16_t kFidStep = 0x20;
    static constexpr uint32_t kNoDefaultSize = 0xFFFFFFFF;

    CFileSystemZarq(IFileCache* cache, ICardFiles* token, uint16_t tableFid, const std::string& name);
    ~CFileSystemZarq() override = default;

    bool Outdated(const std::string& dir, uint32_t cookie) override;
    bool Outdated(const std::string& dir, const std::string& file, uint32_t cookie) override;
    CK_RV CreateDirectory(const std::string& dir, tagTEMPACL acl, uint32_t& cookie) override;
    CK_RV DeleteDirectory(const std::string& dir) override;
    CK_RV EnumFiles(const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files,
                    uint32_t& cookie) override;
    CK_RV CreateFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t capacity, tagTEMPACL acl,
                     uint32_t& cookie) override;
    CK_RV DeleteFile(const std::string& dir, const std::string& file) override;
    CK_RV WriteFile(const std::string& dir, const std::string& file, uint32_t offset, const uint8_t* data,
                    uint32_t length, uint32_t& cookie) override;
    CK_RV ReadFile(const std::string& dir, const std::string& file, uint32_t offset, std::vector<uint8_t>& bytes,
                   uint32_t& cookie) override;
    CK_RV ResizeFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t& cookie,
                     const uint8_t* data) override;
    CK_RV GetFileSize(const std::string& dir, const std::string& file, uint32_t& size) override;
    CK_RV GetFileACL(const std::string& dir, const std::string& file, tagTEMPACL& acl) override;
    CK_RV Initialize(bool full) override;

    // A FID on neither the table nor the card's list, or 0.
    virtual uint16_t AllocFreeFID();
    // Refreshes the table copy from the cache.
    virtual CK_RV CheckUpdate();
    virtual CK_RV WriteRecord(uint16_t tableFid, uint32_t first, uint32_t count, const tagFILE_RECORD* records);
    virtual CK_RV ReadRecord(uint16_t tableFid, uint32_t first, uint32_t count, tagFILE_RECORD* records);
    virtual CK_RV BuildDirectories() { return CKR_OK; }

    // First record with the FID (0: the first free record), or -1.
    int FindRecordByFID(uint16_t fid) const;
    // fname null: the directory itself (the root is record 0).
    int FindRecordByNAME(const std::string& dname, const char* fname) const;
    // One of the FIDs new files are given.
    static bool IsNewFileFid(uint16_t fid);

    static bool IsSystemFile(uint16_t fid);
    static uint32_t GetFileDefaultSize(uint16_t fid);

    const std::vector<tagFILE_RECORD>& Records() const { return m_vecRecords; }

private:
    CK_RV Locate(const std::string& dir, const std::string& file, int& index) const;
    CK_RV WriteOne(int index, const tagFILE_RECORD& record);
    // What creations cut short left, deleted; only with the token lock held
    // and the table just read. Cache records without names:
    void RemoveUnnamedRecords();
    // Card files of new-file FIDs no record names; onCard: the card's list
    // of files without those deleted.
    void RemoveUnnamedCardFiles(std::vector<uint16_t>& onCard);
    // A card file no record names, with the cache's record of it if any.
    CK_RV DropCardFile(uint16_t fid);
    // The record at `index` ends naming a new card file of `capacity` bytes
    // whose first `length` bytes are `data`, with logical size `size`.
    CK_RV MoveToNewCardFile(int index, uint32_t capacity, uint32_t size, const uint8_t* data, uint32_t length,
                            uint32_t& cookie);
    CK_RV MoveToCardFile(int index, uint16_t fid, uint32_t capacity, uint32_t size, const uint8_t* data,
                         uint32_t length);
    CK_RV ReplaceContents(int index, uint32_t offset, const uint8_t* data, uint32_t length, uint32_t& cookie);
    bool GoneFromCard(uint16_t fid);
    // The cache's copy of the file starts with `data`.
    bool HoldsAlready(const tagFILE_RECORD& record, const uint8_t* data, uint32_t length);
    uint16_t FirstFreeFid(const std::vector<uint16_t>& onCard) const;

    uint16_t m_tableFid;
    std::vector<tagFILE_RECORD> m_vecRecords;
    std::string m_name;
    IFileCache* m_cache;
    ICardFiles* m_token;
};

}  // namespace qx
