// Token object files: a file the reader accepts becomes an object whose own
// file is read back to an object again.
#include <cstdlib>
#include <vector>

#include "common/obj_store/store_zarq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const qx::IObjPtr object = qx::CStoreZarq::CreateObject(data, size);
    if (!object) return 0;
    std::vector<uint8_t> bytes;
    if (qx::CStoreZarq::Serialize(*object, bytes) != CKR_OK) return 0;
    if (!qx::CStoreZarq::CreateObject(bytes.data(), bytes.size())) std::abort();
    return 0;
}
