// The offset heap adopted from an area another process wrote: byte 0 gives the
// number of operations, then one byte each (allocate, free, look up); the
// rest is the area. A heap that validated stays valid through the operations;
// one that did not must refuse or survive them.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs/heap_manager.h"
#include "tests/fuzz/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    const std::vector<uint8_t> ops = in.Take(in.Byte() % 32);
    std::vector<uint8_t> area = in.Take(1 << 16);
    if (area.empty()) return 0;
    qx::CHeapManager heap(area.data(), static_cast<int32_t>(area.size()), nullptr, false);
    std::string why;
    std::vector<qx::CHeapManager::Block> blocks;
    const bool valid = heap.Validate(&blocks, &why);
    if (valid) heap.Adopt();
    std::vector<uint8_t*> held;
    char status[128];
    for (uint8_t op : ops) {
        switch (op & 3) {
            case 0:
                if (uint8_t* p = heap.Alloc((op >> 2) * 9)) {
                    if (!heap.IsPtr(p)) std::abort();
                    held.push_back(p);
                }
                break;
            case 1:
                if (!held.empty()) {
                    heap.Free(held.back());
                    held.pop_back();
                }
                break;
            case 2:
                // Any offset, as a record in the segment may name one.
                heap.Free(heap.ToPtr(static_cast<uint32_t>(op) * 29));
                break;
            default:
                heap.AllocatedLength(static_cast<uint32_t>(op) * 31);
                heap.GetStatus(status, sizeof(status));
                heap.FreeBytes();
                heap.UsedBytes();
                break;
        }
    }
    if (valid && !heap.IsCorrupt() && !heap.Validate(nullptr, &why)) std::abort();
    return 0;
}
