// The shared file cache across real processes: what one process read or
// wrote is served to the others without card reads; writes send only the
// changed bytes; failed or interrupted writes, rebuilds and new generations
// leave every process with the card's contents. Also the segment's byte
// layout and the refusal of a segment of another size.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "fs_test_util.h"
#include "peer_process.h"
#include "platform/user_key.h"

namespace qx {
namespace fs_test {
namespace {

using Answer = std::vector<std::string>;

Answer Split(const std::string& text)
{
    Answer out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Card: "pkcs11" directory, obj1 (2400, 100 of 100 bytes), obj2 (2420, 60 of
// 120 bytes: logically smaller than its card file).
struct CacheTest : ::testing::Test {
    std::string card = MakeCardDir();
    std::string serial;
    std::vector<uint8_t> obj1 = Pattern(100, 1), obj2 = Pattern(120, 50);

    void SetUp() override
    {
        serial = "C0FFEE" + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        serial = serial.substr(0, 40);
        WriteTable(card,
                   {FileRec(DIRECTORY_FID, "pkcs11", "", 0, 0, 0), FileRec(0x2400, "pkcs11", "obj1", 0xD000, 100, 100),
                    FileRec(0x2420, "pkcs11", "obj2", 0xD000, 60, 120)});
        WriteCardFile(card, 0x2400, obj1);
        WriteCardFile(card, 0x2420, obj2);
    }
    void TearDown() override { RemoveCardDir(card); }

    std::unique_ptr<PeerProcess> Peer() { return std::make_unique<PeerProcess>(TokenActor(card, serial)); }
    std::string First(size_t n, const std::vector<uint8_t>& v) { return Hex({v.begin(), v.begin() + n}); }
};

TEST_F(CacheTest, SecondProcessReadsNothingTheFirstAlreadyRead)
{
    auto p1 = Peer(), p2 = Peer();
    Answer a = Split(p1->Ask("read 2400"));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], "0");
    EXPECT_EQ(a[2], Hex(obj1));
    EXPECT_EQ(p1->Ask("log"), "R6F01:0:1500 S2400:0:0 R2400:0:100");

    a = Split(p2->Ask("read 2400"));
    EXPECT_EQ(a[2], Hex(obj1));
    EXPECT_EQ(p2->Ask("log"), "");  // joined a set-up segment: no table, no file from the card

    // The logically smaller file: the whole card file is cached, the logical size returned.
    a = Split(p2->Ask("read 2420"));
    EXPECT_EQ(a[2], First(60, obj2));
    EXPECT_EQ(p2->Ask("log"), "S2420:0:0 R2420:0:120");
    EXPECT_EQ(Split(p1->Ask("read 2420"))[2], First(60, obj2));
    EXPECT_EQ(p1->Ask("log"), "");

    // A change by one process is seen by the other, again without card reads.
    const std::string before = Split(p2->Ask("read 2400"))[1];
    std::vector<uint8_t> changed = obj1;
    changed[0] ^= 0xFF;
    a = Split(p1->Ask("write 2400 0 " + Hex(changed)));
    EXPECT_EQ(a[0], "0");
    EXPECT_NE(a[1], before);
    EXPECT_EQ(p2->Ask("outdated 2400 " + before), "1");
    EXPECT_EQ(p2->Ask("outdated 2400 " + a[1]), "0");
    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(changed));
    EXPECT_EQ(p2->Ask("log"), "");
    EXPECT_EQ(ReadCardFile(card, 0x2400), changed);
}

TEST_F(CacheTest, WritesSendOnlyTheChangedRange)
{
    auto p1 = Peer();
    const std::string cookie = Split(p1->Ask("read 2400"))[1];
    p1->Ask("log");
    EXPECT_EQ(p1->Ask("write 2400 0 " + Hex(obj1)), "0 0");  // the card has these bytes
    EXPECT_EQ(p1->Ask("log"), "");
    EXPECT_EQ(Split(p1->Ask("read 2400"))[1], cookie);

    std::vector<uint8_t> changed = obj1;
    for (int i = 10; i < 20; ++i) changed[i] ^= 0x5A;
    EXPECT_EQ(Split(p1->Ask("write 2400 0 " + Hex(changed)))[0], "0");
    EXPECT_EQ(p1->Ask("log"), "W2400:10:10");

    EXPECT_EQ(Split(p1->Ask("write 2400 1 " + Hex(changed)))[0], "31");  // one byte past the capacity
    EXPECT_EQ(p1->Ask("log"), "");
    EXPECT_EQ(ReadCardFile(card, 0x2400), changed);
}

TEST_F(CacheTest, FailedWriteMakesOthersFetchTheCardsContents)
{
    auto p1 = Peer(), p2 = Peer();
    p1->Ask("read 2400");
    p2->Ask("read 2400");
    p2->Ask("log");
    std::vector<uint8_t> changed = obj1;
    changed[50] ^= 1;
    p1->Ask("tear");  // the bytes reach the card, the command reports a failure
    EXPECT_EQ(Split(p1->Ask("write 2400 0 " + Hex(changed)))[0], "30");
    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(changed));
    EXPECT_EQ(p2->Ask("log"), "S2400:0:0 R2400:0:100");
    EXPECT_EQ(p2->Ask("read 2400"), p1->Ask("read 2400"));
}

TEST_F(CacheTest, ProcessKilledMidWriteLeavesNoStaleCopy)
{
    auto p1 = Peer(), p2 = Peer(), p3 = Peer();
    p1->Ask("read 2400");
    p2->Ask("read 2400");
    p2->Ask("log");
    std::vector<uint8_t> changed = obj1;
    changed[99] ^= 0x80;
    p1->Ask("die");  // killed after the card write, before the cache update
    EXPECT_EQ(p1->Ask("write 2400 0 " + Hex(changed)), "");
    EXPECT_EQ(p1->Wait(), 128 + SIGKILL);

    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(changed));
    EXPECT_EQ(p2->Ask("log"), "S2400:0:0 R2400:0:100");
    // The cache stays usable for everyone.
    changed[0] ^= 1;
    EXPECT_EQ(Split(p2->Ask("write 2400 0 " + Hex(changed)))[0], "0");
    EXPECT_EQ(Split(p3->Ask("read 2400"))[2], Hex(changed));
    EXPECT_EQ(p3->Ask("log"), "");
}

// A table write that reached the card without its answer coming back (lost,
// or its writer killed): the other processes read the record back from the
// card's table instead of keeping the one they had.
TEST_F(CacheTest, TableWriteWhoseAnswerNeverCameIsReadBack)
{
    for (const char* cut : {"tear", "die"}) {
        SCOPED_TRACE(cut);
        auto p1 = Peer(), p2 = Peer();
        p2->Ask("read 6f01");
        p2->Ask("size 2420");
        p2->Ask("log");
        std::vector<uint8_t> record(kFileRecordSize);
        FileRec(0x2420, "pkcs11", cut, 0xD000, 40, 120).Encode(record.data());
        p1->Ask(cut);
        const std::string answer = p1->Ask("write 6f01 60 " + Hex(record));
        if (std::string(cut) == "die")
            EXPECT_EQ(p1->Wait(), 128 + SIGKILL);
        else
            EXPECT_EQ(answer, "30 0");
        EXPECT_EQ(Split(p2->Ask("read 6f01"))[2].substr(120, 60), Hex(record));
        EXPECT_EQ(p2->Ask("log"), "R6F01:60:30");
        EXPECT_EQ(p2->Ask("size 2420"), "0 40");
        EXPECT_EQ(Split(p2->Ask("read 2420"))[2], First(40, obj2));
    }
}

TEST_F(CacheTest, ChangeAfterAnotherProcessesForgetAllIsSeen)
{
    auto p1 = Peer(), p2 = Peer(), p3 = Peer();
    const std::string seen = Split(p2->Ask("read 2400"))[1];
    p1->Ask("read 2400");
    EXPECT_EQ(p3->Ask("forgetall"), "0");
    EXPECT_EQ(p3->Ask("log"), "R6F01:0:1500");
    // Every file is fetched again at its next read.
    EXPECT_EQ(Split(p1->Ask("read 2400"))[2], Hex(obj1));
    EXPECT_EQ(p1->Ask("log"), "S2400:0:0 R2400:0:100");

    std::vector<uint8_t> changed = obj1;
    changed[7] ^= 0x11;
    EXPECT_EQ(Split(p1->Ask("write 2400 0 " + Hex(changed)))[0], "0");
    EXPECT_EQ(p2->Ask("outdated 2400 " + seen), "1");
    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(changed));
}

// A process that read everything answers its next reads without the
// segment's lock while nothing changed; each kind of change by another
// process, also one that keeps a record's FID and capacity, reaches it.
TEST_F(CacheTest, EveryKindOfChangeReachesAProcessThatReadBefore)
{
    auto p1 = Peer(), p2 = Peer();
    const auto readAll = [&] {
        const std::string file = p2->Ask("read 2400");
        const std::string table = p2->Ask("read 6f01");
        return file + " " + table + " " + p2->Ask("outdated 2420 1") + " " + p2->Ask("size 2420") + " " +
               p2->Ask("index 2420");
    };
    const std::string cookie = Split(p2->Ask("read 2420"))[1];
    readAll();
    p2->Ask("log");
    const std::string unchanged = readAll();
    EXPECT_EQ(readAll(), unchanged);
    EXPECT_EQ(p2->Ask("log"), "");

    // The same FID and capacity under another name and logical size.
    std::vector<uint8_t> record(kFileRecordSize);
    FileRec(0x2420, "pkcs11", "renamed", 0xD000, 40, 120).Encode(record.data());
    EXPECT_EQ(p1->Ask("write 6f01 60 " + Hex(record)), "0 0");
    EXPECT_EQ(Split(p2->Ask("read 6f01"))[2].substr(120, 60), Hex(record));
    EXPECT_EQ(p2->Ask("size 2420"), "0 40");

    EXPECT_EQ(p2->Ask("outdated 2420 " + cookie), "0");
    EXPECT_EQ(p1->Ask("delete 2420"), "0");
    EXPECT_EQ(p2->Ask("outdated 2420 " + cookie), "1");
    EXPECT_EQ(p2->Ask("index 2420"), "-1");
    EXPECT_EQ(p2->Ask("size 2420"), "10003 0");
    EXPECT_EQ(Split(p2->Ask("read 2420"))[0], "10003");
    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(obj1));
}

TEST_F(CacheTest, NewGenerationReadsTheTableJoiningProcessDoesNot)
{
    auto p1 = Peer(), p2 = Peer(), later = Peer();
    EXPECT_EQ(p1->Ask("init"), "0");
    EXPECT_EQ(p1->Ask("log"), "R6F01:0:1500");
    EXPECT_EQ(p2->Ask("init"), "0");
    EXPECT_EQ(p2->Ask("log"), "");
    p1.reset();
    p2.reset();
    // Nobody is attached any more: the next process starts a new generation.
    EXPECT_EQ(later->Ask("init"), "0");
    EXPECT_EQ(later->Ask("log"), "R6F01:0:1500");
}

TEST_F(CacheTest, FailedFirstLoadIsRetried)
{
    auto p1 = Peer(), p2 = Peer();
    p1->Ask("failread 6F01");
    EXPECT_EQ(Split(p1->Ask("read 2400"))[0], "30");
    // Not left as an empty token: the next call, in any process, loads the table.
    EXPECT_EQ(Split(p2->Ask("read 2400"))[2], Hex(obj1));
    EXPECT_EQ(p2->Ask("log"), "R6F01:0:1500 S2400:0:0 R2400:0:100");
    EXPECT_EQ(Split(p1->Ask("read 2400"))[2], Hex(obj1));
}

TEST_F(CacheTest, DamagedSegmentIsRebuiltFromTheCard)
{
    auto p1 = Peer(), p2 = Peer();
    p1->Ask("read 2400");
    p2->Ask("read 2400");
    const CFileCacheShm names(nullptr, serial, kFileTableFid, kFileTableRecords, 0x10000);
    // Another holder died half-way through a heap change: a counter is off,
    // or a tree root points outside the heap. Like every holder it had moved
    // the change counter first.
    struct Damage {
        uint32_t offset;  // in the heap area at 1958
        uint32_t add;
    };
    for (Damage d : {Damage{8, 8}, Damage{0, 0x40000000}}) {
        p1->Ask("log");
        const int id = shmget(UserObjectKey(names.SegmentName()), 0, 0);
        ASSERT_GE(id, 0);
        auto* seg = static_cast<uint8_t*>(shmat(id, nullptr, 0));
        ASSERT_NE(seg, reinterpret_cast<uint8_t*>(-1));
        uint32_t value;
        std::memcpy(&value, seg + 1958 + d.offset, 4);
        value += d.add;
        std::memcpy(seg + 1958 + d.offset, &value, 4);
        std::memcpy(&value, seg + 4, 4);
        ++value;
        std::memcpy(seg + 4, &value, 4);
        shmdt(seg);

        EXPECT_EQ(Split(p1->Ask("read 2400"))[2], Hex(obj1));
        EXPECT_EQ(p1->Ask("log"), "R6F01:0:1500 S2400:0:0 R2400:0:100");
        EXPECT_EQ(Split(p2->Ask("read 2420"))[2], First(60, obj2));
    }
}

// Bytes written from the segment layout: header, packed 39-byte records,
// heap area at 1958.
TEST_F(CacheTest, SegmentLayoutGolden)
{
    FakeCardToken token(card);
    CFileCacheShm cache(&token, serial, kFileTableFid, kFileTableRecords, 0x10000);
    std::vector<uint8_t> bytes;
    uint32_t cookie = 0;
    ASSERT_EQ(cache.Read(0x2400, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(cookie, 1u);

    const int id = shmget(UserObjectKey(cache.SegmentName()), 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 133030u);
    auto* seg = static_cast<uint8_t*>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(seg, reinterpret_cast<uint8_t*>(-1));
    const std::vector<uint8_t> header = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(seg, seg + 8), header);
    const std::vector<uint8_t> dirRecord = {
        0xFF, 0xFF, 'p', 'k', 'c', 's', '1', '1', 0, 0, 0, 0,        // fid, dname
        0,    0,    0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0,  // fname, acl
        1,    0,    0,   0,   1,   0,   0,   0,   0, 0, 0, 0, 0,     // cookie, invalid, offset, size
    };
    EXPECT_EQ(std::vector<uint8_t>(seg + 8, seg + 8 + 39), dirRecord);
    const std::vector<uint8_t> obj1Record = {
        0x00, 0x24, 'p', 'k', 'c', 's', '1', '1', 0, 0,   0, 0,                // fid 2400, dname
        'o',  'b',  'j', '1', 0,   0,   0,   0,   0, 0,   0, 0,   0x00, 0xD0,  // fname, acl D000
        1,    0,    0,   0,   0,   64,  0,   0,   0, 100, 0, 100, 0,           // cookie 1, valid, offset 64, 100, 100
    };
    EXPECT_EQ(std::vector<uint8_t>(seg + 47, seg + 47 + 39), obj1Record);
    const std::vector<uint8_t> obj2Record = {
        0x20, 0x24, 'p', 'k', 'c',  's',  '1', '1', 0, 0, 0, 0,   'o', 'b', 'j', '2', 0, 0,   0, 0,
        0,    0,    0,   0,   0x00, 0xD0, 1,   0,   0, 0, 1, 200, 0,   0,   0,   60,  0, 120, 0,  // invalid, offset
                                                                                                  // 64+104+32
    };
    EXPECT_EQ(std::vector<uint8_t>(seg + 86, seg + 86 + 39), obj2Record);
    // Heap header: roots, free and used bytes; obj1's cached bytes at 1958 + 64.
    uint32_t used;
    std::memcpy(&used, seg + 1958 + 12, 4);
    EXPECT_EQ(used, 136u + 160u);
    EXPECT_EQ(std::vector<uint8_t>(seg + 1958 + 64, seg + 1958 + 164), obj1);
    shmdt(seg);
}

TEST_F(CacheTest, SegmentOfAnotherSizeIsRefused)
{
    FakeCardToken token(card);
    CFileCacheShm cache(&token, serial, kFileTableFid, kFileTableRecords, 0x10000);
    for (uint32_t size : {133030u + 64u, 4096u}) {
        const int id = shmget(UserObjectKey(cache.SegmentName()), size, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0);
        std::vector<uint8_t> bytes;
        uint32_t cookie = 0;
        EXPECT_NE(cache.Read(0x2400, 0, bytes, cookie), CKR_OK) << size;
        EXPECT_NE(cache.Initialize(), CKR_OK);
        EXPECT_TRUE(cache.Outdated(0x2400, 1));
        EXPECT_TRUE(token.log.empty());
        shmctl(id, IPC_RMID, nullptr);
    }
}

TEST_F(CacheTest, TwoTokensUseTwoSegments)
{
    const std::string other = MakeCardDir();
    WriteTable(other, {FileRec(0x2400, "", "f", 0xD000, 4, 4)});
    WriteCardFile(other, 0x2400, {9, 9, 9, 9});
    FakeCardToken tokenA(card), tokenB(other);
    CFileCacheShm a(&tokenA, serial + "A", kFileTableFid, kFileTableRecords, 0x10000);
    CFileCacheShm b(&tokenB, serial + "B", kFileTableFid, kFileTableRecords, 0x10000);
    EXPECT_NE(a.SegmentName(), b.SegmentName());
    EXPECT_NE(a.MutexName(), b.MutexName());
    std::vector<uint8_t> bytes;
    uint32_t cookie = 0;
    ASSERT_EQ(a.Read(0x2400, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(bytes, obj1);
    ASSERT_EQ(b.Read(0x2400, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 9, 9, 9}));
    RemoveCardDir(other);
}

TEST_F(CacheTest, CreateAndDeleteCardFiles)
{
    FakeCardToken token(card);
    CFileCacheShm cache(&token, serial, kFileTableFid, kFileTableRecords, 0x10000);
    uint32_t cookie = 0;
    EXPECT_EQ(cache.Create(0x2400, 10, tagTEMPACL(0xD000), cookie), QXR_EXISTS);
    TakeLog(token);
    ASSERT_EQ(cache.Create(0x2440, 16, tagTEMPACL(0x9300), cookie), CKR_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(TakeLog(token), "C2440:0:16");
    EXPECT_EQ(std::vector<uint8_t>(token.lastAccess, token.lastAccess + 3), (std::vector<uint8_t>{0x90, 0xB8, 0xB8}));
    EXPECT_EQ(cache.FindRecordByFID(0x2440), 3);  // the first free record
    EXPECT_EQ(cache.FindRecordByFID(INVALID_FID), 4);
    // A write that covers the new file makes its copy whole: no card read after it.
    const std::vector<uint8_t> id = Pattern(16, 3);
    ASSERT_EQ(cache.Write(0x2440, 0, id.data(), 16, cookie), CKR_OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(cache.Read(0x2440, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(bytes, id);
    EXPECT_EQ(TakeLog(token), "W2440:0:16");

    EXPECT_EQ(cache.Delete(0x2440), CKR_OK);
    EXPECT_EQ(TakeLog(token), "D2440:0:0");
    EXPECT_EQ(cache.FindRecordByFID(0x2440), -1);
    EXPECT_EQ(cache.Delete(0x2440), QXR_NOT_FOUND);
    EXPECT_EQ(cache.Read(0x2440, 0, bytes, cookie), QXR_NOT_FOUND);
    EXPECT_TRUE(cache.Outdated(0x2440, cookie));
    uint32_t size = 0;
    EXPECT_EQ(cache.GetSize(0x2420, size), CKR_OK);
    EXPECT_EQ(size, 60u);
    // Table access in whole records only.
    EXPECT_EQ(cache.Read(kFileTableFid, 15, bytes, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(cache.Write(kFileTableFid, 0, bytes.data(), 29, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(cache.Write(kFileTableFid, 1500, id.data(), 30, cookie), CKR_ARGUMENTS_BAD);
}

// Three processes write their own files and read all files at the same
// time, one of them rebuilding the cache now and then: every read of a
// process's own file gives exactly what it wrote, and the card ends equal to
// what the cache serves.
TEST_F(CacheTest, ConcurrentWritersAndRebuildsStayCoherent)
{
    WriteTable(card, {FileRec(0x2400, "", "a", 0xD000, 300, 300), FileRec(0x2420, "", "b", 0xD000, 200, 256),
                      FileRec(0x2440, "", "c", 0xD000, 64, 64)});
    WriteCardFile(card, 0x2400, Pattern(300, 1));
    WriteCardFile(card, 0x2420, Pattern(256, 2));
    WriteCardFile(card, 0x2440, Pattern(64, 3));
    auto p1 = Peer(), p2 = Peer(), p3 = Peer(), check = Peer();
    p1->Send("churn 2400 300 1 0");
    p2->Send("churn 2420 300 2 0");
    p3->Send("churn 2440 300 3 40");
    EXPECT_EQ(p1->Receive(), "0");
    EXPECT_EQ(p2->Receive(), "0");
    EXPECT_EQ(p3->Receive(), "0");
    check->Ask("forgetall");
    for (auto [fid, size] : {std::pair<const char*, size_t>{"2400", 300}, {"2420", 200}, {"2440", 64}}) {
        const std::vector<uint8_t> onCard = ReadCardFile(card, static_cast<uint16_t>(std::stoul(fid, nullptr, 16)));
        EXPECT_EQ(Split(p1->Ask(std::string("read ") + fid))[2], First(size, onCard)) << fid;
    }
}

// More file contents than the heap holds: the files that do not fit get no
// block at load, are never written through a missing block, and get one on
// demand once there is room.
TEST_F(CacheTest, FilesBeyondTheHeapGetBlocksOnDemand)
{
    WriteTable(card, {FileRec(0x2400, "", "a", 0xD000, 60000, 60000), FileRec(0x2420, "", "b", 0xD000, 60000, 60000),
                      FileRec(0x2440, "", "c", 0xD000, 20000, 20000)});
    WriteCardFile(card, 0x2400, Pattern(60000, 1));
    WriteCardFile(card, 0x2420, Pattern(60000, 2));
    const std::vector<uint8_t> c = Pattern(20000, 3);
    WriteCardFile(card, 0x2440, c);
    FakeCardToken token(card);
    CFileCacheShm cache(&token, serial, kFileTableFid, kFileTableRecords, 0x10000);
    std::vector<uint8_t> bytes;
    uint32_t cookie = 0;
    EXPECT_EQ(cache.Read(0x2440, 0, bytes, cookie), CKR_HOST_MEMORY);
    const std::vector<uint8_t> change(10, 0xEE);
    EXPECT_EQ(cache.Write(0x2440, 0, change.data(), 10, cookie), CKR_HOST_MEMORY);
    EXPECT_EQ(ReadCardFile(card, 0x2440), c);
    ASSERT_EQ(cache.Read(0x2400, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(bytes, Pattern(60000, 1));

    ASSERT_EQ(cache.Delete(0x2420), CKR_OK);
    TakeLog(token);
    ASSERT_EQ(cache.Read(0x2440, 0, bytes, cookie), CKR_OK);
    EXPECT_EQ(bytes, c);
    EXPECT_EQ(TakeLog(token), "S2440:0:0 R2440:0:20000");  // no table reload: the segment was sound
}

}  // namespace
}  // namespace fs_test
}  // namespace qx
