// The object file fields both halves of the object store use: the record
// header, little-endian numbers, and what the store reads from every object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/obj_store/store_zarq.h"
#include "common/objects/iobj.h"

namespace qx {
namespace object_file {

// Type and length, each u32 LE, before every value.
constexpr size_t kRecordHeader = 8;

inline void PutLe32(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

inline bool IsKeyClass(uint32_t objectClass)
{
    return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

inline uint32_t ClassOf(const IObj& object)
{
    unsigned int objectClass = CStoreZarq::kNoClass;
    if (object.GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CStoreZarq::kNoClass;
    return objectClass;
}

inline uint32_t KeyFidOf(const IObj& object)
{
    unsigned int fid = 0;
    if (object.GetAttr<CKA_VENDOR_KEY_FID>(fid) != CKR_OK) return 0;
    return fid;
}

}  // namespace object_file
}  // namespace qx
