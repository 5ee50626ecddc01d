// Encoding of the file table's records and the fixed-width name fields.
#include "common/fs/file_table.h"

#include <cstring>

namespace qx {

// Scans the field up to the first zero byte or up to `width`, whichever comes first. A full field
// has no terminator, so a 10-byte dname holding "ABCDEFGHIJ" yields all 10 characters.
std::string NameFromField(const char* field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return std::string(field, n);
}

void NameToField(char* field, size_t width, const std::string& name)
{
    // Zero-fills the whole field before copying, so a shorter name leaves no bytes of an earlier,
    // longer name behind.
    std::memset(field, 0, width);
    // A name longer than the field is cut to `width` bytes: a 14-character file name keeps its
    // first 12.
    std::memcpy(field, name.data(), name.size() < width ? name.size() : width);
}

bool FieldNameIs(const char* field, size_t width, const std::string& name)
{
    // The length check keeps an over-long name from matching its own truncated copy. A
    // 13-character name never equals a 12-byte fname, even though NameToField would store its
    // first 12 bytes there.
    return name.size() <= width && NameFromField(field, width) == name;
}

std::string tagFILE_RECORD::DirName() const { return NameFromField(dname, kDirNameLen); }

std::string tagFILE_RECORD::FileName() const { return NameFromField(fname, kFileNameLen); }

void tagFILE_RECORD::SetDirName(const std::string& name) { NameToField(dname, kDirNameLen, name); }

void tagFILE_RECORD::SetFileName(const std::string& name) { NameToField(fname, kFileNameLen, name); }

bool tagFILE_RECORD::DirIs(const std::string& name) const { return FieldNameIs(dname, kDirNameLen, name); }

bool tagFILE_RECORD::FileIs(const std::string& name) const { return FieldNameIs(fname, kFileNameLen, name); }

void tagFILE_RECORD::Encode(uint8_t out[kFileRecordSize]) const
{
    using namespace file_record;
    // Each field goes at its offset from file_record. Two-byte values are stored little-endian,
    // and names are copied raw with their padding; Decode below reverses this exactly.
    StoreLe16(out + kFid, fid);
    std::memcpy(out + kDname, dname, kDirNameLen);
    std::memcpy(out + kFname, fname, kFileNameLen);
    StoreLe16(out + kAcl, acl);
    StoreLe16(out + kSize, size);
    StoreLe16(out + kCapacity, capacity);
}

tagFILE_RECORD tagFILE_RECORD::Decode(const uint8_t in[kFileRecordSize])
{
    using namespace file_record;
    tagFILE_RECORD r;
    r.fid = LoadLe16(in + kFid);
    std::memcpy(r.dname, in + kDname, kDirNameLen);
    std::memcpy(r.fname, in + kFname, kFileNameLen);
    r.acl = LoadLe16(in + kAcl);
    r.size = LoadLe16(in + kSize);
    r.capacity = LoadLe16(in + kCapacity);
    return r;
}

bool tagFILE_RECORD::operator==(const tagFILE_RECORD& o) const
{
    // The whole name fields are compared, bytes after a zero included. Two records showing the
    // same name can still differ if their padding bytes differ.
    return fid == o.fid && acl == o.acl && size == o.size && capacity == o.capacity &&
           std::memcmp(dname, o.dname, kDirNameLen) == 0 && std::memcmp(fname, o.fname, kFileNameLen) == 0;
}

}  // namespace qx
