// Offset heap: best fit through a splay tree by length, merging of freed
// blocks with free neighbours through a splay tree by position.
#include "common/fs/heap_manager.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "platform/process_mutex.h"

namespace qx {

namespace {

// Area header.
constexpr uint32_t kLenRoot = 0;
// The address tree's root pointer holds a node view (header offset plus kAddrBias), not a header
// offset.
constexpr uint32_t kAddrRoot = 4;
// The free and used byte counts together always add up to GetMaximumSize; Validate checks this.
constexpr uint32_t kFreeBytes = 8;
constexpr uint32_t kUsedBytes = 12;

// Block header (TREE_NODE).
constexpr uint32_t kLen = 0;
constexpr uint32_t kLenGreater = 4;
constexpr uint32_t kLenSmaller = 8;
// This field holds the block's own offset. It serves as a sanity check and also as the address
// tree's key.
constexpr uint32_t kSelf = 12;
constexpr uint32_t kAddrGreater = 16;
constexpr uint32_t kAddrSmaller = 20;
// Free blocks of equal length form a doubly linked list. Only the list's head sits in the length
// tree.
constexpr uint32_t kNextSame = 24;
constexpr uint32_t kPrevSame = 28;

// Where the address tree's node view starts inside a header.
constexpr uint32_t kAddrBias = kSelf;
// One set of tree routines serves both trees through these views. In the length view a node is h
// itself, so the key is kLen and the children sit at +4 and +8. In the address view a node is
// h+12, so the key is kSelf, which is h, and the children at +4 and +8 land on kAddrGreater and
// kAddrSmaller.
constexpr uint32_t kLenBias = 0;

// An allocated block has every one of these fields zero. Alloc clears them, and Free,
// AllocatedLength and Validate check them.
constexpr uint32_t kLinkFields[] = {kLenGreater, kLenSmaller, kAddrGreater, kAddrSmaller, kNextSame, kPrevSame};

}  // namespace

CLocker::CLocker(CProcessMutex* mutex) : mutex_(mutex), locked_(false)
{
    // The lock is recorded only when Lock returns 0, so the destructor never unlocks a mutex it
    // did not take. A null mutex means no locking at all.
    if (mutex_) locked_ = mutex_->Lock() == 0;
}

CLocker::~CLocker()
{
    if (locked_) mutex_->Unlock();
}

CHeapManager::CHeapManager(uint8_t* area, int32_t size, CProcessMutex* mutex, bool init)
    : CMemory(area, size > 0 ? static_cast<uint32_t>(size) : 0), mutex_(mutex)
{
    // If the area cannot hold the area header, one block header and 8 payload bytes, the heap is
    // marked corrupt and every later Alloc and Free refuses.
    if (!area || size_ < 2 * kHeaderSize + 8) {
        corrupt_ = true;
        return;
    }
    if (init) {
        CLocker lock(mutex_);
        FormatLocked();
    }
}

uint32_t CHeapManager::Get(uint32_t offset) const
{
    // Writing the check as size_ - offset < 4 avoids the overflow that offset + 4 could cause. An
    // out-of-range read sets corrupt_ and returns 0, which the trees read as "no node", so walks
    // stop and callers test the flag afterwards.
    if (offset > size_ || size_ - offset < 4) {
        corrupt_ = true;
        return 0;
    }
    uint32_t value;
    std::memcpy(&value, ptr_ + offset, 4);
    return value;
}

void CHeapManager::Set(uint32_t offset, uint32_t value)
{
    if (offset > size_ || size_ - offset < 4) {
        corrupt_ = true;
        return;
    }
    std::memcpy(ptr_ + offset, &value, 4);
}

bool CHeapManager::ValidHeader(uint32_t h) const
{
    // A header must lie past the area header, leave room for a full header before the end, and be
    // 8-aligned, because every block length is a multiple of 8.
    return h >= kHeaderSize && h <= size_ - kHeaderSize && (h & 7) == 0;
}

void CHeapManager::SetGreater(uint32_t v, uint32_t c, Dummy& d)
{
    // kDummy stands for the heads of the left and right trees that the top-down splay assembles.
    // Links written to it go into the local Dummy, not into the area.
    if (v == kDummy)
        d.greater = c;
    else
        Set(v + 4, c);
}

void CHeapManager::SetSmaller(uint32_t v, uint32_t c, Dummy& d)
{
    if (v == kDummy)
        d.smaller = c;
    else
        Set(v + 8, c);
}

// A node offset of the tree whose view starts `bias` bytes into a header.
bool CHeapManager::ValidNode(uint32_t v, uint32_t bias) const { return v >= bias && ValidHeader(v - bias); }

// No valid search path can be longer than the number of headers that fit in the area, plus slack.
// Taking more steps means the links form a cycle.
uint32_t CHeapManager::StepLimit() const { return size_ / kHeaderSize + 4; }

// Top-down splay: the node with the key, or the last node on its search path,
// becomes the root.
uint32_t CHeapManager::Splay(uint32_t root, uint32_t key, uint32_t bias)
{
    if (root == 0) return 0;
    if (!ValidNode(root, bias)) {
        corrupt_ = true;
        return 0;
    }
    Dummy d;
    uint32_t l = kDummy, r = kDummy, t = root;
    // `l` is the greatest node collected so far below the key, linked through its greater link,
    // and `r` the least above it, linked through its smaller link. A nonzero result is always a
    // node that passed ValidNode.
    for (uint32_t steps = 0;; ++steps) {
        if (steps > StepLimit() || corrupt_) {
            corrupt_ = true;
            return 0;
        }
        const uint32_t k = Key(t);
        if (key < k) {
            uint32_t s = Smaller(t, d);
            if (s == 0) break;
            if (!ValidNode(s, bias)) {
                corrupt_ = true;
                return 0;
            }
            // Two steps in the same direction: rotate first (zig-zig), so that repeated searches
            // flatten long paths.
            if (key < Key(s)) {
                SetSmaller(t, Greater(s, d), d);
                SetGreater(s, t, d);
                t = s;
                if (Smaller(t, d) == 0) break;
            }
            SetSmaller(r, t, d);
            r = t;
            t = Smaller(t, d);
        } else if (key > k) {
            uint32_t g = Greater(t, d);
            if (g == 0) break;
            if (!ValidNode(g, bias)) {
                corrupt_ = true;
                return 0;
            }
            if (key > Key(g)) {
                SetGreater(t, Smaller(g, d), d);
                SetSmaller(g, t, d);
                t = g;
                if (Greater(t, d) == 0) break;
            }
            SetGreater(l, t, d);
            l = t;
            t = Greater(t, d);
        } else {
            break;
        }
        if (!ValidNode(t, bias)) {
            corrupt_ = true;
            return 0;
        }
    }
    // Reassembly: t's own subtrees move to the inner ends of the two collected trees. Then the
    // tree of smaller nodes (headed by d.greater) hangs on t's smaller side, and the tree of
    // greater nodes (headed by d.smaller) on its greater side.
    SetGreater(l, Smaller(t, d), d);
    SetSmaller(r, Greater(t, d), d);
    SetSmaller(t, d.greater, d);
    SetGreater(t, d.smaller, d);
    return t;
}

// Puts `node` above a root that was just splayed on the node's key.
uint32_t CHeapManager::InsertAtRoot(uint32_t root, uint32_t node)
{
    Dummy d;
    if (root == 0) {
        SetGreater(node, 0, d);
        SetSmaller(node, 0, d);
        return node;
    }
    const uint32_t key = Key(node), rootKey = Key(root);
    // The root is the key's nearest neighbour after the splay. If the new key is smaller, the root
    // with its greater subtree goes to the node's greater side, and the root's smaller subtree
    // passes to the node.
    if (key < rootKey) {
        SetSmaller(node, Smaller(root, d), d);
        SetGreater(node, root, d);
        SetSmaller(root, 0, d);
    } else if (key > rootKey) {
        SetGreater(node, Greater(root, d), d);
        SetSmaller(node, root, d);
        SetGreater(root, 0, d);
    } else {
        // Equal lengths never reach this point, because they join a same-length list, and
        // addresses are unique. An equal key therefore means the trees are damaged.
        corrupt_ = true;  // keys are unique in both trees
    }
    return node;
}

// Removes the root (splayed on its own key); returns the new root.
uint32_t CHeapManager::RemoveRoot(uint32_t root, uint32_t bias)
{
    Dummy d;
    const uint32_t key = Key(root);
    const uint32_t smaller = Smaller(root, d), greater = Greater(root, d);
    uint32_t newRoot;
    if (smaller == 0) {
        newRoot = greater;
    } else {
        // Splaying the smaller subtree on the removed key, which exceeds all of its keys, lifts
        // that subtree's largest node. That node has no greater child, so the old greater subtree
        // can hang there.
        newRoot = Splay(smaller, key, bias);
        if (newRoot != 0) SetGreater(newRoot, greater, d);
    }
    SetGreater(root, 0, d);
    SetSmaller(root, 0, d);
    return newRoot;
}

uint32_t CHeapManager::Largest(uint32_t v, uint32_t bias) const
{
    Dummy d;
    for (uint32_t steps = 0; v != 0; ++steps) {
        if (steps > StepLimit() || !ValidNode(v, bias)) {
            corrupt_ = true;
            return 0;
        }
        uint32_t g = Greater(v, d);
        if (g == 0) return v;
        v = g;
    }
    return 0;
}

uint32_t CHeapManager::Smallest(uint32_t v, uint32_t bias) const
{
    Dummy d;
    for (uint32_t steps = 0; v != 0; ++steps) {
        if (steps > StepLimit() || !ValidNode(v, bias)) {
            corrupt_ = true;
            return 0;
        }
        uint32_t s = Smaller(v, d);
        if (s == 0) return v;
        v = s;
    }
    return 0;
}

bool CHeapManager::InAddressTree(uint32_t h) const
{
    Dummy d;
    // This is a plain search without splaying, so the tree's shape stays unchanged and the method
    // can be const. It tells free from allocated blocks, because a free leaf can have all of its
    // links zero too.
    uint32_t v = Get(kAddrRoot);
    for (uint32_t steps = 0; v != 0; ++steps) {
        if (steps > StepLimit() || !ValidNode(v, kAddrBias)) {
            corrupt_ = true;
            return false;
        }
        const uint32_t key = Key(v);
        if (key == h) return true;
        v = h < key ? Smaller(v, d) : Greater(v, d);
    }
    return false;
}

void CHeapManager::LengthInsert(uint32_t h)
{
    const uint32_t len = Get(h + kLen);
    Set(h + kNextSame, 0);
    Set(h + kPrevSame, 0);
    uint32_t root = Splay(Get(kLenRoot), len, kLenBias);
    if (corrupt_) return;
    // A block of an existing length becomes the list entry right behind the tree member, and the
    // tree's shape is left alone. kLenRoot is still written back, because the splay rotated the
    // tree.
    if (root != 0 && Key(root) == len) {
        // Same length as the tree member: join its list right behind it.
        const uint32_t next = Get(root + kNextSame);
        Set(h + kLenGreater, 0);
        Set(h + kLenSmaller, 0);
        Set(h + kNextSame, next);
        Set(h + kPrevSame, root);
        if (next != 0) {
            if (!ValidHeader(next)) {
                corrupt_ = true;
                return;
            }
            Set(next + kPrevSame, h);
        }
        Set(root + kNextSame, h);
        Set(kLenRoot, root);
        return;
    }
    Set(kLenRoot, InsertAtRoot(root, h));
}

void CHeapManager::LengthRemove(uint32_t h)
{
    const uint32_t len = Get(h + kLen);
    const uint32_t prev = Get(h + kPrevSame), next = Get(h + kNextSame);
    // Checking the next block's length catches a list that points into a block of another size.
    if (next != 0 && (!ValidHeader(next) || Get(next + kLen) != len)) {
        corrupt_ = true;
        return;
    }
    // A block that is not the list head is just unlinked; the tree is not touched.
    if (prev != 0) {
        if (!ValidHeader(prev)) {
            corrupt_ = true;
            return;
        }
        Set(prev + kNextSame, next);
        if (next != 0) Set(next + kPrevSame, prev);
    } else {
        const uint32_t root = Splay(Get(kLenRoot), len, kLenBias);
        // Only a list head is in the tree, and after the splay on its length it must be the root.
        if (root != h) {
            corrupt_ = true;
            return;
        }
        if (next != 0) {
            // The next block of this length takes the member's place.
            Set(next + kLenGreater, Get(h + kLenGreater));
            Set(next + kLenSmaller, Get(h + kLenSmaller));
            Set(next + kPrevSame, 0);
            // h was the root, so its successor becomes the root directly with h's children.
            Set(kLenRoot, next);
        } else {
            Set(kLenRoot, RemoveRoot(root, kLenBias));
        }
    }
    // Cleared so that an allocated block shows zero links, which Free and AllocatedLength require.
    Set(h + kLenGreater, 0);
    Set(h + kLenSmaller, 0);
    Set(h + kNextSame, 0);
    Set(h + kPrevSame, 0);
}

void CHeapManager::AddressInsert(uint32_t h)
{
    const uint32_t root = Splay(Get(kAddrRoot), h, kAddrBias);
    if (corrupt_) return;
    // The node stored is h + kAddrBias: a block at offset 64 enters the address tree as 76.
    Set(kAddrRoot, InsertAtRoot(root, h + kAddrBias));
}

void CHeapManager::AddressRemove(uint32_t h)
{
    const uint32_t root = Splay(Get(kAddrRoot), h, kAddrBias);
    if (root != h + kAddrBias) {
        corrupt_ = true;
        return;
    }
    Set(kAddrRoot, RemoveRoot(root, kAddrBias));
}

void CHeapManager::Format()
{
    CLocker lock(mutex_);
    FormatLocked();
}

void CHeapManager::FormatLocked()
{
    if (!ptr_ || size_ < 2 * kHeaderSize + 8) {
        corrupt_ = true;
        return;
    }
    // A format clears any earlier corruption and leaves one free block. That block spans
    // everything after the area header, and its length is GetMaximumSize.
    corrupt_ = false;
    std::memset(ptr_, 0, kHeaderSize);
    const uint32_t h = kHeaderSize;
    std::memset(ptr_ + h, 0, kHeaderSize);
    Set(kFreeBytes, GetMaximumSize());
    Set(kUsedBytes, 0);
    Set(h + kLen, GetMaximumSize());
    Set(h + kSelf, h);
    Commit(ptr_ + h, kHeaderSize);
    LengthInsert(h);
    AddressInsert(h);
}

uint8_t* CHeapManager::Alloc(int32_t n)
{
    if (n < 1 || n > INT32_MAX - 8) return nullptr;
    // Rounds n + 1 up to a multiple of 8, so there is always at least one spare byte: n = 13 gives
    // 16, and n = 16 gives 24.
    const uint32_t want = (static_cast<uint32_t>(n) + 8) & ~7u;
    CLocker lock(mutex_);
    if (corrupt_) return nullptr;
    const uint32_t freeBytes = Get(kFreeBytes), usedBytes = Get(kUsedBytes);
    // The check keeps 32 bytes of free space in reserve. The 64-bit arithmetic keeps a small
    // freeBytes from wrapping.
    if (static_cast<int64_t>(freeBytes) - 32 < static_cast<int64_t>(want)) return nullptr;

    // Best fit: the splay leaves either an exact length or a neighbour at the root. If the root is
    // too short, the smallest length in its greater subtree is the least block that fits. Example:
    // with lengths 16, 48 and 96 and want = 40, a root of 16 leads to 48.
    uint32_t root = Splay(Get(kLenRoot), want, kLenBias);
    Set(kLenRoot, root);
    if (root == 0 || corrupt_) return nullptr;
    uint32_t choice;
    if (Key(root) >= want) {
        choice = root;
    } else {
        Dummy d;
        const uint32_t greater = Greater(root, d);
        if (greater == 0) return nullptr;
        choice = Smallest(greater, kLenBias);
        if (choice == 0) return nullptr;
    }
    const uint32_t len = Get(choice + kLen);
    // Checks that the chosen block's header names itself and that its length stays inside the
    // area, before the trees are changed.
    if (Get(choice + kSelf) != choice || len < want || len > size_ - choice - kHeaderSize) {
        corrupt_ = true;
        return nullptr;
    }
    LengthRemove(choice);
    AddressRemove(choice);
    if (corrupt_) return nullptr;

    uint32_t taken;
    const int64_t rest = static_cast<int64_t>(len) - want - kHeaderSize;
    // Split only when the rest can hold a header plus 8 payload bytes. Otherwise the whole block
    // is handed out, and its extra bytes stay inside the allocation.
    if (rest >= 8) {
        Set(choice + kLen, want);
        const uint32_t split = choice + kHeaderSize + want;
        std::memset(ptr_ + split, 0, kHeaderSize);
        Set(split + kLen, static_cast<uint32_t>(rest));
        Set(split + kSelf, split);
        Commit(ptr_ + split, kHeaderSize);
        LengthInsert(split);
        AddressInsert(split);
        // The new header's bytes count as used: the free count falls by want + kHeaderSize,
        // exactly what the remainder block lost, so free plus used stays constant.
        taken = want + kHeaderSize;
    } else {
        taken = len;
    }
    Set(kFreeBytes, freeBytes - taken);
    Set(kUsedBytes, usedBytes + taken);
    for (uint32_t field : kLinkFields) Set(choice + field, 0);
    uint8_t* payload = ptr_ + choice + kHeaderSize;
    // The spare byte guaranteed by the rounding is zeroed, so a payload filled with n bytes of
    // text ends with a terminator.
    payload[want - 1] = 0;
    Commit(payload, want);
    return corrupt_ ? nullptr : payload;
}

void CHeapManager::Free(uint8_t* ptr)
{
    if (!ptr || !IsPtr(ptr)) return;
    CLocker lock(mutex_);
    if (corrupt_) return;
    const uint32_t off = ToOffset(ptr);
    // The pointer must sit exactly one aligned header past a block start. Anything else marks the
    // heap corrupt.
    if (off < 2 * kHeaderSize || !ValidHeader(off - kHeaderSize)) {
        corrupt_ = true;
        return;
    }
    const uint32_t h = off - kHeaderSize;
    uint32_t len = Get(h + kLen);
    bool linked = false;
    // A block with any link set lies in a tree, so it is free or its links are damaged; either way
    // it is refused.
    for (uint32_t field : kLinkFields) linked |= Get(h + field) != 0;
    if (Get(h + kSelf) != h || len > size_ - off || linked) {
        corrupt_ = true;
        return;
    }
    // A block already in the address tree is free: a second Free.
    if (InAddressTree(h) || corrupt_) {
        corrupt_ = true;
        return;
    }

    uint32_t freeBytes = Get(kFreeBytes) + len, usedBytes = Get(kUsedBytes) - len;
    const uint32_t next = h + kHeaderSize + len;
    const bool hasNext = next < size_;
    if (hasNext && !ValidHeader(next)) {
        corrupt_ = true;
        return;
    }
    // The neighbours are found around the following header, or around the
    // block itself when it is the last one.
    const uint32_t probe = hasNext ? next : h;
    uint32_t root = Splay(Get(kAddrRoot), probe, kAddrBias);
    Set(kAddrRoot, root);
    if (corrupt_) return;
    uint32_t pred = 0;
    if (root != 0) {
        Dummy d;
        // pred is the free block with the greatest address below the probe. Since h itself is not
        // in the tree, that is the free block just before h, if any.
        pred = Key(root) < probe ? root : Largest(Smaller(root, d), kAddrBias);
    }
    // A free next block is merged. Its header bytes become payload, so free grows by kHeaderSize
    // and used shrinks by the same amount. Example: lengths 40 and 24 merge to 40 + 24 +
    // kHeaderSize.
    if (hasNext && root != 0 && Key(root) == next) {
        const uint32_t nextLen = Get(next + kLen);
        LengthRemove(next);
        AddressRemove(next);
        len += nextLen + kHeaderSize;
        Set(h + kLen, len);
        freeBytes += kHeaderSize;
        usedBytes -= kHeaderSize;
    }
    bool absorbed = false;
    if (pred != 0 && !corrupt_) {
        const uint32_t ph = pred - kAddrBias;
        const uint32_t predLen = Get(ph + kLen);
        // When pred's payload ends exactly at h, pred absorbs the block. Its address key is
        // unchanged, so only its length-tree entry is removed and inserted again. The 64-bit sum
        // cannot wrap.
        if (static_cast<uint64_t>(ph) + kHeaderSize + predLen == h) {
            LengthRemove(ph);
            Set(ph + kLen, predLen + len + kHeaderSize);
            freeBytes += kHeaderSize;
            usedBytes -= kHeaderSize;
            LengthInsert(ph);
            absorbed = true;
        }
    }
    // When no free block lies right before it, the freed block enters both trees on its own.
    if (!absorbed) {
        LengthInsert(h);
        AddressInsert(h);
    }
    Set(kFreeBytes, freeBytes);
    Set(kUsedBytes, usedBytes);
}

uint32_t CHeapManager::FreeBytes() const { return Get(kFreeBytes); }

uint32_t CHeapManager::UsedBytes() const { return Get(kUsedBytes); }

uint32_t CHeapManager::AllocatedLength(uint32_t payloadOffset) const
{
    // Returns 0 for anything that is not a live allocation. Otherwise it returns the rounded
    // payload length, which can exceed what was asked for.
    if (payloadOffset < 2 * kHeaderSize || !ValidHeader(payloadOffset - kHeaderSize)) return 0;
    const uint32_t h = payloadOffset - kHeaderSize;
    const uint32_t len = Get(h + kLen);
    if (Get(h + kSelf) != h || len > size_ - payloadOffset) return 0;
    for (uint32_t field : kLinkFields)
        if (Get(h + field) != 0) return 0;
    // A free leaf has no links either.
    return InAddressTree(h) ? 0 : len;
}

const char* CHeapManager::GetStatus(char* text, uint32_t capacity)
{
    CLocker lock(mutex_);
    std::vector<Block> blocks;
    uint32_t freeBlocks = 0;
    // Free blocks are counted only when the heap validates; otherwise the status reports 0 of
    // them.
    if (Validate(&blocks, nullptr))
        for (const Block& b : blocks) freeBlocks += b.free ? 1 : 0;
    if (text && capacity)
        std::snprintf(text, capacity, "T=%u,F=%u,L=%u,P=%u", GetMaximumSize(), Get(kFreeBytes), freeBlocks, freeBlocks);
    return text;
}

bool CHeapManager::Validate(std::vector<Block>* blocksOut, std::string* why) const
{
    auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (!ptr_ || size_ < 2 * kHeaderSize + 8) return fail("area too small");
    // Get sets corrupt_ on out-of-range reads. Comparing against its value at entry catches such
    // reads made during this pass.
    const bool wasCorrupt = corrupt_;

    // Blocks tile the area from the first header to its end.
    std::vector<Block> blocks;
    std::map<uint32_t, size_t> index;
    // Blocks must tile the area: each header is followed by its payload, and the next header comes
    // right after. The length check guarantees h never jumps past size_.
    for (uint32_t h = kHeaderSize; h < size_;) {
        if (!ValidHeader(h)) return fail("block header out of place at " + std::to_string(h));
        const uint32_t len = Get(h + kLen);
        if (Get(h + kSelf) != h) return fail("own offset wrong at " + std::to_string(h));
        if (len > size_ - h - kHeaderSize) return fail("block runs past the area at " + std::to_string(h));
        index[h] = blocks.size();
        blocks.push_back({h, len, false});
        h += kHeaderSize + len;
    }

    Dummy d;
    const size_t limit = blocks.size();
    // In-order walk of a tree; keys strictly rising, nodes are block headers.
    auto walk = [&](uint32_t root, uint32_t bias, std::vector<uint32_t>& out) -> bool {
        std::vector<uint32_t> stack;
        uint32_t v = root;
        uint32_t lastKey = 0;
        bool first = true;
        while (v != 0 || !stack.empty()) {
            while (v != 0) {
                if (!ValidNode(v, bias) || !index.count(v - bias)) return false;
                if (stack.size() > limit) return false;
                stack.push_back(v);
                v = Smaller(v, d);
            }
            v = stack.back();
            stack.pop_back();
            const uint32_t key = Key(v);
            if (!first && key <= lastKey) return false;
            first = false;
            lastKey = key;
            out.push_back(v - bias);
            if (out.size() > limit) return false;
            v = Greater(v, d);
        }
        return true;
    };

    std::vector<uint32_t> byAddress, byLength;
    if (!walk(Get(kAddrRoot), kAddrBias, byAddress)) return fail("address tree broken");
    if (!walk(Get(kLenRoot), kLenBias, byLength)) return fail("length tree broken");

    std::vector<bool> inLength(blocks.size(), false);
    size_t lengthCount = 0;
    // Each tree member heads a same-length list. Every list entry is marked once, so a block
    // reached twice or a list that loops is caught.
    for (uint32_t member : byLength) {
        if (Get(member + kPrevSame) != 0) return fail("tree member with a previous link");
        const uint32_t len = Get(member + kLen);
        uint32_t prev = 0;
        for (uint32_t b = member; b != 0; b = Get(b + kNextSame)) {
            if (!index.count(b)) return fail("list link to no block");
            const size_t i = index[b];
            if (inLength[i]) return fail("block twice in the length tree");
            inLength[i] = true;
            if (++lengthCount > limit) return fail("length list loops");
            if (Get(b + kLen) != len) return fail("list member of another length");
            if (b != member) {
                if (Get(b + kPrevSame) != prev) return fail("list back link wrong");
                if (Get(b + kLenGreater) != 0 || Get(b + kLenSmaller) != 0) return fail("list member with children");
            }
            prev = b;
        }
    }
    uint64_t freeSum = 0;
    // Every block in the address tree must also be in the length structures; this is also where
    // blocks get marked free.
    for (uint32_t h : byAddress) {
        const size_t i = index[h];
        if (!inLength[i]) return fail("free block missing from the length tree");
        blocks[i].free = true;
        freeSum += blocks[i].length;
    }
    // Equal counts, with no duplicates and address members all in the length structures, mean both
    // trees hold exactly the same blocks.
    if (lengthCount != byAddress.size()) return fail("trees hold different blocks");
    for (const Block& b : blocks) {
        if (b.free) continue;
        for (uint32_t field : kLinkFields)
            if (Get(b.offset + field) != 0) return fail("allocated block with links at " + std::to_string(b.offset));
    }
    // The recorded free count must equal the sum of free block lengths, and free plus used must
    // equal the maximum size.
    if (freeSum != Get(kFreeBytes)) return fail("free bytes do not add up");
    if (static_cast<uint64_t>(Get(kFreeBytes)) + Get(kUsedBytes) != GetMaximumSize())
        return fail("free plus used is not the area less 64");
    if (corrupt_ && !wasCorrupt) return fail("out-of-range read");
    // The block list is handed out only after every check has passed.
    if (blocksOut) *blocksOut = std::move(blocks);
    return true;
}

}  // namespace qx
