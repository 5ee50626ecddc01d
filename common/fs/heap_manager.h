// Offset heap inside one fixed memory area that several processes map at
// different addresses: all bookkeeping in the area is 32-bit offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

class CProcessMutex;

// A pointer with a size.
template <typename T>
class CPtr {
public:
    CPtr(T* ptr, uint32_t size) : ptr_(ptr), size_(size) {}
    virtual ~CPtr() = default;
    T* GetPtr() const { return ptr_; }
    uint32_t GetSize() const { return size_; }

protected:
    T* ptr_;
    uint32_t size_;
};

// A view of an area given by base and size.
class CMemory : public CPtr<uint8_t> {
public:
    CMemory(uint8_t* base, uint32_t size) : CPtr<uint8_t>(base, size) {}
    ~CMemory() override = default;

    // Called for every piece of the area that becomes a header or a payload.
    virtual bool Commit(uint8_t* ptr, uint32_t length) { return true; }

    uint8_t* ToPtr(uint32_t offset) const { return offset < size_ ? ptr_ + offset : nullptr; }
    uint32_t ToOffset(const uint8_t* ptr) const { return IsPtr(ptr) ? static_cast<uint32_t>(ptr - ptr_) : 0xFFFFFFFFu; }
    bool IsPtr(const uint8_t* ptr) const { return ptr >= ptr_ && ptr < ptr_ + size_; }
};

// Locks a process mutex for its lifetime; does nothing without one.
class CLocker {
public:
    explicit CLocker(CProcessMutex* mutex);
    ~CLocker();
    CLocker(const CLocker&) = delete;
    CLocker& operator=(const CLocker&) = delete;

private:
    CProcessMutex* mutex_;
    bool locked_;
};

// Best-fit allocator over the area. Free blocks sit in two top-down splay
// trees threaded through their headers: by length (equal lengths in a list
// behind the tree member) and by position (for merging with neighbours).
// Every offset read from the area is checked; a check that fails marks the
// heap corrupt, and a corrupt heap hands out nothing until it is formatted.
class CHeapManager : public CMemory {
public:
    static constexpr uint32_t kHeaderSize = 32;  // area header and block header alike

    // init true formats the area as an empty heap, false adopts its contents.
    CHeapManager(uint8_t* area, int32_t size, CProcessMutex* mutex, bool init);
    ~CHeapManager() override = default;

    // A payload of at least n + 1 bytes, or null.
    uint8_t* Alloc(int32_t n);
    // Null, foreign pointers and anything not an allocated payload are ignored
    // (the latter marks the heap corrupt).
    void Free(uint8_t* ptr);
    uint32_t GetMaximumSize() const { return size_ >= 64 ? size_ - 64 : 0; }
    // "T=<max>,F=<free>,L=<free blocks by length>,P=<address-tree nodes>"
    const char* GetStatus(char* text, uint32_t capacity);

    // Offsets below the first block are none.
    uint8_t* ToPtr(uint32_t offset) const { return offset < kHeaderSize ? nullptr : CMemory::ToPtr(offset); }
    using CMemory::ToOffset;

    // Reformat: the area's bookkeeping is rebuilt as one free block.
    void Format();

    uint32_t FreeBytes() const;
    uint32_t UsedBytes() const;
    // Payload length of the allocated block whose payload starts at this
    // offset, or 0 when no allocated block starts there.
    uint32_t AllocatedLength(uint32_t payloadOffset) const;

    // Set when an operation met bookkeeping it could not trust.
    bool IsCorrupt() const { return corrupt_; }
    // Trusts the area again, after Validate passed (another process may
    // have rebuilt it since this view saw the damage).
    void Adopt() { corrupt_ = false; }

    struct Block {
        uint32_t offset;  // header offset
        uint32_t length;  // payload length
        bool free;
    };
    // Full consistency check of the area: blocks tile it exactly, the trees
    // are ordered and hold exactly the free blocks, allocated blocks carry no
    // links, and the counters add up. Fills `blocks` (in address order) when
    // given; `why` says what failed.
    bool Validate(std::vector<Block>* blocks = nullptr, std::string* why = nullptr) const;

private:
    // A node view: key, greater child, smaller child at v, v+4, v+8. The
    // length tree views a header at its start, the address tree at +12.
    static constexpr uint32_t kDummy = 0xFFFFFFFFu;
    struct Dummy {
        uint32_t greater = 0;
        uint32_t smaller = 0;
    };

    uint32_t Get(uint32_t offset) const;
    void Set(uint32_t offset, uint32_t value);
    bool ValidHeader(uint32_t h) const;
    bool ValidNode(uint32_t v, uint32_t bias) const;
    uint32_t StepLimit() const;

    uint32_t Key(uint32_t v) const { return Get(v); }
    uint32_t Greater(uint32_t v, const Dummy& d) const { return v == kDummy ? d.greater : Get(v + 4); }
    uint32_t Smaller(uint32_t v, const Dummy& d) const { return v == kDummy ? d.smaller : Get(v + 8); }
    void SetGreater(uint32_t v, uint32_t c, Dummy& d);
    void SetSmaller(uint32_t v, uint32_t c, Dummy& d);

    uint32_t Splay(uint32_t root, uint32_t key, uint32_t bias);
    uint32_t InsertAtRoot(uint32_t root, uint32_t node);
    uint32_t RemoveRoot(uint32_t root, uint32_t bias);
    uint32_t Largest(uint32_t v, uint32_t bias) const;
    uint32_t Smallest(uint32_t v, uint32_t bias) const;
    // Plain search without restructuring.
    bool InAddressTree(uint32_t h) const;

    void LengthInsert(uint32_t h);
    void LengthRemove(uint32_t h);
    void AddressInsert(uint32_t h);
    void AddressRemove(uint32_t h);

    void FormatLocked();

    CProcessMutex* mutex_;
    mutable bool corrupt_ = false;
};

}  // namespace qx
