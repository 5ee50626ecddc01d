// Object store: the object file layout, refresh and change reports between
// two views of one token, in-place and resized updates, key file identifiers
// and deletion rules.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "common/algs/pk/attr_template.h"
#include "store_test_util.h"

namespace qx {
namespace store_test {
namespace {

class StoreTest : public ::testing::Test, public CardFixtureBase {
protected:
    bool CardFileExists(uint16_t fid)
    {
        struct stat st;
        return stat(a.token.PathOf(fid).c_str(), &st) == 0;
    }
    TokenView a{dir, serial};
};

TEST_F(StoreTest, ExampleObjectFileIsByteExact)
{
    auto obj = std::make_shared<IObj>(7);
    const uint8_t cls[4] = {0, 0, 0, 0};
    const uint8_t token = 1;
    ASSERT_EQ(obj->SetAttr(CKA_CLASS, cls, 4), CKR_OK);
    ASSERT_EQ(obj->SetAttr(CKA_TOKEN, &token, 1), CKR_OK);
    ASSERT_EQ(obj->SetAttr(CKA_LABEL, nullptr, 0), CKR_OK);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);

    const std::vector<uint8_t> golden = {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"data0001"});
    EXPECT_EQ(Hex(a.ReadObjectFile("data0001")), Hex(golden));
    uint32_t size = 0;
    tagTEMPACL acl;
    ASSERT_EQ(a.fs.GetFileSize("pkcs11", "data0001", size), CKR_OK);
    ASSERT_EQ(a.fs.GetFileACL("pkcs11", "data0001", acl), CKR_OK);
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(acl.word, 0xD000);
    // A CK_ULONG-valued vendor attribute sorts last and is kept in 4 bytes.
    std::vector<uint8_t> bytes;
    auto key = MakeRsaKey(CKO_PUBLIC_KEY, {0xC1, 0xC2}, 0x8000, false);
    ASSERT_EQ(CStoreZarq::Serialize(*key, bytes), CKR_OK);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(Hex({bytes.end() - 12, bytes.end()}),
              "0001008004000000"
              "00800000");
}

TEST_F(StoreTest, ObjectReadBackByAnotherViewWithSameAttributes)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);

    TokenView b(dir, serial);
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(removed.empty() && updated.empty());
    std::vector<uint8_t> mine, theirs;
    ASSERT_EQ(CStoreZarq::Serialize(*obj, mine), CKR_OK);
    ASSERT_EQ(CStoreZarq::Serialize(*added.front(), theirs), CKR_OK);
    EXPECT_EQ(Hex(mine), Hex(theirs));
}

TEST_F(StoreTest, IncompleteRecordLeavesTheObjectAbsent)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    std::vector<uint8_t> file = a.ReadObjectFile("data0001");

    TokenView b(dir, serial);
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    IObjPtr held = added.front();
    held->SetID(2);

    for (size_t cut : {file.size() - 1, size_t(5), size_t(3)}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(CStoreZarq::CreateObject(file.data(), cut), nullptr);
    }
    uint32_t cookie = 0;
    ASSERT_EQ(a.fs.ResizeFile("pkcs11", "data0001", static_cast<uint32_t>(file.size() - 1), cookie, file.data()),
              CKR_OK);
    added.clear();
    ASSERT_EQ(b.store.CheckUpdate(ObjList{held}, added, removed, updated), CKR_OK);
    EXPECT_TRUE(added.empty());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.front(), held);
}

// Every change goes to a new card file (the old one holds the object until
// the table names the new); storing the value the card holds sends nothing.
TEST_F(StoreTest, UpdateGoesToANewCardFileRepeatedValueSendsNothingNoSpuriousChange)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    ObjList added, removed, updated;
    ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);

    struct Case {
        std::vector<uint8_t> value;
        bool cardFileRecreated;
    } cases[] = {{{9, 9, 9}, true},
                 {{9, 9, 9}, false},
                 {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.size());
        ASSERT_EQ(obj->SetAttr<CKA_VALUE>(c.value), CKR_OK);
        a.token.log.clear();
        ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
        bool created = false;
        for (const CardCommand& cmd : a.token.log) created = created || cmd.kind == 'C' || cmd.kind == 'D';
        EXPECT_EQ(created, c.cardFileRecreated);
        std::vector<uint8_t> expected;
        ASSERT_EQ(CStoreZarq::Serialize(*obj, expected), CKR_OK);
        EXPECT_EQ(Hex(a.ReadObjectFile("data0001")), Hex(expected));
        EXPECT_EQ(a.ObjectFiles().size(), 1u);

        added.clear(), removed.clear(), updated.clear();
        ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);
        EXPECT_TRUE(added.empty() && removed.empty() && updated.empty());
    }
}

TEST_F(StoreTest, ChangeByAnotherViewReportedOnceAndAppliedInPlace)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    ObjList added, removed, updated;
    ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);

    TokenView b(dir, serial);
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    IObjPtr theirs = added.front();
    theirs->SetID(9);
    // Same length: only the file's version tells the change.
    ASSERT_EQ(theirs->SetAttr<CKA_VALUE>(ByteVector{7, 7, 7}), CKR_OK);
    ASSERT_EQ(b.store.StoreObj(theirs), CKR_OK);

    for (int round = 0; round < 2; ++round) {
        added.clear(), removed.clear(), updated.clear();
        ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);
        EXPECT_TRUE(added.empty() && removed.empty());
        EXPECT_EQ(updated.size(), round == 0 ? 1u : 0u);
    }
    ByteVector value;
    ASSERT_EQ(obj->GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_EQ(value, (ByteVector{7, 7, 7}));
    EXPECT_EQ(obj->GetID(), 2u);
}

// A change stored from a copy under the object's handle: the store goes on
// holding the object it held, so another view's later change still reaches
// that object, and the copy is left out of every report.
TEST_F(StoreTest, ChangeStoredFromACopyKeepsTheHeldObject)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    IObjPtr staged = obj->Copy();
    ASSERT_EQ(staged->SetAttr<CKA_VALUE>(ByteVector{4, 5}), CKR_OK);
    ASSERT_EQ(a.store.StoreObj(staged), CKR_OK);
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"data0001"});

    TokenView b(dir, serial);
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    ByteVector value;
    ASSERT_EQ(added.front()->GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_EQ(value, (ByteVector{4, 5}));
    added.front()->SetID(9);
    ASSERT_EQ(added.front()->SetAttr<CKA_VALUE>(ByteVector{6, 6, 6}), CKR_OK);
    ASSERT_EQ(b.store.StoreObj(added.front()), CKR_OK);

    added.clear(), removed.clear(), updated.clear();
    ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);
    EXPECT_TRUE(added.empty() && removed.empty());
    EXPECT_EQ(updated, ObjList{obj});
    ASSERT_EQ(obj->GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_EQ(value, (ByteVector{6, 6, 6}));
    ASSERT_EQ(staged->GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_EQ(value, (ByteVector{4, 5}));
}

uint16_t FidOf(TokenView& view, const std::string& name)
{
    const int record = view.fs.FindRecordByNAME("pkcs11", name.c_str());
    return record < 0 ? 0 : view.fs.Records()[record].fid;
}

// A failed write keeps the file's old contents; the cached copy is then
// forgotten, so that the next read of the file goes to the card.
void LoseCachedCopy(TokenView& view, const IObjPtr& object, const std::string& name)
{
    ByteVector value;
    ASSERT_EQ(object->GetAttr<CKA_VALUE>(value), CKR_OK);
    for (uint8_t& b : value) b ^= 0xFF;
    ASSERT_EQ(object->SetAttr<CKA_VALUE>(value), CKR_OK);
    view.token.failNextWrite = true;
    ASSERT_EQ(view.store.StoreObj(object), CKR_DEVICE_ERROR);
    ASSERT_EQ(view.cache.Forget(FidOf(view, name)), CKR_OK);
}

TEST_F(StoreTest, FailedReadFailsTheOperationAndKeepsEveryEntry)
{
    a.auth.userIn = true;
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    const std::vector<std::string> files = a.ObjectFiles();
    ObjList added, removed, updated;
    ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);

    enum class Op { kCheckUpdate, kStore, kPurge };
    for (Op op : {Op::kCheckUpdate, Op::kStore, Op::kPurge}) {
        SCOPED_TRACE(static_cast<int>(op));
        LoseCachedCopy(a, obj, "data0001");
        a.token.failReadOf = FidOf(a, "data0001");
        added.clear(), removed.clear(), updated.clear();
        switch (op) {
            case Op::kCheckUpdate:
                EXPECT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_DEVICE_ERROR);
                EXPECT_TRUE(added.empty() && removed.empty() && updated.empty());
                break;
            case Op::kStore:
                EXPECT_EQ(a.store.StoreObj(obj), CKR_DEVICE_ERROR);
                break;
            case Op::kPurge:
                EXPECT_EQ(a.store.PurgeObj(obj), CKR_DEVICE_ERROR);
                break;
        }
        EXPECT_EQ(a.ObjectFiles(), files);
        // The card answers again: the object is where it was (the forgotten
        // copy comes back under a new version, so it may be reported
        // updated), and the next store goes to its own file.
        ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);
        EXPECT_TRUE(added.empty() && removed.empty());
        ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
        EXPECT_EQ(a.ObjectFiles(), files);
    }
}

// A deletion cut short after the card file went leaves a table record
// without a card file: that object is gone, and the store goes on working.
TEST_F(StoreTest, ObjectFileMissingOnTheCardCountsAsAbsent)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    LoseCachedCopy(a, obj, "data0001");
    ASSERT_EQ(unlink(a.token.PathOf(FidOf(a, "data0001")).c_str()), 0);

    ObjList added, removed, updated;
    ASSERT_EQ(a.store.CheckUpdate(ObjList{obj}, added, removed, updated), CKR_OK);
    EXPECT_EQ(removed, ObjList{obj});
    auto other = MakeDataObject("other", {4});
    other->SetID(3);
    EXPECT_EQ(a.store.StoreObj(other), CKR_OK);
    // The record went with that store: only the new object's file is left.
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"data0001"});
    std::vector<uint8_t> expected;
    ASSERT_EQ(CStoreZarq::Serialize(*other, expected), CKR_OK);
    EXPECT_EQ(Hex(a.ReadObjectFile("data0001")), Hex(expected));
}

// A new object's file stays empty until its data is on the card: a store
// whose write and clean-up both fail (the card lost power) leaves an empty
// file no view takes for an object, and the next store removes it.
TEST_F(StoreTest, StoreCutShortLeavesAnEmptyFileTheNextStoreRemoves)
{
    auto obj = MakeDataObject("label", {1, 2, 3});
    obj->SetID(2);
    a.token.writesBeforeFailure = 1;  // the table record goes, the data does not
    a.token.failNextDelete = true;
    EXPECT_EQ(a.store.StoreObj(obj), CKR_DEVICE_ERROR);
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"data0001"});
    uint32_t size = 1;
    ASSERT_EQ(a.fs.GetFileSize("pkcs11", "data0001", size), CKR_OK);
    EXPECT_EQ(size, 0u);

    TokenView b(dir, serial);
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    EXPECT_TRUE(added.empty());

    auto other = MakeDataObject("other", {4});
    other->SetID(3);
    ASSERT_EQ(b.store.StoreObj(other), CKR_OK);
    EXPECT_EQ(b.ObjectFiles(), std::vector<std::string>{"data0001"});
    std::vector<uint8_t> expected;
    ASSERT_EQ(CStoreZarq::Serialize(*other, expected), CKR_OK);
    EXPECT_EQ(Hex(b.ReadObjectFile("data0001")), Hex(expected));
}

// More cut stores than the file table has records, cut after the card made
// the file (its record not written) or after the record (the data not
// written), the clean-up failing too: the next store removes what each one
// left, so the table never fills and the token never answers "no room"
// while its card has plenty.
TEST_F(StoreTest, StoresCutShortAgainAndAgainNeverFillTheFileTable)
{
    for (int writesBeforeCut : {0, 1}) {
        SCOPED_TRACE(writesBeforeCut);
        for (unsigned int i = 0; i < 60; ++i) {
            auto obj = MakeDataObject("cut", {uint8_t(i)});
            obj->SetID(100 + i);
            a.token.writesBeforeFailure = writesBeforeCut;
            a.token.failNextDelete = true;
            ASSERT_EQ(a.store.StoreObj(obj), CKR_DEVICE_ERROR) << i;
        }
        a.token.writesBeforeFailure = -1;
        auto last = MakeDataObject("last", {9});
        last->SetID(2 + writesBeforeCut);
        ASSERT_EQ(a.store.StoreObj(last), CKR_OK);
        EXPECT_EQ(a.ObjectFiles().size(), size_t(1 + writesBeforeCut));
    }
}

// A generated pair stored with the card's power cut at each of its commands,
// the cut command carried out or not: a view with a cache of its own finds
// both keys or neither; its next key allocation removes a half pair and the
// key files no key names, and drops the pending record of a whole pair.
TEST_F(StoreTest, PairCutAtAnyCommandLeavesBothKeysOrNeither)
{
    const std::vector<uint8_t> modulus(128, 0xB7);
    constexpr uint16_t kPubFid = 0x8000, kPrvFid = 0xA020, kTriesFid = 0x9F00;
    int commands = -1;  // of an uncut store, counted by the first round
    for (bool cutRuns : {false, true})
        for (int n = 0; commands < 0 || n <= commands; ++n) {
            SCOPED_TRACE(std::to_string(n) + (cutRuns ? " carried out" : " not carried out"));
            CardFixtureBase card;
            for (uint16_t fid : {kPubFid, kPrvFid, kTriesFid}) WriteCardFile(card.dir, fid, {1, 2});
            TokenView writer(card.dir, card.serial);
            auto pub = MakeRsaKey(CKO_PUBLIC_KEY, modulus, kPubFid, false);
            auto prv = MakeRsaKey(CKO_PRIVATE_KEY, modulus, kPrvFid, true);
            pub->SetID(2);
            prv->SetID(3);
            ObjList none, added, removed, updated;
            ASSERT_EQ(writer.store.CheckUpdate(none, added, removed, updated), CKR_OK);
            writer.token.log.clear();
            if (commands >= 0) {
                writer.token.commandsBeforeCut = n;
                writer.token.cutCommandRuns = cutRuns;
            }
            const CK_RV rv = writer.store.StorePair(pub, prv);
            if (commands < 0) {
                ASSERT_EQ(rv, CKR_OK);
                commands = static_cast<int>(writer.token.log.size());
                continue;
            }

            TokenView next(card.dir, card.serial + "N");  // a cache of its own
            ASSERT_EQ(next.store.CheckUpdate(none, added, removed, updated), CKR_OK);
            const size_t kept = added.size();
            EXPECT_TRUE(kept == 0 || kept == 2) << kept;
            if (rv == CKR_OK) {
                EXPECT_EQ(kept, 2u);
            }

            uint32_t fid = 0;
            ASSERT_EQ(next.store.AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, fid), CKR_OK);
            EXPECT_EQ(next.ObjectFiles().size(), kept);
            struct stat st;
            for (uint16_t keyFid : {kPubFid, kPrvFid})
                EXPECT_EQ(stat(next.token.PathOf(keyFid).c_str(), &st) == 0, kept == 2) << std::hex << keyFid;
            EXPECT_EQ(stat(next.token.PathOf(kTriesFid).c_str(), &st), 0);
            if (kept == 2) {
                std::vector<uint8_t> bytes;
                ASSERT_EQ(CStoreZarq::Serialize(*pub, bytes), CKR_OK);
                EXPECT_EQ(Hex(next.ReadObjectFile("pubk0001")), Hex(bytes));
            }
        }
    EXPECT_GT(commands, 5);
}

// A half pair's partner name is not given to another object (which would
// make the half look whole), and no key file is taken for unnamed while a
// file of the directory holds no object: it may name one.
TEST_F(StoreTest, HalfPairKeepsItsPartnerNameAndUnreadableFilesKeepKeyFiles)
{
    const std::vector<uint8_t> modulus(64, 0xC3);
    auto pub = MakeRsaKey(CKO_PUBLIC_KEY, modulus, 0x8000, false);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(CStoreZarq::Serialize(*pub, bytes), CKR_OK);
    const std::vector<uint8_t> record = CStoreZarq::PendingPairRecord("prvk0001", 0xA020);
    bytes.insert(bytes.end(), record.begin(), record.end());
    uint32_t cookie = 0;
    ASSERT_EQ(a.fs.CreateFile("pkcs11", "pubk0001", uint32_t(bytes.size()), uint32_t(bytes.size()), 0, cookie), CKR_OK);
    ASSERT_EQ(a.fs.WriteFile("pkcs11", "pubk0001", 0, bytes.data(), uint32_t(bytes.size()), cookie), CKR_OK);
    ASSERT_EQ(a.fs.CreateFile("pkcs11", "data0001", 3, 3, 0, cookie), CKR_OK);
    const uint8_t junk[3] = {1, 2, 3};
    ASSERT_EQ(a.fs.WriteFile("pkcs11", "data0001", 0, junk, 3, cookie), CKR_OK);
    WriteCardFile(dir, 0x8020, {1});

    a.token.refuseDeletes = true;  // the half pair cannot go yet
    a.auth.userIn = true;
    auto prv = MakeRsaKey(CKO_PRIVATE_KEY, {0x01, 0x02}, 0xA040, true);
    prv->SetID(5);
    ASSERT_EQ(a.store.StoreObj(prv), CKR_OK);
    auto files = a.ObjectFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "prvk0001"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "prvk0002"), 1);

    TokenView b(dir, serial + "B");
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    unsigned int cls = 0;
    ASSERT_EQ(added.front()->GetAttr<CKA_CLASS>(cls), CKR_OK);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);

    a.token.refuseDeletes = false;
    uint32_t fid = 0;
    ASSERT_EQ(a.store.AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, fid), CKR_OK);
    files = a.ObjectFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "pubk0001"), 0);
    EXPECT_TRUE(CardFileExists(0x8020));
}

TEST_F(StoreTest, AllocKeyFidFromStoredKeys)
{
    a.auth.userIn = true;
    uint32_t handle = 2;
    for (uint32_t fid : {0xA020u, 0xA060u}) {
        auto key = MakeRsaKey(CKO_PRIVATE_KEY, {0xC1, 0xC2}, fid, true);
        key->SetID(handle++);
        ASSERT_EQ(a.store.StoreObj(key), CKR_OK);
    }
    auto des = MakeSecretKey(CKK_DES3, 0x0501);
    des->SetID(handle++);
    ASSERT_EQ(a.store.StoreObj(des), CKR_OK);

    struct Case {
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE kt;
        CK_RV rv;
        uint32_t fid;
    } cases[] = {
        {CKO_PRIVATE_KEY, CKK_RSA, CKR_OK, 0xA040}, {CKO_PUBLIC_KEY, CKK_EC, CKR_OK, 0x8000},
        {CKO_SECRET_KEY, CKK_DES, CKR_OK, 0x0502},  {CKO_SECRET_KEY, CKK_AES, CKR_OK, 0x0511},
        {CKO_SECRET_KEY, CKK_RC4, CKR_OK, 0x1234},  {CKO_DATA, 0, QXR_NOT_SUPPORTED, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        uint32_t fid = 0x1234;
        EXPECT_EQ(a.store.AllocKeyFID(c.cls, c.kt, fid), c.rv);
        EXPECT_EQ(fid, c.fid);
    }
    // Another view sees the same keys: the identifiers come from the token.
    TokenView b(dir, serial);
    uint32_t fid = 0;
    EXPECT_EQ(b.store.AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, fid), CKR_OK);
    EXPECT_EQ(fid, 0xA040u);
}

TEST_F(StoreTest, PurgeKeyNeedsLoginAndDeletesObjectFileFirst)
{
    WriteCardFile(dir, 0xA020, std::vector<uint8_t>(8, 1));
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, {0xC1, 0xC2}, 0xA020, true);
    key->SetID(2);
    ASSERT_EQ(a.store.StoreObj(key), CKR_OK);
    const int objectRecord = a.fs.FindRecordByNAME("pkcs11", "prvk0001");
    ASSERT_GE(objectRecord, 0);
    const uint16_t objectFid = a.fs.Records()[objectRecord].fid;

    a.token.log.clear();
    EXPECT_EQ(a.store.PurgeObj(key), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    for (const CardCommand& cmd : a.token.log) EXPECT_NE(cmd.kind, 'D');
    EXPECT_TRUE(CardFileExists(0xA020));
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"prvk0001"});

    a.auth.soIn = true;
    a.token.log.clear();
    ASSERT_EQ(a.store.PurgeObj(key), CKR_OK);
    std::vector<uint16_t> deleted;
    for (const CardCommand& cmd : a.token.log)
        if (cmd.kind == 'D') deleted.push_back(cmd.fid);
    EXPECT_EQ(deleted, (std::vector<uint16_t>{objectFid, 0xA020}));
    EXPECT_TRUE(a.ObjectFiles().empty());
    EXPECT_EQ(a.store.PurgeObj(key), QXR_NOT_FOUND);
}

// Without its object file the key is gone for every process, so the answer
// is the object file's: a key file the card did not delete, or whose
// deletion's answer was lost, goes at the next key pair's clean-up.
TEST_F(StoreTest, PurgedKeyIsGoneWhateverTheCardAnswersForItsKeyFile)
{
    a.auth.userIn = true;
    for (bool deletionRuns : {false, true}) {
        SCOPED_TRACE(deletionRuns);
        WriteCardFile(dir, 0xA020, std::vector<uint8_t>(8, 1));
        auto key = MakeRsaKey(CKO_PRIVATE_KEY, {0xC1, 0xC2}, 0xA020, true);
        key->SetID(2);
        ASSERT_EQ(a.store.StoreObj(key), CKR_OK);
        a.token.failDeleteOf = 0xA020;
        a.token.failedDeleteRuns = deletionRuns;
        EXPECT_EQ(a.store.PurgeObj(key), CKR_OK);
        EXPECT_EQ(a.token.failDeleteOf, 0) << "the key file's deletion was never tried";
        EXPECT_TRUE(a.ObjectFiles().empty());
        EXPECT_EQ(a.store.PurgeObj(key), QXR_NOT_FOUND);
        EXPECT_EQ(CardFileExists(0xA020), !deletionRuns);

        uint32_t fid = 0;
        ASSERT_EQ(a.store.AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, fid), CKR_OK);
        EXPECT_FALSE(CardFileExists(0xA020));
    }
}

// A pair's first file ends in the store's own record until its partner is
// stored. An object whose file would end in such a record is refused: the
// next store of any process would take it for half a pair and delete it.
TEST_F(StoreTest, ObjectThatWouldReadAsHalfAPairIsRefused)
{
    const std::vector<uint8_t> partner = {'p', 'r', 'v', 'k', '0', '0', '0', '1', 0x20, 0xA0, 0, 0};
    ASSERT_EQ(partner.size(), CStoreZarq::kPendingPairValueLength);
    auto data = MakeDataObject("x", {1});
    data->SetID(2);
    ASSERT_EQ(data->SetAttr(CStoreZarq::kPendingPairTag, partner.data(), uint32_t(partner.size())), CKR_OK);
    EXPECT_EQ(a.store.StoreObj(data), CKR_ATTRIBUTE_TYPE_INVALID);

    a.auth.userIn = true;
    WriteCardFile(dir, 0x8000, {1});
    WriteCardFile(dir, 0xA020, {1});
    auto pub = MakeRsaKey(CKO_PUBLIC_KEY, {0xC1, 0xC2}, 0x8000, false);
    auto prv = MakeRsaKey(CKO_PRIVATE_KEY, {0xC1, 0xC2}, 0xA020, false);
    pub->SetID(3);
    prv->SetID(4);
    ASSERT_EQ(pub->SetAttr(CStoreZarq::kPendingPairTag, partner.data(), uint32_t(partner.size())), CKR_OK);
    EXPECT_EQ(a.store.StorePair(pub, prv), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_TRUE(a.ObjectFiles().empty());
    EXPECT_FALSE(CardFileExists(0x8000));
    EXPECT_FALSE(CardFileExists(0xA020));
}

// Other software finds its keys through the container map, with no object
// file of this module: a key file named there is neither freed by the
// clean-up of a new pair nor handed out to one.
TEST_F(StoreTest, KeyFilesTheContainerMapNamesAreNeitherFreedNorHandedOut)
{
    for (uint16_t fid : {0x8000, 0xA020, 0x8040, 0xA060, 0x8020}) WriteCardFile(dir, fid, {1});
    std::vector<uint8_t> moduleMap(1024, 0);
    moduleMap[0] = 1;
    const auto put = [&](size_t at, uint32_t fid) {
        for (int i = 0; i < 4; ++i) moduleMap[at + i] = uint8_t(fid >> (8 * i));
    };
    put(24 + 0, 0xA020);           // container 0, signature pair
    put(24 + 4, 0x8000);           //
    put(24 + 2 * 24 + 8, 0xA060);  // container 2, exchange pair
    put(24 + 2 * 24 + 12, 0x8040);
    uint32_t cookie = 0;
    ASSERT_EQ(a.fs.ResizeFile("internal", "containermap", 1024, cookie, moduleMap.data()), CKR_OK);

    // 0x8020: what a cut generation left, named nowhere.
    uint32_t fid = 0;
    ASSERT_EQ(a.store.AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, fid), CKR_OK);
    EXPECT_EQ(fid, 0x8020u);
    for (uint16_t named : {0x8000, 0xA020, 0x8040, 0xA060}) EXPECT_TRUE(CardFileExists(named)) << std::hex << named;
    EXPECT_FALSE(CardFileExists(0x8020));
    ASSERT_EQ(a.store.AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, fid), CKR_OK);
    EXPECT_EQ(fid, 0xA040u);
}

TEST_F(StoreTest, CertificatePurgedWithoutLogin)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const uint8_t value[] = {0x30, 0x00};
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CERTIFICATE_TYPE, &ct, sizeof ct),
                        Attr(CKA_TOKEN, &yes, 1), Attr(CKA_VALUE, value, 2)};
    IObjPtr cert = ObjFactory::CreateObject(t, 4);
    ASSERT_TRUE(cert);
    cert->SetID(3);
    ASSERT_EQ(a.store.StoreObj(cert), CKR_OK);
    EXPECT_EQ(a.ObjectFiles(), std::vector<std::string>{"cert0001"});
    EXPECT_EQ(a.store.PurgeObj(cert), CKR_OK);
    EXPECT_TRUE(a.ObjectFiles().empty());
}

TEST_F(StoreTest, FailedResizeKeepsAnExistingKeysCardFile)
{
    WriteCardFile(dir, 0xA020, std::vector<uint8_t>(8, 1));
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, {0xC1, 0xC2}, 0xA020, true);
    key->SetID(2);
    ASSERT_EQ(a.store.StoreObj(key), CKR_OK);
    ASSERT_EQ(key->SetAttr<CKA_MODULUS>(ByteVector(300, 0xAB)), CKR_OK);
    a.token.failNextWrite = true;
    EXPECT_NE(a.store.StoreObj(key), CKR_OK);
    EXPECT_TRUE(CardFileExists(0xA020));
}

TEST_F(StoreTest, SessionObjectNotStoredAndNumbersSkipTakenNames)
{
    auto session = MakeRsaKey(CKO_PUBLIC_KEY, {1}, 0, false, false);
    ASSERT_EQ(a.store.StoreObj(session), CKR_OK);
    EXPECT_TRUE(a.ObjectFiles().empty());

    uint32_t cookie = 0;
    ASSERT_EQ(a.fs.CreateFile("pkcs11", "data0001", 3, 3, tagTEMPACL(0xD000), cookie), CKR_OK);
    auto obj = MakeDataObject("x", {1});
    obj->SetID(2);
    ASSERT_EQ(a.store.StoreObj(obj), CKR_OK);
    auto files = a.ObjectFiles();
    EXPECT_EQ(files, (std::vector<std::string>{"data0001", "data0002"}));
}

TEST_F(StoreTest, AttributeTemplatesStoredOnlyInSelfContainedForm)
{
    auto key = MakeSecretKey(CKK_AES, 0);
    key->SetID(2);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE entry = Attr(CKA_ENCRYPT, &yes, 1);
    ASSERT_EQ(key->SetAttr(CKA_WRAP_TEMPLATE, &entry, sizeof entry), CKR_OK);
    EXPECT_EQ(a.store.StoreObj(key), CKR_GENERAL_ERROR);
    EXPECT_TRUE(a.ObjectFiles().empty());

    std::vector<uint8_t> encoded;
    ASSERT_TRUE(EncodeAttributeTemplate(&entry, 1, &encoded));
    ASSERT_EQ(key->SetAttr(CKA_WRAP_TEMPLATE, encoded.data(), static_cast<uint32_t>(encoded.size())), CKR_OK);
    ASSERT_EQ(a.store.StoreObj(key), CKR_OK);
    TokenView b(dir, serial);
    ObjList added, removed, updated;
    ASSERT_EQ(b.store.CheckUpdate(ObjList{}, added, removed, updated), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    ByteVector stored;
    ASSERT_EQ(added.front()->DoGetAttr(CKA_WRAP_TEMPLATE, stored), CKR_OK);
    EXPECT_EQ(stored, encoded);
}

}  // namespace
}  // namespace store_test
}  // namespace qx
