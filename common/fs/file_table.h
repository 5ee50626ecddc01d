// The token's file table (card file 0x6F01): 30-byte little-endian records
// naming directories and files, and the name rules of the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

constexpr uint16_t INVALID_FID = 0x0000;     // free record
constexpr uint16_t DIRECTORY_FID = 0xFFFF;   // directory record
constexpr uint16_t EMPTY_FILE_FID = 0xFFFE;  // file of capacity 0, no card file

constexpr uint16_t kFileTableFid = 0x6F01;
constexpr uint32_t kFileTableRecords = 50;
constexpr uint32_t kFileRecordSize = 30;
constexpr size_t kDirNameLen = 10;
constexpr size_t kFileNameLen = 12;

// Field offsets of a table record.
namespace file_record {
constexpr size_t kFid = 0;
constexpr size_t kDname = 2;
constexpr size_t kFname = 12;
constexpr size_t kAcl = 24;
constexpr size_t kSize = 26;
constexpr size_t kCapacity = 28;
}  // namespace file_record

struct tagFILE_RECORD {
    uint16_t fid = 0;
    char dname[kDirNameLen] = {};  // zero padded, no terminator when full
    char fname[kFileNameLen] = {};
    uint16_t acl = 0;
    uint16_t size = 0;      // logical size
    uint16_t capacity = 0;  // size of the card file

    bool IsFree() const { return fid == INVALID_FID; }
    bool IsDirectory() const { return fid == DIRECTORY_FID; }
    // Any record that names a file (empty files included).
    bool IsFile() const { return fid != INVALID_FID && fid != DIRECTORY_FID; }

    std::string DirName() const;
    std::string FileName() const;
    void SetDirName(const std::string& name);
    void SetFileName(const std::string& name);
    // Compared within the field: up to the first zero byte or the field's end.
    bool DirIs(const std::string& name) const;
    bool FileIs(const std::string& name) const;

    void Encode(uint8_t out[kFileRecordSize]) const;
    static tagFILE_RECORD Decode(const uint8_t in[kFileRecordSize]);
    bool operator==(const tagFILE_RECORD& other) const;
};

// Fixed-width name fields.
std::string NameFromField(const char* field, size_t width);
void NameToField(char* field, size_t width, const std::string& name);
bool FieldNameIs(const char* field, size_t width, const std::string& name);

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void StoreLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace qx
