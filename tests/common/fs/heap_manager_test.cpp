// Offset heap: the allocator's cases, a randomised run with the full
// consistency check after every step, corruption handling, one heap mapped
// twice, and four processes sharing one heap.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/fs/heap_manager.h"
#include "platform/process_mutex.h"

namespace qx {
namespace {

// 128 KiB area. After a 32-byte area header and the first 32-byte block header, 131072 - 64 =
// 131008 payload bytes remain, the maximum size the tests expect.
constexpr int32_t kArea = 131072;

// Raw 32-bit access at a byte offset of the area, used to damage heap headers directly.
uint32_t Rd(const std::vector<uint8_t>& a, uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, a.data() + off, 4);
    return v;
}

void Wr(std::vector<uint8_t>& a, uint32_t off, uint32_t v) { std::memcpy(a.data() + off, &v, 4); }

// Beyond Validate: with merging on both sides no two free blocks touch.
::testing::AssertionResult Sound(const CHeapManager& heap)
{
    std::vector<CHeapManager::Block> blocks;
    std::string why;
    // On failure, Validate's own reason is passed on.
    if (!heap.Validate(&blocks, &why)) return ::testing::AssertionFailure() << why;
    for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i].free && blocks[i - 1].free)
            return ::testing::AssertionFailure() << "adjacent free blocks at " << blocks[i].offset;
    return ::testing::AssertionSuccess();
}

// The area is pre-filled with 0xAA and the heap formats it (last argument true), so bytes the heap
// never writes still read 0xAA.
struct Fresh : ::testing::Test {
    std::vector<uint8_t> area = std::vector<uint8_t>(kArea, 0xAA);
    CHeapManager heap{area.data(), kArea, nullptr, true};
    // Payload length of the block behind a payload pointer.
    uint32_t Len(uint8_t* p) { return heap.AllocatedLength(heap.ToOffset(p)); }
};

TEST_F(Fresh, FormattedAreaAndFirstAllocations)
{
    EXPECT_EQ(heap.GetMaximumSize(), 131008u);
    EXPECT_EQ(heap.FreeBytes(), 131008u);
    // 131008 + 8 rounds to 131016.
    EXPECT_EQ(heap.Alloc(131008), nullptr);  // free bytes less 32 below the rounded request
    EXPECT_EQ(heap.Alloc(0), nullptr);
    EXPECT_EQ(heap.Alloc(-1), nullptr);
    // 100 rounds to (100 + 8) & ~7 = 104. The block header follows the area header, so the payload
    // starts at 64, and free bytes drop by 104 + 32 = 136.
    uint8_t* p = heap.Alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.ToOffset(p), 64u);
    EXPECT_EQ(Len(p), 104u);
    EXPECT_EQ(heap.FreeBytes(), 131008u - 136);
    EXPECT_EQ(heap.UsedBytes(), 136u);
    // (8 + 8) & ~7 = 16: rounding always keeps at least one byte past the request.
    uint8_t* q = heap.Alloc(8);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(Len(q), 16u);
    EXPECT_EQ(q[15], 0);
    EXPECT_EQ(q[14], 0xAA);  // only the byte after the request is cleared
    char status[64];
    // F is 131008 less 136 for the first block and 48 (16 + 32) for the second.
    EXPECT_STREQ(heap.GetStatus(status, sizeof status), "T=131008,F=130824,L=1,P=1");
    EXPECT_TRUE(Sound(heap));
    // Offset 31 lies in the first 32 bytes and maps to null, and 32 is the first offset that maps.
    EXPECT_EQ(heap.ToPtr(31), nullptr);
    EXPECT_EQ(heap.ToPtr(32), area.data() + 32);
}

TEST_F(Fresh, LargestRequestFitsExactly)
{
    // The rounded request may use all free bytes but the split-off header.
    EXPECT_EQ(heap.Alloc(130976), nullptr);
    // 130968 rounds to 130976, and 130976 + 32 = 131008 exactly, while 130976 rounds to 130984 and
    // would need 131016.
    uint8_t* p = heap.Alloc(130968);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Len(p), 131008u);  // rest 0 is below 8: taken whole
    EXPECT_EQ(heap.FreeBytes(), 0u);
    EXPECT_EQ(heap.Alloc(1), nullptr);
    heap.Free(p);
    EXPECT_EQ(heap.FreeBytes(), 131008u);
    EXPECT_TRUE(Sound(heap));
}

TEST_F(Fresh, BestFitTakesSmallBlockWholeOrSplitsIt)
{
    struct Case {
        int32_t hole;         // request that makes the free hole
        uint32_t holeLength;  // its payload length
        uint32_t taken;       // what Alloc(60) then hands out
    };
    // 95 rounds to 96, and Alloc(60) rounds to 64, leaving 96 - 64 - 32 = 0, under 8, so all 96 is
    // given out. 100 rounds to 104, leaving 104 - 64 - 32 = 8, so the block splits and an 8-byte
    // free block follows it.
    for (Case c : {Case{95, 96, 96}, Case{100, 104, 64}}) {
        // Format resets the area, so each case starts from one free block.
        heap.Format();
        uint8_t* hole = heap.Alloc(c.hole);
        ASSERT_NE(heap.Alloc(8), nullptr);  // keeps the hole apart from the tail
        ASSERT_EQ(Len(hole), c.holeLength);
        heap.Free(hole);
        uint8_t* p = heap.Alloc(60);
        EXPECT_EQ(p, hole);
        EXPECT_EQ(Len(p), c.taken);
        std::vector<CHeapManager::Block> blocks;
        ASSERT_TRUE(heap.Validate(&blocks));
        if (c.taken == 64) {
            ASSERT_GE(blocks.size(), 2u);
            EXPECT_TRUE(blocks[1].free);
            EXPECT_EQ(blocks[1].length, 8u);
        }
        EXPECT_TRUE(Sound(heap));
    }
}

TEST_F(Fresh, AdjacentFreesInAnyOrderMergeIntoOneBlock)
{
    // The orders free the middle block last, first and in between, and all three ascending.
    const std::vector<std::vector<int>> orders = {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}, {0, 1, 2}};
    for (const auto& order : orders) {
        heap.Format();
        uint8_t* p[3];
        for (auto& x : p) x = heap.Alloc(200);
        ASSERT_NE(heap.Alloc(8), nullptr);  // guard before the tail
        for (int i : order) {
            heap.Free(p[i]);
            ASSERT_TRUE(Sound(heap));
            EXPECT_EQ(heap.FreeBytes() + heap.UsedBytes(), heap.GetMaximumSize());
        }
        std::vector<CHeapManager::Block> blocks;
        ASSERT_TRUE(heap.Validate(&blocks));
        ASSERT_EQ(blocks.size(), 3u);  // merged hole, guard, tail
        EXPECT_TRUE(blocks[0].free);
        // Three 208-byte payloads plus the two headers absorbed by merging make 688.
        EXPECT_EQ(blocks[0].length, 3 * 208u + 2 * 32u);
        // 3 * 208 + 64 - 8 = 680 rounds to 688, exactly the merged payload, so the block must
        // start at p[0].
        EXPECT_EQ(heap.Alloc(3 * 208 + 64 - 8), p[0]);
    }
}

TEST_F(Fresh, EqualLengthsTreeMemberFirstThenListMembers)
{
    // Each 56 rounds to 64, and the 8-byte blocks between them keep the three holes apart.
    uint8_t* a = heap.Alloc(56);
    heap.Alloc(8);
    uint8_t* b = heap.Alloc(56);
    heap.Alloc(8);
    uint8_t* c = heap.Alloc(56);
    heap.Alloc(8);
    heap.Free(a);
    heap.Free(b);
    heap.Free(c);
    char status[64];
    EXPECT_STREQ(heap.GetStatus(status, sizeof status), "T=131008,F=130768,L=4,P=4");
    EXPECT_TRUE(Sound(heap));
    // a, freed first, is the tree node for length 64. b and c join its list and come out after it
    // in either order.
    EXPECT_EQ(heap.Alloc(56), a);  // the tree member
    EXPECT_TRUE(Sound(heap));
    uint8_t* second = heap.Alloc(56);
    uint8_t* third = heap.Alloc(56);
    EXPECT_TRUE((second == b && third == c) || (second == c && third == b));
    EXPECT_TRUE(Sound(heap));
}

TEST_F(Fresh, LastBlockMergesWithFreePredecessor)
{
    // 1000 rounds to 1008, leaving 131008 - 1008 - 32 = 129968. 129930 rounds to 129936, and the
    // 32 left over cannot hold a header plus 8 bytes, so the tail is taken whole and exactly two
    // blocks exist.
    uint8_t* a = heap.Alloc(1000);
    uint8_t* last = heap.Alloc(129930);  // takes the tail whole
    ASSERT_NE(last, nullptr);
    std::vector<CHeapManager::Block> blocks;
    ASSERT_TRUE(heap.Validate(&blocks));
    ASSERT_EQ(blocks.size(), 2u);
    heap.Free(a);
    heap.Free(last);
    ASSERT_TRUE(heap.Validate(&blocks));
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_NE(heap.Alloc(130968), nullptr);
}

TEST_F(Fresh, FragmentedHeapRecoversTheWholeArea)
{
    std::vector<uint8_t*> all;
    // Each 120 rounds to 128, and allocation goes on until the heap is full.
    for (uint8_t* p; (p = heap.Alloc(120)) != nullptr;) all.push_back(p);
    // Even blocks are freed ascending, leaving holes with live neighbours. Odd blocks are then
    // freed descending, each merging with holes on both sides.
    for (size_t i = 0; i < all.size(); i += 2) heap.Free(all[i]);
    for (size_t i = all.size(); i-- > 0;)
        if (i % 2) heap.Free(all[i]);
    EXPECT_TRUE(Sound(heap));
    // The largest single request fits only if everything merged back into one block.
    EXPECT_NE(heap.Alloc(130968), nullptr);
}

TEST(HeapProperty, RandomAllocFreeKeepsEveryInvariant)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::vector<uint8_t> area(kArea);
        CHeapManager heap(area.data(), kArea, nullptr, true);
        std::mt19937 rng(seed);
        struct Live {
            uint8_t* p;
            int32_t n;
            uint8_t fill;
        };
        std::vector<Live> live;
        for (int step = 0; step < 3000; ++step) {
            // Allocation is chosen 55 times in 100, and always when nothing is live.
            const bool alloc = live.empty() || rng() % 100 < 55;
            if (alloc) {
                const int32_t n = 1 + rng() % 5000;
                uint8_t* p = heap.Alloc(n);
                if (!p) continue;
                // The heap's rounding: n = 1 gives 8 and n = 8 gives 16, so rounded - 1 is never
                // below n.
                const uint32_t rounded = (n + 8) & ~7;
                ASSERT_EQ(p[rounded - 1], 0) << "step " << step;
                ASSERT_GE(heap.AllocatedLength(heap.ToOffset(p)), rounded);
                const uint8_t fill = static_cast<uint8_t>(rng());
                // A per-block fill value lets the later free check that no other block overlapped
                // this one.
                std::memset(p, fill, n);
                live.push_back({p, n, fill});
            } else {
                const size_t i = rng() % live.size();
                for (int32_t k = 0; k < live[i].n; ++k)
                    ASSERT_EQ(live[i].p[k], live[i].fill) << "overlap seen at step " << step;
                heap.Free(live[i].p);
                live.erase(live.begin() + i);
            }
            ASSERT_TRUE(Sound(heap)) << "seed " << seed << " step " << step;
            ASSERT_FALSE(heap.IsCorrupt());
        }
        for (const Live& l : live) heap.Free(l.p);
        EXPECT_TRUE(Sound(heap));
        EXPECT_EQ(heap.FreeBytes(), heap.GetMaximumSize());
    }
}

// Each damage is detected by the check; Alloc and Free on the damaged area
// stay inside it (the sanitizer build catches any stray access), and
// formatting repairs it.
TEST(HeapCorruption, DamageIsDetectedAndNeverFollowedOutOfTheArea)
{
    struct Damage {
        const char* name;
        std::function<void(std::vector<uint8_t>&, uint32_t a, uint32_t b)> apply;
    };
    // a: an allocated block's header; b: a freed block's header.
    const std::vector<Damage> damages = {
        {"length beyond the area", [](auto& m, uint32_t, uint32_t b) { Wr(m, b, 0x7FFFFFF0); }},
        {"own offset changed", [](auto& m, uint32_t, uint32_t b) { Wr(m, b + 12, b + 8); }},
        {"length-tree root outside", [](auto& m, uint32_t, uint32_t) { Wr(m, 0, 0xFFFFFF00); }},
        {"address-tree root misaligned", [](auto& m, uint32_t, uint32_t) { Wr(m, 4, 45); }},
        {"tree links loop",
         [](auto& m, uint32_t, uint32_t b) {
             // Both tree links of the freed block point back at its own header, so a walk that
             // follows them never leaves it.
             Wr(m, b + 4, b);
             Wr(m, b + 8, b);
         }},
        {"free counter wrong", [](auto& m, uint32_t, uint32_t) { Wr(m, 8, Rd(m, 8) + 8); }},
        {"allocated block with a link", [](auto& m, uint32_t a, uint32_t) { Wr(m, a + 24, 64); }},
        {"list link into a payload", [](auto& m, uint32_t, uint32_t b) { Wr(m, b + 24, b + 40); }},
    };
    for (const Damage& d : damages) {
        // A fresh zeroed area for each damage. Freeing b leaves a free block between allocated a's
        // guard and c.
        std::vector<uint8_t> area(kArea);
        CHeapManager heap(area.data(), kArea, nullptr, true);
        uint8_t* a = heap.Alloc(100);
        heap.Alloc(8);
        uint8_t* b = heap.Alloc(300);
        uint8_t* c = heap.Alloc(40);
        heap.Free(b);
        ASSERT_TRUE(heap.Validate());
        // Headers sit 32 bytes before their payloads.
        d.apply(area, heap.ToOffset(a) - 32, heap.ToOffset(b) - 32);
        std::string why;
        EXPECT_FALSE(heap.Validate(nullptr, &why)) << d.name;
        // A second heap over the same bytes, not formatting, so it takes the damage as found.
        CHeapManager adopted(area.data(), kArea, nullptr, false);
        for (int i = 0; i < 20; ++i) {
            uint8_t* p = adopted.Alloc(1 + i * 97);
            // Whatever the damage, a returned pointer must lie inside the area.
            EXPECT_TRUE(p == nullptr || adopted.IsPtr(p)) << d.name;
        }
        adopted.Free(c);
        adopted.Free(a);
        // Format on the adopted heap rewrites the area, after which it validates and is no longer
        // marked corrupt.
        adopted.Format();
        EXPECT_TRUE(adopted.Validate()) << d.name;
        EXPECT_FALSE(adopted.IsCorrupt());
    }
}

TEST(HeapCorruption, BadFreesMarkTheHeapCorrupt)
{
    std::vector<uint8_t> area(kArea);
    CHeapManager heap(area.data(), kArea, nullptr, true);
    uint8_t* a = heap.Alloc(100);
    heap.Alloc(100);
    // A null pointer and a pointer outside the area are ignored without marking corruption.
    heap.Free(nullptr);
    uint8_t outside[8];
    heap.Free(outside);
    EXPECT_FALSE(heap.IsCorrupt());

    // Once marked corrupt, the heap refuses allocations until Format.
    heap.Free(a + 8);  // not a payload start
    EXPECT_TRUE(heap.IsCorrupt());
    EXPECT_EQ(heap.Alloc(10), nullptr);
    heap.Format();

    a = heap.Alloc(100);
    heap.Alloc(100);
    heap.Free(a);
    EXPECT_TRUE(heap.Validate());
    heap.Free(a);  // twice
    EXPECT_TRUE(heap.IsCorrupt());
}

// One System V segment attached twice: blocks allocated through one view are
// freed through the other, so nothing in the area can be a pointer.
TEST(HeapSharing, SameSegmentMappedAtTwoAddresses)
{
    // IPC_RMID right after attaching marks the segment for removal, so the kernel frees it once
    // both views detach, even when an assertion returns early.
    const int id = shmget(IPC_PRIVATE, kArea, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    auto* m1 = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    auto* m2 = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    shmctl(id, IPC_RMID, nullptr);
    ASSERT_NE(m1, reinterpret_cast<uint8_t*>(-1));
    ASSERT_NE(m2, reinterpret_cast<uint8_t*>(-1));
    ASSERT_NE(m1, m2);
    // one formats the segment and two adopts it.
    CHeapManager one(m1, kArea, nullptr, true);
    CHeapManager two(m2, kArea, nullptr, false);
    std::mt19937 rng(7);
    std::vector<uint32_t> offsets;
    for (int i = 0; i < 500; ++i) {
        // Views take turns per step. Only offsets are kept, and each is turned back into a pointer
        // through the view that frees it.
        CHeapManager& by = (i % 2) ? one : two;
        if (offsets.empty() || rng() % 3) {
            uint8_t* p = by.Alloc(1 + rng() % 900);
            if (p) offsets.push_back(by.ToOffset(p));
        } else {
            const size_t k = rng() % offsets.size();
            by.Free(by.ToPtr(offsets[k]));
            offsets.erase(offsets.begin() + k);
        }
        // Checked through the view that did not act this step.
        ASSERT_TRUE(Sound((i % 2) ? two : one)) << i;
    }
    // Everything left is freed through two, and one must then see the whole area free.
    for (uint32_t off : offsets) two.Free(two.ToPtr(off));
    EXPECT_EQ(one.FreeBytes(), one.GetMaximumSize());
    EXPECT_TRUE(Sound(one));
    shmdt(m1);
    shmdt(m2);
}

// Four processes allocate and free 10 000 times each on one heap, through the
// heap's own cross-process mutex, checking their patterns; the heap is sound
// afterwards.
TEST(HeapSharing, FourProcessesShareOneHeap)
{
    const int id = shmget(IPC_PRIVATE, kArea, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    auto* area = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    shmctl(id, IPC_RMID, nullptr);
    // The pid suffix keeps the lock name apart from other runs of this test.
    const std::string lockName = "qx_fs_heap_test_" + std::to_string(getpid());
    {
        // The parent creates the named mutex and formats the area once, before any fork. Children
        // reopen the mutex by name.
        CProcessMutex mutex;
        ASSERT_EQ(mutex.Create(lockName), 0u);
        CHeapManager heap(area, kArea, &mutex, true);
    }
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        // Each child inherits the attached segment across fork.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CProcessMutex mutex;
            // Exit codes: 2 mutex not opened, 3 a pattern overwritten, 4 corruption during the
            // run, 5 corruption after the final frees. _exit skips the test framework's teardown
            // inside the child.
            if (mutex.Open(lockName) != 0) _exit(2);
            CHeapManager heap(area, kArea, &mutex, false);
            std::mt19937 rng(100 + c);
            struct Live {
                uint32_t off;
                int32_t n;
                uint8_t fill;
            };
            std::vector<Live> live;
            for (int i = 0; i < 10000; ++i) {
                // At most 12 live blocks per child. Four children hold at most 48 blocks, each at
                // most 2008 + 32 = 2040 bytes, so 97920 bytes in all.
                if (live.empty() || (live.size() < 12 && rng() % 2)) {
                    const int32_t n = 1 + rng() % 2000;
                    uint8_t* p = heap.Alloc(n);
                    if (!p) continue;
                    // The fill mixes the child index and the step, so neighbouring blocks of
                    // different children differ.
                    const uint8_t fill = static_cast<uint8_t>(c * 64 + i);
                    std::memset(p, fill, n);
                    live.push_back({heap.ToOffset(p), n, fill});
                } else {
                    const size_t k = rng() % live.size();
                    const uint8_t* p = heap.ToPtr(live[k].off);
                    for (int32_t b = 0; b < live[k].n; ++b)
                        if (p[b] != live[k].fill) _exit(3);
                    heap.Free(heap.ToPtr(live[k].off));
                    live.erase(live.begin() + k);
                }
                if (heap.IsCorrupt()) _exit(4);
            }
            for (const Live& l : live) heap.Free(heap.ToPtr(l.off));
            _exit(heap.IsCorrupt() ? 5 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    // All children have exited, so a heap without a mutex can adopt the area to inspect it.
    CHeapManager heap(area, kArea, nullptr, false);
    EXPECT_TRUE(Sound(heap));
    EXPECT_EQ(heap.FreeBytes(), heap.GetMaximumSize());
    // The named mutex is removed by name once every user is done.
    CProcessMutex::ReMove(lockName);
    shmdt(area);
}

}  // namespace
}  // namespace qx
