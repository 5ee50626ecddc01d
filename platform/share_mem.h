// Named System V shared-memory segment, cleared when a process attaches it
// and finds nobody else attached (a new generation of processes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc_result.h"

namespace qx {

class CShareMem {
public:
    CShareMem();
    ~CShareMem();  // Close()
    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

    // 0, 1 exists or already attached, 3 no key or size 0, 5.
    uint32_t Create(const std::string& name, uint32_t size);
    // 0, 1 already attached, 3 no key, 5 missing / smaller than size / failure.
    // Cleared when alone, up to `keptFrom`: a table the segment's owner keeps
    // across generations lies from there on.
    uint32_t Open(const std::string& name, uint32_t size, size_t keptFrom = SIZE_MAX);
    uint8_t* GetData() const { return data_; }
    uint32_t Close();    // detach; the segment stays
    uint32_t Destroy();  // detach and remove

    int GetId() const { return shmId_; }

private:
    int shmId_;
    uint8_t* data_;
};

}  // namespace qx
