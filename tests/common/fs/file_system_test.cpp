// The token file system over the shared cache: the file table's byte layout,
// names, clashes, empty files, resizing, running out of FIDs and records,
// error codes; and, across processes, what one process stores another reads
// without card reads, through shrinking, growing and a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fs_test_util.h"
#include "peer_process.h"

namespace qx {
namespace fs_test {
namespace {

struct FsTest : ::testing::Test {
    std::string card = MakeCardDir();
    std::string serial;
    std::unique_ptr<FakeCardToken> token;
    std::unique_ptr<CFileCacheShm> cache;
    std::unique_ptr<CFileSystemZarq> fs;
    uint32_t cookie = 0;

    void SetUp() override
    {
        serial = std::string("F5") + std::to_string(getpid()) +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        WriteCardFile(card, kFileTableFid, std::vector<uint8_t>(1500, 0));
        token.reset(new FakeCardToken(card));
        cache.reset(new CFileCacheShm(token.get(), serial, kFileTableFid, kFileTableRecords, 0x10000));
        fs.reset(new CFileSystemZarq(cache.get(), token.get(), kFileTableFid, serial));
    }
    void TearDown() override
    {
        fs.reset();
        cache.reset();
        RemoveCardDir(card);
    }

    // The layout a low-level initialisation leaves on the token.
    void InitialiseToken()
    {
        ASSERT_EQ(fs->CreateDirectory("mscp", tagTEMPACL(0), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateDirectory("pkcs11", tagTEMPACL(0), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateDirectory("internal", tagTEMPACL(0), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateFile("mscp", "cmapfile", 0, 3072, tagTEMPACL(0xD000), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateFile("internal", "containermap", 1024, 1024, tagTEMPACL(0xD000), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateFile("", "cardid", 16, 16, tagTEMPACL(0x9300), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateDirectory("tkinfdir", tagTEMPACL(0), cookie), CKR_OK);
        ASSERT_EQ(fs->CreateFile("tkinfdir", "tokeninfo", 48, 48, tagTEMPACL(0xDB00), cookie), CKR_OK);
        TakeLog(*token);
    }

    std::vector<uint8_t> Read(const std::string& dir, const std::string& file, CK_RV expect = CKR_OK)
    {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(fs->ReadFile(dir, file, 0, bytes, cookie), expect) << dir << "/" << file;
        return bytes;
    }
};

std::vector<uint8_t> Record(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Name(const std::string& text, size_t width)
{
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

// Bytes written from the table layout: fid, dname[10], fname[12], acl, size,
// capacity, little-endian.
TEST_F(FsTest, FileTableLayoutGolden)
{
    InitialiseToken();
    const std::vector<uint8_t> table = ReadCardFile(card, kFileTableFid);
    ASSERT_EQ(table.size(), 1500u);
    const std::vector<std::vector<uint8_t>> expected = {
        Record({{0xFF, 0xFF}, Name("mscp", 10), Name("", 12), {0, 0, 0, 0, 0, 0}}),
        Record({{0xFF, 0xFF}, Name("pkcs11", 10), Name("", 12), {0, 0, 0, 0, 0, 0}}),
        Record({{0xFF, 0xFF}, Name("internal", 10), Name("", 12), {0, 0, 0, 0, 0, 0}}),
        Record({{0x00, 0x24}, Name("mscp", 10), Name("cmapfile", 12), {0x00, 0xD0, 0x00, 0x00, 0x00, 0x0C}}),
        Record({{0x20, 0x24}, Name("internal", 10), Name("containermap", 12), {0x00, 0xD0, 0x00, 0x04, 0x00, 0x04}}),
        Record({{0x40, 0x24}, Name("", 10), Name("cardid", 12), {0x00, 0x93, 0x10, 0x00, 0x10, 0x00}}),
        Record({{0xFF, 0xFF}, Name("tkinfdir", 10), Name("", 12), {0, 0, 0, 0, 0, 0}}),
        Record({{0x60, 0x24}, Name("tkinfdir", 10), Name("tokeninfo", 12), {0x00, 0xDB, 0x30, 0x00, 0x30, 0x00}}),
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::vector<uint8_t>(table.begin() + 30 * i, table.begin() + 30 * (i + 1)), expected[i]) << i;
    EXPECT_TRUE(std::all_of(table.begin() + 240, table.end(), [](uint8_t b) { return b == 0; }));
    // The card files, with the access bytes their rule words give.
    EXPECT_EQ(ReadCardFile(card, 0x2400).size(), 3072u);
    EXPECT_EQ(ReadCardFile(card, 0x2460).size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(token->lastAccess, token->lastAccess + 3), (std::vector<uint8_t>{0x90, 0x90, 0x96}));
    // A second view of the token reads the same table back.
    CFileSystemZarq again(cache.get(), token.get(), kFileTableFid, serial);
    EXPECT_EQ(again.FindRecordByNAME("internal", "containermap"), 4);
    EXPECT_EQ(again.FindRecordByNAME("", "cardid"), 5);
}

TEST_F(FsTest, FullWidthNamesAreStoredWithoutTerminatorAndFound)
{
    ASSERT_EQ(fs->CreateDirectory("abcdefghij", tagTEMPACL(0), cookie), CKR_OK);
    ASSERT_EQ(fs->CreateFile("abcdefghij", "containermap", 5, 5, tagTEMPACL(0xD000), cookie), CKR_OK);
    ASSERT_EQ(fs->CreateFile("abcdefghij", "containerma", 5, 5, tagTEMPACL(0xD000), cookie), CKR_OK);
    const std::vector<uint8_t> table = ReadCardFile(card, kFileTableFid);
    EXPECT_EQ(std::string(table.begin() + 30 + 2, table.begin() + 30 + 24), "abcdefghijcontainermap");
    std::vector<std::string> dirs, files;
    ASSERT_EQ(fs->EnumFiles("abcdefghij", dirs, files, cookie), CKR_OK);
    EXPECT_EQ(files, (std::vector<std::string>{"containermap", "containerma"}));
    EXPECT_TRUE(dirs.empty());
    dirs.clear();
    files.clear();
    ASSERT_EQ(fs->EnumFiles("", dirs, files, cookie), CKR_OK);
    EXPECT_EQ(dirs, (std::vector<std::string>{"abcdefghij"}));
    EXPECT_TRUE(files.empty());
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    ASSERT_EQ(fs->WriteFile("abcdefghij", "containermap", 0, data.data(), 5, cookie), CKR_OK);
    EXPECT_EQ(Read("abcdefghij", "containermap"), data);
    EXPECT_EQ(Read("abcdefghij", "containerm", QXR_FILE_NOT_FOUND), std::vector<uint8_t>());
    EXPECT_EQ(fs->CreateDirectory("abcdefghijk", tagTEMPACL(0), cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->CreateFile("", "containermapX", 1, 1, tagTEMPACL(0), cookie), CKR_ARGUMENTS_BAD);
}

TEST_F(FsTest, RootFilesAndListings)
{
    InitialiseToken();
    std::vector<std::string> dirs, files;
    ASSERT_EQ(fs->EnumFiles("", dirs, files, cookie), CKR_OK);
    EXPECT_EQ(dirs, (std::vector<std::string>{"mscp", "pkcs11", "internal", "tkinfdir"}));
    EXPECT_EQ(files, (std::vector<std::string>{"cardid"}));
    const std::vector<uint8_t> id = Pattern(16, 9);
    ASSERT_EQ(fs->WriteFile("", "cardid", 0, id.data(), 16, cookie), CKR_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(Read("", "cardid"), id);
    EXPECT_FALSE(fs->Outdated("", "cardid", cookie));
    EXPECT_TRUE(fs->Outdated("", "cardid", cookie + 1));
    EXPECT_TRUE(fs->Outdated("", "nofile", cookie));
    EXPECT_TRUE(fs->Outdated("pkcs11", 0));
    EXPECT_FALSE(fs->Outdated("toolongname", 0));
    // Logically empty file: nothing read, no version.
    EXPECT_TRUE(Read("mscp", "cmapfile").empty());
    EXPECT_EQ(cookie, 0u);
    uint32_t size = 0;
    ASSERT_EQ(fs->GetFileSize("internal", "containermap", size), CKR_OK);
    EXPECT_EQ(size, 1024u);
}

TEST_F(FsTest, EmptyFileHasNoCardFile)
{
    InitialiseToken();
    ASSERT_EQ(fs->CreateFile("pkcs11", "empty", 0, 0, tagTEMPACL(0xD000), cookie), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W6F01:240:30");  // the table record only
    EXPECT_EQ(fs->Records()[8].fid, EMPTY_FILE_FID);
    cookie = 77;
    EXPECT_TRUE(Read("pkcs11", "empty").empty());
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(fs->DeleteDirectory("pkcs11"), QXR_DIR_NOT_EMPTY);
    ASSERT_EQ(fs->DeleteFile("pkcs11", "empty"), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W6F01:240:30");
    EXPECT_EQ(fs->DeleteDirectory("pkcs11"), CKR_OK);
    EXPECT_EQ(fs->DeleteDirectory("pkcs11"), QXR_DIR_NOT_FOUND);
}

TEST_F(FsTest, NameClashes)
{
    InitialiseToken();
    EXPECT_EQ(fs->CreateFile("pkcs11", "mscp", 1, 1, tagTEMPACL(0xD000), cookie), QXR_FILE_EXISTS);
    EXPECT_EQ(fs->CreateFile("mscp", "cmapfile", 1, 1, tagTEMPACL(0xD000), cookie), QXR_FILE_EXISTS);
    EXPECT_EQ(fs->CreateFile("nodir", "x", 1, 1, tagTEMPACL(0xD000), cookie), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->CreateDirectory("containermap", tagTEMPACL(0), cookie), CKR_ARGUMENTS_BAD);  // 12 > 10
    EXPECT_EQ(fs->CreateDirectory("cmapfile", tagTEMPACL(0), cookie), QXR_DIR_EXISTS);         // a file in mscp
    EXPECT_EQ(fs->CreateDirectory("cardid", tagTEMPACL(0), cookie), QXR_DIR_EXISTS);           // a root file
    EXPECT_EQ(fs->CreateDirectory("pkcs11", tagTEMPACL(0), cookie), QXR_DIR_EXISTS);
    EXPECT_EQ(fs->CreateDirectory("", tagTEMPACL(0), cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->CreateFile("pkcs11", "big", 11, 10, tagTEMPACL(0xD000), cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(TakeLog(*token), "");
}

TEST_F(FsTest, ErrorCodesOfEveryOperation)
{
    InitialiseToken();
    std::vector<uint8_t> bytes;
    std::vector<std::string> dirs, files;
    uint32_t size = 0;
    tagTEMPACL acl;
    const std::string longDir(11, 'd');
    EXPECT_EQ(fs->ReadFile(longDir, "f", 0, bytes, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->ReadFile("pkcs11", "", 0, bytes, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->WriteFile("pkcs11", std::string(13, 'f'), 0, bytes.data(), 0, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->EnumFiles(longDir, dirs, files, cookie), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(fs->EnumFiles("nodir", dirs, files, cookie), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->ReadFile("nodir", "f", 0, bytes, cookie), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->ReadFile("pkcs11", "f", 0, bytes, cookie), QXR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->DeleteFile("pkcs11", "f"), QXR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->GetFileSize("nodir", "f", size), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->ResizeFile("pkcs11", "f", 1, cookie, nullptr), QXR_FILE_NOT_FOUND);
    EXPECT_EQ(fs->DeleteDirectory("nodir"), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->DeleteDirectory("mscp"), QXR_DIR_NOT_EMPTY);
    // Writes beyond the card file.
    const std::vector<uint8_t> data(17, 1);
    EXPECT_EQ(fs->WriteFile("", "cardid", 0, data.data(), 17, cookie), CKR_DEVICE_MEMORY);
    // Rule words.
    ASSERT_EQ(fs->GetFileACL("tkinfdir", "tokeninfo", acl), CKR_OK);
    EXPECT_EQ(acl.word, 0xDB00);
    ASSERT_EQ(fs->GetFileACL("", "cardid", acl), CKR_OK);
    EXPECT_EQ(acl.word, 0x9300);
    ASSERT_EQ(fs->GetFileACL("mscp", "", acl), CKR_OK);
    EXPECT_EQ(acl.word, 0);
    EXPECT_EQ(fs->GetFileACL("nodir", "", acl), QXR_DIR_NOT_FOUND);
    EXPECT_EQ(fs->GetFileACL("mscp", "nofile", acl), QXR_FILE_NOT_FOUND);
}

TEST_F(FsTest, RootRuleWordIsThatOfTheFirstRecord)
{
    ASSERT_EQ(fs->CreateDirectory("first", tagTEMPACL(0x1234), cookie), CKR_OK);
    tagTEMPACL acl;
    ASSERT_EQ(fs->GetFileACL("", "", acl), CKR_OK);
    EXPECT_EQ(acl.word, 0x1234);
}

TEST_F(FsTest, ResizeKeepsALargeEnoughCardFile)
{
    InitialiseToken();
    // System file: never beyond its fixed size; within it only the size changes.
    EXPECT_EQ(fs->ResizeFile("mscp", "cmapfile", 3073, cookie, nullptr), CKR_DEVICE_MEMORY);
    const std::vector<uint8_t> map = Pattern(100, 4);
    ASSERT_EQ(fs->ResizeFile("mscp", "cmapfile", 100, cookie, map.data()), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W2400:0:100 W6F01:90:30");
    EXPECT_EQ(fs->Records()[3].capacity, 3072);
    EXPECT_EQ(Read("mscp", "cmapfile"), map);
    // Written only in part since its creation: the whole card file is fetched once.
    EXPECT_EQ(TakeLog(*token), "S2400:0:0 R2400:0:3072");
    // The token-information file is 48 bytes and may be rewritten at that size.
    const std::vector<uint8_t> info = Pattern(48, 2);
    ASSERT_EQ(fs->ResizeFile("tkinfdir", "tokeninfo", 48, cookie, info.data()), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W2460:0:48");

    // A file that holds nothing yet is written in place, then its size recorded.
    ASSERT_EQ(fs->CreateFile("pkcs11", "obj", 0, 200, tagTEMPACL(0xD000), cookie), CKR_OK);
    TakeLog(*token);
    const std::vector<uint8_t> big = Pattern(200, 1);
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 200, cookie, big.data()), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W2480:0:200 W6F01:240:30");

    // Once it holds bytes, new contents of any size within the capacity go
    // to a new card file of the same capacity, the record switches to it and
    // the old one is deleted; the new copy is fetched for its version.
    const std::vector<uint8_t> small = Pattern(100, 3);
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 100, cookie, small.data()), CKR_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(TakeLog(*token), "L0000:0:0 C24A0:0:200 W24A0:0:100 W6F01:240:30 D2480:0:0 S24A0:0:0 R24A0:0:200");
    EXPECT_EQ(fs->Records()[8].capacity, 200);
    EXPECT_EQ(fs->Records()[8].size, 100);
    EXPECT_EQ(Read("pkcs11", "obj"), small);
    const std::vector<uint8_t> mid = Pattern(150, 5);
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 150, cookie, mid.data()), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "L0000:0:0 C2480:0:200 W2480:0:150 W6F01:240:30 D24A0:0:0 S2480:0:0 R2480:0:200");
    EXPECT_EQ(Read("pkcs11", "obj"), mid);
    // The same bytes again: nothing to send.
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 150, cookie, mid.data()), CKR_OK);
    ASSERT_EQ(fs->WriteFile("pkcs11", "obj", 10, mid.data() + 10, 20, cookie), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "");
    // A write into the held bytes moves the whole file, patched; past the
    // size it is a plain write.
    std::vector<uint8_t> patched = mid;
    std::fill(patched.begin() + 10, patched.begin() + 30, 0xEE);
    ASSERT_EQ(fs->WriteFile("pkcs11", "obj", 10, patched.data() + 10, 20, cookie), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "L0000:0:0 C24A0:0:200 W24A0:0:150 W6F01:240:30 D2480:0:0 S24A0:0:0 R24A0:0:200");
    EXPECT_EQ(Read("pkcs11", "obj"), patched);
    ASSERT_EQ(fs->WriteFile("pkcs11", "obj", 150, big.data(), 50, cookie), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W24A0:150:50");
    EXPECT_EQ(fs->Records()[8].size, 150);

    const std::vector<uint8_t> large = Pattern(300, 6);
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 300, cookie, large.data()), CKR_OK);
    // Beyond the capacity: the same move to a larger card file.
    EXPECT_EQ(TakeLog(*token), "L0000:0:0 C2480:0:300 W2480:0:300 W6F01:240:30 D24A0:0:0 S2480:0:0 R2480:0:300");
    const int index = fs->FindRecordByNAME("pkcs11", "obj");
    ASSERT_GE(index, 0);
    EXPECT_EQ(fs->Records()[index].capacity, 300);
    EXPECT_EQ(fs->Records()[index].size, 300);
    EXPECT_EQ(Read("pkcs11", "obj"), large);
    EXPECT_EQ(ReadCardFile(card, fs->Records()[index].fid), large);

    // Shorter, with bytes the file holds already (a trailing record dropped):
    // only the size record changes, one write a cut leaves old or new.
    const std::vector<uint8_t> head(large.begin(), large.begin() + 260);
    ASSERT_EQ(fs->ResizeFile("pkcs11", "obj", 260, cookie, head.data()), CKR_OK);
    EXPECT_EQ(TakeLog(*token), "W6F01:240:30");
    EXPECT_EQ(fs->Records()[index].size, 260);
    EXPECT_EQ(Read("pkcs11", "obj"), head);
}

TEST_F(FsTest, RunningOutOfFileIdsAndRecords)
{
    InitialiseToken();
    // Every candidate FID already on the card, in files the card will not delete.
    for (uint32_t fid = 0x2480; fid <= 0x33E0; fid += 0x20)
        WriteCardFile(card, static_cast<uint16_t>(fid), std::vector<uint8_t>(1, 0));
    token->refuseDeletes = true;
    EXPECT_EQ(fs->CreateFile("pkcs11", "x", 1, 1, tagTEMPACL(0xD000), cookie), CKR_GENERAL_ERROR);
    token->refuseDeletes = false;
    for (uint32_t fid = 0x2480; fid <= 0x33E0; fid += 0x20) {
        char name[8];
        std::snprintf(name, sizeof name, "%04X", fid);
        unlink((card + "/" + name).c_str());
    }
    // 8 records used by the initialisation, 42 left.
    for (int i = 0; i < 42; ++i)
        ASSERT_EQ(fs->CreateFile("pkcs11", "o" + std::to_string(i), 8, 8, tagTEMPACL(0xD000), cookie), CKR_OK) << i;
    EXPECT_EQ(fs->CreateFile("pkcs11", "one-more", 8, 8, tagTEMPACL(0xD000), cookie), CKR_DEVICE_MEMORY);
    EXPECT_EQ(fs->CreateFile("pkcs11", "empty", 0, 0, tagTEMPACL(0xD000), cookie), CKR_DEVICE_MEMORY);
    EXPECT_EQ(fs->CreateDirectory("more", tagTEMPACL(0), cookie), CKR_DEVICE_MEMORY);
    ASSERT_EQ(fs->DeleteFile("pkcs11", "o7"), CKR_OK);
    ASSERT_EQ(fs->CreateFile("pkcs11", "again", 8, 8, tagTEMPACL(0xD000), cookie), CKR_OK);
    EXPECT_EQ(fs->FindRecordByNAME("pkcs11", "again"), 15);
}

// A creation cut short after the card made its file (the record write and
// the clean-up both failed) leaves a card file no record names; the cache
// read the record back from the card, so it keeps no record of it. The next
// creation deletes the card file and may take the FID again, at the same
// index in the table and the cache; card files outside the FIDs new files
// get stay.
TEST_F(FsTest, CardFilesNoRecordNamesAreDeletedByTheNextCreation)
{
    InitialiseToken();
    auto CardFileExists = [&](uint16_t fid) { return access(token->PathOf(fid).c_str(), F_OK) == 0; };
    token->failNextWrite = true;
    token->failNextDelete = true;
    EXPECT_NE(fs->CreateFile("pkcs11", "cut", 0, 8, tagTEMPACL(0xD000), cookie), CKR_OK);
    EXPECT_TRUE(CardFileExists(0x2480));
    EXPECT_EQ(cache->FindRecordByFID(0x2480), -1);
    WriteCardFile(card, 0x24A0, std::vector<uint8_t>(4, 1));  // no cache record either
    const uint16_t kept[] = {0x2481, 0x2F01, 0x3400, 0x3F02};
    for (uint16_t fid : kept) WriteCardFile(card, fid, std::vector<uint8_t>(2, 2));

    ASSERT_EQ(fs->CreateFile("pkcs11", "next", 0, 8, tagTEMPACL(0xD000), cookie), CKR_OK);
    const int index = fs->FindRecordByNAME("pkcs11", "next");
    ASSERT_GE(index, 0);
    EXPECT_EQ(fs->Records()[index].fid, 0x2480);
    EXPECT_EQ(cache->FindRecordByFID(0x2480), index);
    EXPECT_FALSE(CardFileExists(0x24A0));
    for (uint16_t fid : kept) EXPECT_TRUE(CardFileExists(fid)) << std::hex << fid;
    EXPECT_EQ(fs->FindRecordByFID(0x24A0), -1);
}

// A card as found: initialised, its cmapfile (0x2400) 1000 bytes of a card
// file too small for its fixed size, and "pkcs11/obj" (0x2480) 200 bytes.
void WriteCardWithObj(const std::string& card, const std::vector<uint8_t>& cmap, const std::vector<uint8_t>& obj)
{
    WriteTable(
        card,
        {FileRec(DIRECTORY_FID, "mscp", "", 0, 0, 0), FileRec(DIRECTORY_FID, "pkcs11", "", 0, 0, 0),
         FileRec(DIRECTORY_FID, "internal", "", 0, 0, 0), FileRec(0x2400, "mscp", "cmapfile", 0xD000, 1000, 1000),
         FileRec(0x2420, "internal", "containermap", 0xD000, 1024, 1024), FileRec(0x2440, "", "cardid", 0x9300, 16, 16),
         FileRec(DIRECTORY_FID, "tkinfdir", "", 0, 0, 0), FileRec(0x2460, "tkinfdir", "tokeninfo", 0xDB00, 48, 48),
         FileRec(0x2480, "pkcs11", "obj", 0xD000, 200, 200)});
    WriteCardFile(card, 0x2400, cmap);
    WriteCardFile(card, 0x2420, std::vector<uint8_t>(1024, 0));
    WriteCardFile(card, 0x2440, std::vector<uint8_t>(16, 0));
    WriteCardFile(card, 0x2460, std::vector<uint8_t>(48, 0));
    WriteCardFile(card, 0x2480, obj);
}

// "pkcs11/part" (0x24A0) in record 9: 100 bytes in a card file of 200.
void AddPartlyFilledFile(const std::string& card, const std::vector<uint8_t>& part)
{
    std::vector<uint8_t> table = ReadCardFile(card, kFileTableFid);
    FileRec(0x24A0, "pkcs11", "part", 0xD000, 100, 200).Encode(table.data() + 9 * kFileRecordSize);
    WriteCardFile(card, kFileTableFid, table);
    std::vector<uint8_t> contents = part;
    contents.resize(200, 0);
    WriteCardFile(card, 0x24A0, contents);
}

// The records in which a table differs from the card's: empty when none.
std::string DiffersFromTheCard(const std::vector<tagFILE_RECORD>& records, const std::string& card)
{
    const std::vector<uint8_t> table = ReadCardFile(card, kFileTableFid);
    std::string out;
    for (size_t i = 0; i < records.size(); ++i) {
        std::vector<uint8_t> mine(kFileRecordSize);
        records[i].Encode(mine.data());
        const std::vector<uint8_t> theirs(table.begin() + i * kFileRecordSize,
                                          table.begin() + (i + 1) * kFileRecordSize);
        if (mine != theirs) out += std::to_string(i) + ": " + Hex(mine) + " card " + Hex(theirs) + "; ";
    }
    return out;
}

// Card files of the FIDs new files get that no record of the card's table names.
std::string UnnamedCardFiles(FakeCardToken& token, const std::string& card)
{
    const std::vector<uint8_t> table = ReadCardFile(card, kFileTableFid);
    std::vector<uint16_t> onCard;
    token.GetFileList(onCard);
    std::string out;
    for (uint16_t fid : onCard) {
        if (!CFileSystemZarq::IsNewFileFid(fid)) continue;
        bool named = false;
        for (size_t i = 0; i + kFileRecordSize <= table.size(); i += kFileRecordSize)
            named = named || tagFILE_RECORD::Decode(table.data() + i).fid == fid;
        if (!named) out += Hex({uint8_t(fid >> 8), uint8_t(fid)}) + " ";
    }
    return out;
}

// Each operation cut by a power loss at each of its card commands, the
// command carried out or not. Once the power is back: the cache's table is
// the card's (a table write whose answer was lost is read back), the file
// reads whole, as it was or as it was to become, from the card file its
// record names; and the next creation leaves no card file that no record
// names. A move to a larger card file makes and writes the new one before
// the record names it, so no cut loses the file.
TEST_F(FsTest, CutAtEveryCardCommandLosesNothingAndTheCacheFollowsTheCard)
{
    const std::vector<uint8_t> cmap = Pattern(1000, 3), obj = Pattern(200, 7), grown = Pattern(300, 9),
                               cmapGrown = Pattern(1500, 11);
    // Every byte differs from the old contents: a write in place cut short shows.
    const std::vector<uint8_t> shrunk = Pattern(120, 13), part = Pattern(100, 17);
    const std::string gone = "gone";
    struct Case {
        const char* what;
        const char* dir;
        const char* file;  // the file checked afterwards
        std::function<CK_RV(CFileSystemZarq&, uint32_t&)> act;
        std::vector<std::string> outcomes;  // before, after
    } cases[] = {
        {"move to a larger card file",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("pkcs11", "obj", 300, c, grown.data()); },
         {Hex(obj), Hex(grown)}},
        {"system file moved and back to its FID",
         "mscp",
         "cmapfile",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("mscp", "cmapfile", 1500, c, cmapGrown.data()); },
         {Hex(cmap), Hex(cmapGrown)}},
        {"smaller",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("pkcs11", "obj", 120, c, shrunk.data()); },
         {Hex(obj), Hex(shrunk)}},
        {"shorter, its bytes held already",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("pkcs11", "obj", 120, c, obj.data()); },
         {Hex(obj), Hex(std::vector<uint8_t>(obj.begin(), obj.begin() + 120))}},
        {"larger within the capacity",
         "pkcs11",
         "part",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("pkcs11", "part", 180, c, grown.data()); },
         {Hex(part), Hex(std::vector<uint8_t>(grown.begin(), grown.begin() + 180))}},
        {"same size",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.ResizeFile("pkcs11", "obj", 200, c, grown.data()); },
         {Hex(obj), Hex(std::vector<uint8_t>(grown.begin(), grown.begin() + 200))}},
        {"write into the held bytes",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.WriteFile("pkcs11", "obj", 0, grown.data(), 200, c); },
         {Hex(obj), Hex(std::vector<uint8_t>(grown.begin(), grown.begin() + 200))}},
        {"creation",
         "pkcs11",
         "new",
         [&](CFileSystemZarq& f, uint32_t& c) { return f.CreateFile("pkcs11", "new", 0, 64, tagTEMPACL(0xD000), c); },
         {gone, Hex({})}},
        {"deletion",
         "pkcs11",
         "obj",
         [&](CFileSystemZarq& f, uint32_t&) { return f.DeleteFile("pkcs11", "obj"); },
         {Hex(obj), gone}},
    };
    auto reopen = [&] {
        fs.reset();
        cache.reset();
        token.reset();
        RemoveCardDir(card);
        card = MakeCardDir();
        WriteCardWithObj(card, cmap, obj);
        AddPartlyFilledFile(card, part);
        token.reset(new FakeCardToken(card));
        cache.reset(new CFileCacheShm(token.get(), serial, kFileTableFid, kFileTableRecords, 0x10000));
        fs.reset(new CFileSystemZarq(cache.get(), token.get(), kFileTableFid, serial));
        // Every file read once: the cache holds the copies a cut must not leave stale.
        Read("mscp", "cmapfile");
        Read("pkcs11", "obj");
        Read("pkcs11", "part");
        TakeLog(*token);
    };
    auto contents = [&](const Case& c) {
        std::vector<uint8_t> bytes;
        const CK_RV rv = fs->ReadFile(c.dir, c.file, 0, bytes, cookie);
        if (rv == QXR_FILE_NOT_FOUND) return gone;
        if (rv != CKR_OK) return "failed " + std::to_string(rv);
        // The card file the record names holds what the cache gave.
        const int index = fs->FindRecordByNAME(c.dir, c.file);
        const std::vector<uint8_t> onCard = ReadCardFile(card, fs->Records()[index].fid);
        if (onCard.size() < bytes.size() || !std::equal(bytes.begin(), bytes.end(), onCard.begin()))
            return "not on the card: " + Hex(bytes);
        return Hex(bytes);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        ASSERT_EQ(c.act(*fs, cookie), CKR_OK);
        const size_t commands = token->log.size();
        EXPECT_EQ(contents(c), c.outcomes[1]);
        for (size_t cut = 0; cut < commands; ++cut) {
            for (bool runs : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "cut at command " << cut << (runs ? ", carried out" : ""));
                reopen();
                token->commandsBeforeCut = static_cast<int>(cut);
                token->cutCommandRuns = runs;
                c.act(*fs, cookie);
                token->powerCut = false;

                ASSERT_EQ(fs->CheckUpdate(), CKR_OK);
                EXPECT_EQ(DiffersFromTheCard(fs->Records(), card), "");
                const std::string after = contents(c);
                EXPECT_TRUE(after == c.outcomes[0] || after == c.outcomes[1]) << after;
                ASSERT_EQ(fs->CreateFile("pkcs11", "next", 0, 8, tagTEMPACL(0xD000), cookie), CKR_OK);
                EXPECT_EQ(UnnamedCardFiles(*token, card), "");
                EXPECT_EQ(contents(c), after);
                EXPECT_EQ(DiffersFromTheCard(fs->Records(), card), "");
            }
        }
    }
}

// Across processes: a stored file is read by the others from the shared
// cache; shrinking keeps the card file; a rebuild in a third process leaves
// the shrunk file intact for everyone.
TEST(FsAcrossProcesses, ChangesAreSeenWithoutCardReadsAndSurviveARebuild)
{
    const std::string card = MakeCardDir();
    WriteInitialisedCard(card);
    const std::string serial = "F5X" + std::to_string(getpid());
    PeerProcess p1(TokenActor(card, serial)), p2(TokenActor(card, serial)), p3(TokenActor(card, serial));
    auto word = [](const std::string& s, int n) {
        std::istringstream in(s);
        std::string w;
        for (int i = 0; i <= n; ++i) in >> w;
        return w;
    };

    const std::vector<uint8_t> first = Pattern(200, 1);
    ASSERT_EQ(p1.Ask("fscreate pkcs11 obj 200 200"), "0");
    ASSERT_EQ(word(p1.Ask("fswrite pkcs11 obj 0 " + Hex(first)), 0), "0");
    EXPECT_EQ(word(p2.Ask("fsread pkcs11 obj"), 2), Hex(first));
    EXPECT_EQ(p2.Ask("log"), "");

    // Same length, shorter (card file kept), longer (re-created): all seen, no reads.
    for (const std::vector<uint8_t>& next : {Pattern(200, 2), Pattern(120, 3), Pattern(260, 4)}) {
        const std::string before = word(p2.Ask("fsread pkcs11 obj"), 1);
        ASSERT_EQ(word(p1.Ask("fsresize pkcs11 obj " + Hex(next)), 0), "0");
        EXPECT_EQ(p2.Ask("fsoutdated pkcs11 obj " + before), "1");
        EXPECT_EQ(word(p2.Ask("fsread pkcs11 obj"), 2), Hex(next)) << next.size();
        EXPECT_EQ(p2.Ask("log"), "");
    }

    const std::vector<uint8_t> shrunk = Pattern(100, 5);
    ASSERT_EQ(word(p1.Ask("fsresize pkcs11 obj " + Hex(shrunk)), 0), "0");
    ASSERT_EQ(p3.Ask("fsinit"), "0");  // full refresh: the cache forgets everything
    EXPECT_EQ(word(p2.Ask("fsread pkcs11 obj"), 2), Hex(shrunk));
    EXPECT_EQ(p2.Ask("log"), "S24A0:0:0 R24A0:0:260");  // the whole card file, the logical size returned
    EXPECT_EQ(word(p1.Ask("fsread pkcs11 obj"), 2), Hex(shrunk));
    RemoveCardDir(card);
}

// One process creates and deletes files while another lists: the other sees
// each change at once, and both find a file at the same table index.
TEST(FsAcrossProcesses, TableChangesAreSeenAtTheSameIndex)
{
    const std::string card = MakeCardDir();
    WriteInitialisedCard(card);
    const std::string serial = "F5T" + std::to_string(getpid());
    PeerProcess p1(TokenActor(card, serial)), p2(TokenActor(card, serial));
    ASSERT_EQ(p1.Ask("fscreate pkcs11 a 4 4"), "0");
    ASSERT_EQ(p1.Ask("fscreate pkcs11 b 4 4"), "0");
    EXPECT_EQ(p2.Ask("fslist pkcs11"), "0 a b");
    ASSERT_EQ(p1.Ask("fsdelete pkcs11 a"), "0");
    EXPECT_EQ(p2.Ask("fslist pkcs11"), "0 b");
    ASSERT_EQ(p2.Ask("fscreate pkcs11 c 0 0"), "0");  // the freed record, first free
    ASSERT_EQ(p1.Ask("fscreate pkcs11 d 4 4"), "0");
    EXPECT_EQ(p1.Ask("fslist pkcs11"), "0 c b d");
    for (const char* name : {"b", "c", "d"})
        EXPECT_EQ(p1.Ask(std::string("fsindex pkcs11 ") + name), p2.Ask(std::string("fsindex pkcs11 ") + name));
    EXPECT_EQ(p2.Ask("fsindex pkcs11 c"), "0 8");
    EXPECT_EQ(p2.Ask("fscreate pkcs11 b 1 1"), "80100026");
    EXPECT_EQ(p2.Ask("fslist -"), "0 d:mscp d:pkcs11 d:internal d:tkinfdir cardid");
    RemoveCardDir(card);
}

}  // namespace
}  // namespace fs_test
}  // namespace qx
