// File-table records as the card holds them: every 30 bytes decode to a record
// that encodes back to the same bytes, and its names stay inside their fields.
#include <cstdlib>
#include <cstring>

#include "common/fs/file_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t at = 0; at + qx::kFileRecordSize <= size; at += qx::kFileRecordSize) {
        const qx::tagFILE_RECORD r = qx::tagFILE_RECORD::Decode(data + at);
        uint8_t again[qx::kFileRecordSize];
        r.Encode(again);
        if (std::memcmp(again, data + at, qx::kFileRecordSize) != 0) std::abort();
        const std::string dir = r.DirName(), file = r.FileName();
        if (dir.size() > qx::kDirNameLen || file.size() > qx::kFileNameLen) std::abort();
        if (!r.DirIs(dir) || !r.FileIs(file)) std::abort();
    }
    return 0;
}
