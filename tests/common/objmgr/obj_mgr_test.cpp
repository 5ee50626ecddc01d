// Object managers: handle numbering, the store-backed manager's events and
// failures, the container decorator, and the replay of another process's
// changes (order, events, no container-file writes).
#include <gtest/gtest.h>

#include "common/objmgr/obj_mgr.h"
#include "objmgr_test_util.h"

namespace qx {
namespace objmgr_test {
namespace {

using store_test::MakeDataObject;
using store_test::MakeRsaKey;

IObjPtr Plain() { return std::make_shared<IObj>(); }

// Handles come from a counter that moves past the start given to the constructor. A session
// manager's first object gets 0x80000001, and a token manager's four objects get 2 through 5. The
// counter passes over handles held by preset objects, skips zero when it wraps, and does not go
// back to a freed handle.
TEST(HandleTest, NumberingSkipsHeldAndZeroAndNeverReuses)
{
    ObjMgrImpl session(ObjMgrImpl::kSessionStart);
    auto s1 = Plain();
    ASSERT_EQ(session.AddObject(s1), CKR_OK);
    EXPECT_EQ(s1->GetID(), 0x80000001u);

    ObjMgrImpl tokenObjects(ObjMgrImpl::kTokenStart);
    std::vector<IObjPtr> objs;
    for (int i = 0; i < 4; ++i) {
        objs.push_back(Plain());
        ASSERT_EQ(tokenObjects.AddObject(objs.back()), CKR_OK);
    }
    EXPECT_EQ(objs[0]->GetID(), 2u);
    EXPECT_EQ(objs[3]->GetID(), 5u);
    // Handle 5 is freed here. The next two additions below get 6 and 8: 5 is not handed out again,
    // and 7 is passed over because the preset object holds it.
    ASSERT_EQ(tokenObjects.DestroyObject(objs[3]), CKR_OK);
    // Preset handle 7: kept, and skipped later.
    auto preset = std::make_shared<IObj>(7);
    ASSERT_EQ(tokenObjects.AddObject(preset), CKR_OK);
    std::vector<uint32_t> next;
    for (int i = 0; i < 2; ++i) {
        auto o = Plain();
        ASSERT_EQ(tokenObjects.AddObject(o), CKR_OK);
        next.push_back(o->GetID());
    }
    EXPECT_EQ(next, (std::vector<uint32_t>{6, 8}));
    // Adding a second object under a held handle does not fail; it replaces the first object, and
    // GetObject then returns the new one.
    auto replacing = std::make_shared<IObj>(7);
    ASSERT_EQ(tokenObjects.AddObject(replacing), CKR_OK);
    EXPECT_EQ(tokenObjects.GetObject(7), replacing);
    // Null is refused with CKR_ARGUMENTS_BAD, as the check below shows.
    EXPECT_EQ(tokenObjects.AddObject(nullptr), CKR_ARGUMENTS_BAD);

    // Started at 0xFFFFFFFE, the counter gives 0xFFFFFFFF and then wraps. Zero is skipped, so the
    // next handle is 1.
    ObjMgrImpl wrapping(0xFFFFFFFE);
    auto w1 = Plain(), w2 = Plain();
    ASSERT_EQ(wrapping.AddObject(w1), CKR_OK);
    ASSERT_EQ(wrapping.AddObject(w2), CKR_OK);
    EXPECT_EQ(w1->GetID(), 0xFFFFFFFFu);
    EXPECT_EQ(w2->GetID(), 1u);
}

// A store whose every operation returns the same code. rv is public, so a test can pick that code;
// it is CKR_DEVICE_ERROR unless changed.
class FailingStore : public IStore {
public:
    CK_RV rv = CKR_DEVICE_ERROR;
    CK_RV StoreObj(const IObjPtr&) override { return rv; }
    CK_RV PurgeObj(const IObjPtr&) override { return rv; }
    CK_RV CheckUpdate(const ObjList&, ObjList&, ObjList&, ObjList&) override { return rv; }
};

// When the store refuses, AddObject returns the store's code, and the slot manager records events
// 259 and 261 for the data class, both to other processes, with the link "002:001". The object is
// not kept, although it was already given handle 2 by a manager started at 1.
TEST(ObjMgrEventsTest, StoreFailureAnnouncedAndObjectLeftOut)
{
    SlotsInstalled env;
    FailingStore store;
    ObjMgrWithStore mgr(1, "002:001", &store);
    auto obj = MakeDataObject("x", {1});
    EXPECT_EQ(mgr.AddObject(obj), CKR_DEVICE_ERROR);
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{true, 259, CKO_DATA}, {true, 261, CKO_DATA}}));
    EXPECT_EQ(env.slots->links.front(), "002:001");
    ObjList all;
    ASSERT_EQ(mgr.GetAllObj(all), CKR_OK);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(obj->GetID(), 2u);

    // A manager built without a store fails additions with CKR_TOKEN_NOT_RECOGNIZED.
    ObjMgrWithStore none(1, "x", nullptr);
    EXPECT_EQ(none.AddObject(obj), CKR_TOKEN_NOT_RECOGNIZED);

    // The decorator announces a change even when the store refused it.
    Visible<ContMgrImpl> containers;
    ObjMgrWithCont dec(&mgr, &containers, "002:001");
    // Events are cleared so that only the decorator's own announcement, event 5 with value zero,
    // is checked.
    env.slots->events.clear();
    EXPECT_EQ(dec.UpdateObject(obj), CKR_DEVICE_ERROR);
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{true, 5, 0}}));
}

// This test installs no SlotsInstalled, so there is no slot manager to announce to, and the
// decorator's AddObject returns CKR_GENERAL_ERROR.
TEST(ObjMgrEventsTest, NoSlotManagerIsFailure)
{
    Visible<ContMgrImpl> containers;
    ObjMgrImpl inner(1);
    ObjMgrWithCont dec(&inner, &containers, "x");
    EXPECT_EQ(dec.AddObject(MakeDataObject("x", {1})), CKR_GENERAL_ERROR);
}

class ManagerChain : public store_test::CardFixtureBase {
public:
    // Holds one process's managers over the card in dir with the given serial: the store-backed
    // object manager, the file-system container manager, and the two decorators that wrap them,
    // each pointing at the other. Two Views over one dir act as two processes sharing a card.
    struct View {
        // Members are built in declaration order, and objects and containers take the addresses of
        // store and fsCont. Moving a field above one it uses would hand over a pointer to an
        // unbuilt object.
        View(const std::string& dir, const std::string& serial)
            : token(dir, serial),
              store(1, "002:001", &token.store),
              fsCont(&token.fs),
              objects(&store, &fsCont, "002:001"),
              containers(&fsCont, &store, "002:001")
        {
            // The user is logged in, so writes and deletions that need a login go through. The
            // refused-destroy test sets this back to false.
            token.auth.userIn = true;
        }
        store_test::TokenView token;
        ObjMgrWithStore store;
        Visible<ContMgrFsStore> fsCont;
        ObjMgrWithCont objects;
        ContMgrWithObj containers;
    };
};

// dir and serial used by each View come from the card fixture base. env installs a recording slot
// manager for the length of each test.
class ReplayTest : public ::testing::Test, public ManagerChain {
protected:
    SlotsInstalled env;
};

TEST_F(ReplayTest, DataObjectAndSecretKeyTouchNoContainer)
{
    View a(dir, serial);
    // A first replay with no output lists brings the view up to date. The events and the card log
    // are cleared after it, so only what the two additions cause is checked.
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    env.slots->events.clear();
    a.token.token.log.clear();
    ASSERT_EQ(a.objects.AddObject(MakeDataObject("x", {1})), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(store_test::MakeSecretKey(CKK_AES, 0x0511)), CKR_OK);
    EXPECT_TRUE(a.fsCont.Containers().empty());
    // 0x2400 and 0x2420 are the container map and module map files that CardRecords reads; neither
    // a data object nor a secret key may touch them.
    for (const store_test::CardCommand& c : a.token.token.log) EXPECT_TRUE(c.fid != 0x2400 && c.fid != 0x2420);
    // Each successful addition gives three events to other processes: 259 and 260 carrying the
    // object's class, then 3 with value zero.
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{true, 259, CKO_DATA},
                                                             {true, 260, CKO_DATA},
                                                             {true, 3, 0},
                                                             {true, 259, CKO_SECRET_KEY},
                                                             {true, 260, CKO_SECRET_KEY},
                                                             {true, 3, 0}}));
}

TEST_F(ReplayTest, UnplaceableKeyStoredWithoutContainerAndReplayGoesOn)
{
    View a(dir, serial);
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    // The type is changed to Diffie-Hellman, so the key fits no container slot. It is still stored
    // and AddObject succeeds, but no container is made.
    auto dh = MakeRsaKey(CKO_PRIVATE_KEY, {1, 2, 3}, 0, true);
    ASSERT_EQ(dh->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(CKK_DH)), CKR_OK);
    EXPECT_EQ(a.objects.AddObject(dh), CKR_OK);
    EXPECT_TRUE(a.fsCont.Containers().empty());
    auto rsa = MakeRsaKey(CKO_PRIVATE_KEY, std::vector<uint8_t>(128, 0x99), 0xA020, true);
    ASSERT_EQ(a.objects.AddObject(rsa), CKR_OK);

    // A second process's replay loads both keys and places only the RSA key, making one container;
    // the unplaceable key does not stop the replay.
    View b(dir, serial);
    ObjList added;
    ASSERT_EQ(b.objects.CheckUpdate(&added, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(b.fsCont.Containers().size(), 1u);
}

TEST_F(ReplayTest, OtherProcessesPairLandsInOneContainerWithoutWrites)
{
    // The two RSA keys below share this certificate's modulus, so all three objects belong in one
    // container.
    const OpensslCert cert = MakeCertificate(1024);
    ASSERT_FALSE(cert.der.empty());
    View a(dir, serial);
    View b(dir, serial);
    // Both views sync before a adds anything, so b's later replay sees exactly a's four objects as
    // added.
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(b.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);

    // Added in the worst order: certificate first, then public, then private.
    auto c = MakeCertObject(cert.der);
    auto pub = MakeRsaKey(CKO_PUBLIC_KEY, cert.modulus, 0x8000, true);
    auto prv = MakeRsaKey(CKO_PRIVATE_KEY, cert.modulus, 0xA020, true);
    ASSERT_EQ(a.objects.AddObject(c), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(pub), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(prv), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(MakeDataObject("d", {1})), CKR_OK);
    // The certificate came before its keys: outside, until a replay places it.
    uint32_t index;
    QX_OBJ_USAGE_E usage;
    QX_OBJ_TYPE_E type;
    // a placed the certificate before any key shared its modulus, so a has no container for it
    // yet.
    EXPECT_EQ(a.fsCont.GetObjContainer(c, index, usage, type), QXR_NO_SUCH_CONTAINER);

    env.slots->events.clear();
    b.token.token.log.clear();
    ObjList added, changed, removed;
    // b replays a's four additions. No card command of kind 'W' appears, so placing them rewrote
    // no file.
    ASSERT_EQ(b.objects.CheckUpdate(&added, &changed, &removed), CKR_OK);
    EXPECT_EQ(added.size(), 4u);
    for (const store_test::CardCommand& cmd : b.token.token.log) EXPECT_NE(cmd.kind, 'W');

    std::vector<uint32_t> order;
    // Replay events go only to this process (toProcesses false). Each is event 3 carrying the
    // object's handle in b, which is looked up to read its class.
    for (const RecordedEvent& e : env.slots->events) {
        EXPECT_FALSE(e.toProcesses);
        EXPECT_EQ(e.event, 3u);
        IObjPtr o = b.objects.GetObject(e.value);
        ASSERT_TRUE(o);
        uint32_t cls = 0;
        ReadObjectClass(*o, cls);
        order.push_back(cls);
    }
    // Keys and certificate first, in container order; the data object is announced too.
    EXPECT_EQ(order, (std::vector<uint32_t>{CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_DATA}));
    // b built one container whose exchange pair fills all three typed slots. Its name equals the
    // one a gives container 0, so both processes describe the same container.
    ASSERT_EQ(b.fsCont.Containers().size(), 1u);
    const container_t& box = b.fsCont.Containers().begin()->second;
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(box.pairs[QX_USAGE_EXCHANGE].objects[t]) << t;
    std::wstring nameA, nameB;
    ASSERT_EQ(a.fsCont.GetContainerName(0, nameA), CKR_OK);
    ASSERT_EQ(b.fsCont.GetContainerName(0, nameB), CKR_OK);
    EXPECT_EQ(nameA, nameB);

    // b deletes the certificate; a sees it go and keeps the container.
    IObjPtr bCert = box.pairs[QX_USAGE_EXCHANGE].objects[QX_OBJ_CERTIFICATE];
    env.slots->events.clear();
    ASSERT_EQ(b.objects.DestroyObject(bCert), CKR_OK);
    // b's deletion posts event 4 to other processes with value zero.
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{true, 4, 0}}));
    env.slots->events.clear();
    // a's replay posts event 4 locally with a's handle for the certificate, drops the object, and
    // keeps the container that still holds the keys.
    ASSERT_EQ(a.objects.CheckUpdate(&added, &changed, &removed), CKR_OK);
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{false, 4, c->GetID()}}));
    EXPECT_EQ(a.fsCont.Containers().size(), 1u);
    EXPECT_FALSE(a.objects.GetObject(c->GetID()));
}

// A replay that finds an object changed by another process writes the new attributes into the
// object a already holds. The pointer obj therefore reads {3, 4}, and event 5 carries its handle.
TEST_F(ReplayTest, ChangedObjectPostsItsHandle)
{
    View a(dir, serial);
    View b(dir, serial);
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    auto obj = MakeDataObject("x", {1, 2});
    ASSERT_EQ(a.objects.AddObject(obj), CKR_OK);
    ObjList added;
    ASSERT_EQ(b.objects.CheckUpdate(&added, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(added.front()->SetAttr<CKA_VALUE>(ByteVector{3, 4}), CKR_OK);
    // b changes the copy it loaded, not a's object.
    ASSERT_EQ(b.objects.UpdateObject(added.front()), CKR_OK);
    env.slots->events.clear();
    ObjList changed;
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, &changed, nullptr), CKR_OK);
    EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{false, 5, obj->GetID()}}));
    ByteVector value;
    ASSERT_EQ(obj->GetAttr<CKA_VALUE>(value), CKR_OK);
    EXPECT_EQ(value, (ByteVector{3, 4}));
}

// Two keys added one straight after the other at the container level land in different containers.
TEST_F(ReplayTest, KeysAddedInOneSecondGetTheirOwnContainers)
{
    View a(dir, serial);
    ASSERT_EQ(a.containers.CheckUpdate(), CKR_OK);
    auto k1 = MakeRsaKey(CKO_PRIVATE_KEY, std::vector<uint8_t>(128, 0x11), 0xA020, true);
    auto k2 = MakeRsaKey(CKO_PRIVATE_KEY, std::vector<uint8_t>(128, 0x22), 0xA040, true);
    ASSERT_EQ(a.containers.AddObj(k1, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(a.containers.AddObj(k2, nullptr, nullptr, nullptr), CKR_OK);
    uint32_t i1, i2;
    QX_OBJ_USAGE_E u;
    QX_OBJ_TYPE_E t;
    ASSERT_EQ(a.containers.GetObjContainer(k1, i1, u, t), CKR_OK);
    ASSERT_EQ(a.containers.GetObjContainer(k2, i2, u, t), CKR_OK);
    EXPECT_NE(i1, i2);
    // Destroying a container destroys its objects on the token too.
    ASSERT_EQ(a.containers.DestroyContainer(i1), CKR_OK);
    EXPECT_FALSE(a.store.GetObject(k1->GetID()));
    EXPECT_EQ(a.token.ObjectFiles(), std::vector<std::string>{"prvk0002"});
}

// Builds a snapshot of a manager's objects keyed by handle, so comparing two snapshots checks both
// handles and object identity. The status of GetAllObj is not checked, so a failure yields an
// empty map.
std::map<uint32_t, IObjPtr> Handles(IObjectManager& objects)
{
    ObjList all;
    objects.GetAllObj(all);
    std::map<uint32_t, IObjPtr> handles;
    for (const IObjPtr& o : all) handles[o->GetID()] = o;
    return handles;
}

// Counts card commands of kind 'D' on the file fid. Each comparison adds 1 on a match and 0
// otherwise.
size_t CardDeletionsOf(const store_test::TokenView& view, uint16_t fid)
{
    size_t n = 0;
    for (const store_test::CardCommand& c : view.token.log) n += c.kind == 'D' && c.fid == fid;
    return n;
}

// The card fails a read while the cache must fetch an object file from it:
// the replay fails as a whole, and the object keeps its handle, its one file
// and its container; no removal or addition is announced.
TEST_F(ReplayTest, FailedReadKeepsObjectsHandlesFilesAndContainers)
{
    // A card file with id 0xA020 exists before the view opens; the key added below refers to that
    // fid.
    store_test::WriteCardFile(dir, 0xA020, std::vector<uint8_t>(8, 1));
    View a(dir, serial);
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    auto data = MakeDataObject("d", {1, 2, 3});
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, std::vector<uint8_t>(128, 0x33), 0xA020, true);
    // The key is stored with label 'k', so each loop pass below changes a label that already
    // exists.
    ASSERT_EQ(key->DoSetAttr(CKA_LABEL, ByteVector{'k'}), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(data), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(key), CKR_OK);
    uint32_t keyContainer = 0, index = 0;
    QX_OBJ_USAGE_E usage;
    QX_OBJ_TYPE_E type;
    ASSERT_EQ(a.containers.GetObjContainer(key, keyContainer, usage, type), CKR_OK);
    const std::map<uint32_t, IObjPtr> handles = Handles(a.objects);
    const std::vector<std::string> files = a.token.ObjectFiles();
    // There is one object file for each object: data0001 for the data object and prvk0001 for the
    // key.
    ASSERT_EQ(files, (std::vector<std::string>{"data0001", "prvk0001"}));

    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const IObjPtr& obj = name == "data0001" ? data : key;
        // A failed write keeps the old contents; with the cached copy
        // forgotten, the next refresh reads the card.
        ASSERT_EQ(obj->DoSetAttr(CKA_LABEL, ByteVector{'x'}), CKR_OK);
        // The next card write is armed to fail, so this UpdateObject fails and the card keeps the
        // old file.
        a.token.token.failNextWrite = true;
        ASSERT_NE(a.objects.UpdateObject(obj), CKR_OK);
        // Finds the file's record in the pkcs11 directory; the assert guards the Records() index
        // below.
        const int record = a.token.fs.FindRecordByNAME("pkcs11", name.c_str());
        ASSERT_GE(record, 0);
        // Dropping the cached copy and failing reads of that fid force the next replay to read the
        // card and fail there.
        ASSERT_EQ(a.token.cache.Forget(a.token.fs.Records()[record].fid), CKR_OK);
        a.token.token.failReadOf = a.token.fs.Records()[record].fid;

        env.slots->events.clear();
        ObjList added, changed, removed;
        // The replay fails as a whole with CKR_DEVICE_ERROR. After a successful update with label
        // 'y', a replay reports no added, changed or removed object, and the only event is that
        // update's own event 5.
        EXPECT_EQ(a.objects.CheckUpdate(&added, &changed, &removed), CKR_DEVICE_ERROR);
        ASSERT_EQ(obj->DoSetAttr(CKA_LABEL, ByteVector{'y'}), CKR_OK);
        EXPECT_EQ(a.objects.UpdateObject(obj), CKR_OK);
        EXPECT_EQ(a.objects.CheckUpdate(&added, &changed, &removed), CKR_OK);
        EXPECT_TRUE(added.empty() && changed.empty() && removed.empty());
        EXPECT_EQ(env.slots->events, (std::vector<RecordedEvent>{{true, 5, 0}}));
        EXPECT_EQ(a.token.ObjectFiles(), files);
        EXPECT_EQ(Handles(a.objects), handles);
        ASSERT_EQ(a.containers.GetObjContainer(key, index, usage, type), CKR_OK);
        EXPECT_EQ(index, keyContainer);
    }

    // The log is cleared so the count below sees only this destroy's deletions: exactly one on
    // 0xA020, after which the key's file is gone from the list.
    a.token.token.log.clear();
    ASSERT_EQ(a.objects.DestroyObject(key), CKR_OK);
    EXPECT_EQ(CardDeletionsOf(a.token, 0xA020), 1u);
    EXPECT_EQ(a.token.ObjectFiles(), std::vector<std::string>{"data0001"});
    // A process that starts now finds one object, and nothing refers to the key file.
    View b(dir, serial);
    ObjList added;
    ASSERT_EQ(b.objects.CheckUpdate(&added, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(added.size(), 1u);
    unsigned int fid = 0;
    EXPECT_NE(added.front()->GetAttr<CKA_VENDOR_KEY_FID>(fid), CKR_OK);
}

// A container whose key removal is refused (nobody logged in) is kept whole:
// its objects, their files and the container map files, also where a
// certificate comes before the refused key.
TEST_F(ReplayTest, ContainerDestroyRefusedKeepsContainerObjectsAndFiles)
{
    const OpensslCert cert = MakeCertificate(1024);
    ASSERT_FALSE(cert.der.empty());
    View a(dir, serial);
    ASSERT_EQ(a.containers.CheckUpdate(), CKR_OK);
    // Container 0: a key pair and its certificate in the exchange pair.
    ASSERT_EQ(a.containers.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, cert.modulus, 0xA020, true), nullptr, nullptr, nullptr),
              CKR_OK);
    ASSERT_EQ(a.containers.AddObj(MakeRsaKey(CKO_PUBLIC_KEY, cert.modulus, 0x8000, true), nullptr, nullptr, nullptr),
              CKR_OK);
    // The certificate is added last, so it joins the exchange pair whose keys share its modulus.
    ASSERT_EQ(a.containers.AddObj(MakeCertObject(cert.der), nullptr, nullptr, nullptr), CKR_OK);
    // Container 1: a certificate in the signature pair, a key in the exchange pair.
    uint32_t second = 0;
    // CreateContainer writes the new container's index into second. The certificate goes into its
    // signature pair ahead of the key, which takes the exchange pair.
    ASSERT_EQ(a.containers.CreateContainer(L"second", second), CKR_OK);
    const QX_OBJ_USAGE_E signature = QX_USAGE_SIGNATURE, exchange = QX_USAGE_EXCHANGE;
    ASSERT_EQ(a.containers.AddObj(MakeCertObject(cert.der), &second, &signature, nullptr), CKR_OK);
    ASSERT_EQ(a.containers.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, std::vector<uint8_t>(128, 0x44), 0xA040, true), &second,
                                  &exchange, nullptr),
              CKR_OK);
    ASSERT_EQ(a.fsCont.Containers().size(), 2u);

    // With the user logged out, removing a key is refused. The snapshots below are taken after all
    // writes, so the loop can demand that nothing changed.
    a.token.auth.userIn = false;
    const std::vector<std::string> files = a.token.ObjectFiles();
    const std::vector<uint8_t> cmap = store_test::ReadCardFile(dir, 0x2400);
    const std::vector<uint8_t> map = store_test::ReadCardFile(dir, 0x2420);
    const std::map<uint32_t, IObjPtr> handles = Handles(a.objects);
    std::vector<IObjPtr> slots;
    // Flattens every slot of every pair of every container, empty slots included, in map order, so
    // the comparison also catches a moved or cleared slot.
    for (const auto& c : a.fsCont.Containers())
        for (const key_pair_t& pair : c.second.pairs)
            for (const IObjPtr& o : pair.objects) slots.push_back(o);

    for (uint32_t index : {0u, second}) {
        SCOPED_TRACE(index);
        env.slots->events.clear();
        // Each refusal returns CKR_USER_NOT_LOGGED_IN and posts no event. It leaves the object
        // files, both container files, the handles and the slots as they were, for the container
        // with the certificate after its keys and for the one with it before.
        EXPECT_EQ(a.containers.DestroyContainer(index), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
        EXPECT_TRUE(env.slots->events.empty());
        EXPECT_EQ(a.token.ObjectFiles(), files);
        EXPECT_EQ(store_test::ReadCardFile(dir, 0x2400), cmap);
        EXPECT_EQ(store_test::ReadCardFile(dir, 0x2420), map);
        EXPECT_EQ(Handles(a.objects), handles);
        std::vector<IObjPtr> now;
        for (const auto& c : a.fsCont.Containers())
            for (const key_pair_t& pair : c.second.pairs)
                for (const IObjPtr& o : pair.objects) now.push_back(o);
        EXPECT_EQ(now, slots);
    }
}

// These bytes are the CKA_EC_PARAMS that MakeEcKey gives every key.
const std::vector<uint8_t> kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A P-256 key of a pair made on the card: the point as X and Y, its key file.
IObjPtr MakeEcKey(CK_OBJECT_CLASS cls, uint8_t seed, uint32_t fid)
{
    using store_test::Attr;
    // Each CK_ATTRIBUTE holds pointers into these locals and into point, so the object is created
    // before they go out of scope.
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG fidValue = fid;
    std::vector<uint8_t> point(64);
    // Byte i is seed + 7*i mod 256, so seed 1 gives 1, 8, 15 and so on. The same seed for a public
    // and a private key gives the same point, which makes them a pair.
    for (size_t i = 0; i < point.size(); ++i) point[i] = static_cast<uint8_t>(seed + 7 * i);
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &cls, sizeof cls),
                                   Attr(CKA_KEY_TYPE, &kt, sizeof kt),
                                   Attr(CKA_TOKEN, &yes, 1),
                                   Attr(CKA_EC_PARAMS, kP256.data(), kP256.size()),
                                   Attr(CKA_EC_POINT, point.data(), point.size()),
                                   Attr(CKA_VENDOR_KEY_FID, &fidValue, sizeof fidValue)};
    // Only the private key gets CKA_SIGN.
    if (cls == CKO_PRIVATE_KEY) t.push_back(Attr(CKA_SIGN, &yes, 1));
    return ObjFactory::CreateObject(t.data(), t.size());
}

// Byte i is (31*seed + 13*i) mod 256, and the top bit of the first byte is set so the 128 bytes
// form a full 1024-bit number. Seed 2 starts with 62 | 0x80 = 0xBE. Byte 1 differs for every seed
// from 0 to 255, so unrelated keys get their own containers.
std::vector<uint8_t> Modulus(uint8_t seed)
{
    std::vector<uint8_t> n(128);
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    n[0] |= 0x80;
    return n;
}

// Record `index` of both container files as the card holds them: the
// container map's 86 bytes, then the module map's 24.
std::vector<uint8_t> CardRecords(const std::string& dir, size_t index)
{
    // The container map is read from index*86. The module map skips its first 24 bytes and is read
    // from 24 + index*24, so index 1 takes cmap bytes 86 to 171 and map bytes 48 to 71. Bytes past
    // either file's end stay zero.
    const std::vector<uint8_t> cmap = store_test::ReadCardFile(dir, 0x2400);
    const std::vector<uint8_t> map = store_test::ReadCardFile(dir, 0x2420);
    std::vector<uint8_t> out(86 + 24, 0);
    for (size_t i = 0; i < 86 && index * 86 + i < cmap.size(); ++i) out[i] = cmap[index * 86 + i];
    for (size_t i = 0; i < 24 && 24 + index * 24 + i < map.size(); ++i) out[86 + i] = map[24 + index * 24 + i];
    return out;
}

// The same from the layout: the name in UTF-16LE, flags 0x01, the key
// sizes, and the four key file words.
std::vector<uint8_t> ExpectedRecords(const std::wstring& name, uint16_t sigBits, uint16_t exchBits,
                                     const std::vector<uint32_t>& fids)
{
    // Each character's low byte goes to an even offset, with the high byte left zero. Flags sit at
    // byte 80, the signature and exchange sizes are little-endian at 82 and 84, and each fid is a
    // little-endian 32-bit word from byte 86. For example, sigBits 256 gives 00 01, and fid 0xA020
    // gives 20 A0 00 00.
    std::vector<uint8_t> out(86 + 24, 0);
    for (size_t i = 0; i < name.size(); ++i) out[2 * i] = static_cast<uint8_t>(name[i]);
    out[80] = 0x01;
    out[82] = static_cast<uint8_t>(sigBits), out[83] = static_cast<uint8_t>(sigBits >> 8);
    out[84] = static_cast<uint8_t>(exchBits), out[85] = static_cast<uint8_t>(exchBits >> 8);
    for (size_t w = 0; w < fids.size(); ++w)
        for (int i = 0; i < 4; ++i) out[86 + 4 * w + i] = static_cast<uint8_t>(fids[w] >> (8 * i));
    return out;
}

// An EC pair made on the card (its public key may encrypt, its private key
// only signs) is placed private key first, into the signature pair; another
// process's replay places it by the references where its maker did, so
// that process's save, and the maker's next, write the same record: each
// key file named once, the signature pair's size 256, none for exchange.
TEST_F(ReplayTest, AnEcPairIsNamedOnceInTheSignaturePairWhoeverSaves)
{
    View a(dir, serial);
    View b(dir, serial);
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(b.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    // The pair is handed over public key first. The record still lists the private key's 0xA020
    // before the public 0x8000 in the signature words, with signature size 256 and exchange size
    // 0.
    ASSERT_EQ(a.objects.AddPair(MakeEcKey(CKO_PUBLIC_KEY, 1, 0x8000), MakeEcKey(CKO_PRIVATE_KEY, 1, 0xA020)), CKR_OK);
    std::wstring name;
    ASSERT_EQ(a.fsCont.GetContainerName(0, name), CKR_OK);
    const std::vector<uint8_t> expected = ExpectedRecords(name, 256, 0, {0xA020, 0x8000, 0, 0});
    // Comparing hex strings makes a mismatched byte readable in the failure output.
    EXPECT_EQ(store_test::Hex(CardRecords(dir, 0)), store_test::Hex(expected));

    // b replays the pair and then saves because of its own RSA key. Record 0 must come out byte
    // for byte as a wrote it, and again after a replays and saves.
    ASSERT_EQ(b.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(b.objects.AddObject(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(2), 0xA040, true)), CKR_OK);
    EXPECT_EQ(store_test::Hex(CardRecords(dir, 0)), store_test::Hex(expected));
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(a.objects.AddObject(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(3), 0xA060, true)), CKR_OK);
    EXPECT_EQ(store_test::Hex(CardRecords(dir, 0)), store_test::Hex(expected));
    // b's RSA key got container 1, with its fid in the third word and both sizes zero.
    EXPECT_EQ(store_test::Hex(CardRecords(dir, 1)),
              store_test::Hex(ExpectedRecords(b.fsCont.Containers()[1].name, 0, 0, {0, 0, 0xA040, 0})));
}

// With all 35 records taken, a key or pair that would need a new container
// is refused before the store writes anything; one that joins its partner
// is stored and placed.
TEST_F(ReplayTest, AFullMapRefusesANewContainersKeyBeforeItIsStored)
{
    View a(dir, serial);
    ASSERT_EQ(a.objects.CheckUpdate(nullptr, nullptr, nullptr), CKR_OK);
    // Thirty-five unrelated private keys at fids 0xA020, 0xA040 and on up to 0xA460 fill every
    // record, with container i holding key i.
    for (uint8_t i = 0; i < 35; ++i)
        ASSERT_EQ(a.objects.AddObject(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(i), 0xA020 + 0x20 * i, true)), CKR_OK) << i;
    ASSERT_EQ(a.fsCont.Containers().size(), 35u);
    const std::vector<std::string> files = a.token.ObjectFiles();
    a.token.token.log.clear();
    env.slots->events.clear();
    // A public key with no partner and an EC pair would each need a new container. Both are
    // refused with CKR_DEVICE_MEMORY before anything is written or announced, so the log holds no
    // 'W', and the files and the object count stay as they were.
    EXPECT_EQ(a.objects.AddObject(MakeRsaKey(CKO_PUBLIC_KEY, Modulus(99), 0x8000, true)), CKR_DEVICE_MEMORY);
    EXPECT_EQ(a.objects.AddPair(MakeEcKey(CKO_PUBLIC_KEY, 1, 0x8020), MakeEcKey(CKO_PRIVATE_KEY, 1, 0xBFE0)),
              CKR_DEVICE_MEMORY);
    for (const store_test::CardCommand& c : a.token.token.log) EXPECT_NE(c.kind, 'W');
    EXPECT_TRUE(env.slots->events.empty());
    EXPECT_EQ(a.token.ObjectFiles(), files);
    ObjList all;
    ASSERT_EQ(a.objects.GetAllObj(all), CKR_OK);
    EXPECT_EQ(all.size(), 35u);

    // Modulus(4) matches the private key added with i = 4. The public key therefore joins
    // container 4 and is stored even though the map is full.
    auto partner = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(4), 0x8000, true);
    ASSERT_EQ(a.objects.AddObject(partner), CKR_OK);
    uint32_t index = 0;
    QX_OBJ_USAGE_E usage;
    QX_OBJ_TYPE_E type;
    ASSERT_EQ(a.fsCont.GetObjContainer(partner, index, usage, type), CKR_OK);
    EXPECT_EQ(index, 4u);
}

}  // namespace
}  // namespace objmgr_test
}  // namespace qx
