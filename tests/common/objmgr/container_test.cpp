// Key containers: placement by reference, by check value and into new
// containers; names; removal; and the two container files byte by byte.
#include <gtest/gtest.h>

#include <cwctype>

#include "objmgr_test_util.h"
#include "token/random_source.h"

namespace qx {
namespace objmgr_test {
namespace {

using store_test::MakeRsaKey;

std::vector<uint8_t> Modulus(uint8_t seed, size_t n = 128)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 13);
    m[0] |= 0x80;
    return m;
}

// Where the manager placed a key: its container, pair and kind.
struct Placement {
    CK_RV rv = CKR_GENERAL_ERROR;
    uint32_t index = 0;
    QX_OBJ_USAGE_E usage = QX_USAGE_SIGNATURE;
    QX_OBJ_TYPE_E type = QX_OBJ_CERTIFICATE;
};

template <typename Manager, typename Key>
Placement PlacementOf(Manager& manager, const Key& key)
{
    Placement at;
    at.rv = manager.GetObjContainer(key, at.index, at.usage, at.type);
    return at;
}

const OpensslCert& Cert()
{
    static const OpensslCert cert = MakeCertificate(1024);
    return cert;
}

class ContainerTest : public ::testing::Test {
protected:
    Visible<ContMgrImpl> mgr;
};

// The pair the files name the key file in is the one its maker chose,
// whatever the key's own flags say: a key that decrypts, named in the
// signature pair, goes there.
TEST_F(ContainerTest, KeyPlacedByReferenceIntoThePairTheReferenceNames)
{
    mgr.Containers()[3].pairs[QX_USAGE_SIGNATURE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
    // No modulus at all: only the reference can place it.
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, {}, 0xA020, true);
    ASSERT_EQ(mgr.AddObj(key, nullptr, nullptr, nullptr), CKR_OK);
    const Placement at = PlacementOf(mgr, key);
    ASSERT_EQ(at.rv, CKR_OK);
    EXPECT_EQ(at.index, 3u);
    EXPECT_EQ(at.usage, QX_USAGE_SIGNATURE);
    EXPECT_EQ(at.type, QX_OBJ_PRIVATE_KEY);
    EXPECT_EQ(mgr.Containers().size(), 1u);
    EXPECT_EQ(mgr.Containers()[3].SavedReference(QX_USAGE_EXCHANGE, QX_OBJ_PRIVATE_KEY), 0u);
}

// Records that name one key file in two slots, as earlier versions saved
// them after a re-read: the key goes to the pair that names its partner
// too (else to the first), and the other slot's reference goes, in this
// container or another; another program's key beside it keeps its own.
TEST_F(ContainerTest, AKeyFileNamedTwiceIsNamedOnceWhereItsKeyGoes)
{
    const struct {
        const char* what;
        uint32_t container;
        QX_OBJ_USAGE_E pair;
    } rows[] = {{"signature alone, exchange with the partner", 3, QX_USAGE_EXCHANGE},
                {"another container first, with the partner", 1, QX_USAGE_SIGNATURE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Visible<ContMgrImpl> m;
        container_t& three = m.Containers()[3];
        three.pairs[QX_USAGE_SIGNATURE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
        three.pairs[QX_USAGE_EXCHANGE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
        if (row.container == 3) three.pairs[QX_USAGE_EXCHANGE].references[QX_OBJ_PUBLIC_KEY] = 0x8000;
        three.pairs[QX_USAGE_EXCHANGE].bits = 256;
        if (row.container == 1) {
            container_t& one = m.Containers()[1];
            one.pairs[QX_USAGE_SIGNATURE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
            one.pairs[QX_USAGE_SIGNATURE].references[QX_OBJ_PUBLIC_KEY] = 0x8000;
            three.pairs[QX_USAGE_EXCHANGE].references[QX_OBJ_PUBLIC_KEY] = 0x8040;
        }
        auto key = MakeRsaKey(CKO_PRIVATE_KEY, {}, 0xA020, false);
        ASSERT_EQ(m.AddObj(key, nullptr, nullptr, nullptr), CKR_OK);
        const Placement at = PlacementOf(m, key);
        ASSERT_EQ(at.rv, CKR_OK);
        EXPECT_EQ(at.index, row.container);
        EXPECT_EQ(at.usage, row.pair);
        int named = 0;
        for (auto& c : m.Containers())
            for (QX_OBJ_USAGE_E u : {QX_USAGE_SIGNATURE, QX_USAGE_EXCHANGE})
                named += c.second.SavedReference(u, QX_OBJ_PRIVATE_KEY) == 0xA020 ? 1 : 0;
        EXPECT_EQ(named, 1);
        if (row.container == 1) {
            EXPECT_EQ(three.SavedReference(QX_USAGE_EXCHANGE, QX_OBJ_PUBLIC_KEY), 0x8040u);
        }

        // Its removal leaves no reference to its key file.
        ASSERT_EQ(m.RemoveObj(key, true), CKR_OK);
        for (auto& c : m.Containers())
            for (QX_OBJ_USAGE_E u : {QX_USAGE_SIGNATURE, QX_USAGE_EXCHANGE})
                EXPECT_EQ(c.second.SavedReference(u, QX_OBJ_PRIVATE_KEY), 0u) << c.first << " " << u;
    }
}

// A re-read module map that gives the key's own pair no reference freed the
// key from it: the key is in no container while container 3 still names it.
// Its destroy here takes the container with the reference, where the removal
// of a key that another process destroyed keeps what the files just read say.
TEST_F(ContainerTest, AContainerLeftNamingNothingByARemovalGoes)
{
    container_t& box = mgr.Containers()[3];
    box.SetName(L"0C8D5E2A-41B7-4F09-9A6E-3D2B7C1F8E45");
    box.pairs[QX_USAGE_SIGNATURE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
    // Where an earlier version put it: in the pair its flags name.
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, {}, 0xA020, true);
    const uint32_t i3 = 3;
    const QX_OBJ_USAGE_E exch = QX_USAGE_EXCHANGE;
    ASSERT_EQ(mgr.AddObj(key, &i3, &exch, nullptr), CKR_OK);
    box.SetReference(0, QX_USAGE_EXCHANGE, QX_OBJ_PRIVATE_KEY);
    ASSERT_TRUE(box.Empty());

    ASSERT_EQ(mgr.RemoveObj(key, true), CKR_OK);
    EXPECT_EQ(mgr.Containers().count(3), 0u);

    // Another process destroyed the key and its next key took the same key
    // file: the reference just read names that one and stays.
    Visible<ContMgrImpl> other;
    container_t& held = other.Containers()[3];
    held.pairs[QX_USAGE_EXCHANGE].objects[QX_OBJ_PRIVATE_KEY] = key;
    held.pairs[QX_USAGE_EXCHANGE].references[QX_OBJ_PRIVATE_KEY] = 0xA020;
    ASSERT_EQ(other.ReleaseGoneObj(key), CKR_OK);
    ASSERT_EQ(other.Containers().count(3), 1u);
    EXPECT_FALSE(held.pairs[QX_USAGE_EXCHANGE].objects[QX_OBJ_PRIVATE_KEY]);
    EXPECT_EQ(held.SavedReference(QX_USAGE_EXCHANGE, QX_OBJ_PRIVATE_KEY), 0xA020u);
}

TEST_F(ContainerTest, CertificateJoinsTheKeyWithItsModulusAndSkipsTakenSlots)
{
    ASSERT_FALSE(Cert().der.empty());
    auto first = MakeRsaKey(CKO_PRIVATE_KEY, Cert().modulus, 0, true);
    auto second = MakeRsaKey(CKO_PRIVATE_KEY, Cert().modulus, 0, true);
    const uint32_t i1 = 1, i2 = 2;
    const QX_OBJ_USAGE_E exch = QX_USAGE_EXCHANGE;
    ASSERT_EQ(mgr.AddObj(first, &i1, &exch, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(second, &i2, &exch, nullptr), CKR_OK);

    auto cert = MakeCertObject(Cert().der);
    ASSERT_EQ(mgr.AddObj(cert, nullptr, nullptr, nullptr), CKR_OK);
    IObjPtr got;
    ASSERT_EQ(mgr.GetObj(1, QX_USAGE_EXCHANGE, QX_OBJ_CERTIFICATE, got), CKR_OK);
    EXPECT_EQ(got, cert);
    // Container 1's certificate slot is taken: the next match wins.
    auto cert2 = MakeCertObject(Cert().der);
    ASSERT_EQ(mgr.AddObj(cert2, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(mgr.GetObj(2, QX_USAGE_EXCHANGE, QX_OBJ_CERTIFICATE, got), CKR_OK);
    EXPECT_EQ(got, cert2);
    // A third has no free slot and no key: it stays outside.
    auto cert3 = MakeCertObject(Cert().der);
    ASSERT_EQ(mgr.AddObj(cert3, nullptr, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(PlacementOf(mgr, cert3).rv, QXR_NO_SUCH_CONTAINER);
    EXPECT_EQ(mgr.Containers().size(), 2u);
}

TEST_F(ContainerTest, LeadingZeroOfTheHeldModulusMatchesOneWayOnly)
{
    std::vector<uint8_t> m = Modulus(5);
    std::vector<uint8_t> zm = m;
    zm.insert(zm.begin(), 0);
    {
        Visible<ContMgrImpl> c;
        const uint32_t i0 = 0;
        const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE;
        ASSERT_EQ(c.AddObj(MakeRsaKey(CKO_PUBLIC_KEY, zm, 0, false), &i0, &sig, nullptr), CKR_OK);
        ASSERT_EQ(c.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, m, 0, false), nullptr, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(c.Containers().size(), 1u);
    }
    {
        Visible<ContMgrImpl> c;
        const uint32_t i0 = 0;
        const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE;
        ASSERT_EQ(c.AddObj(MakeRsaKey(CKO_PUBLIC_KEY, m, 0, false), &i0, &sig, nullptr), CKR_OK);
        ASSERT_EQ(c.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, zm, 0, false), nullptr, nullptr, nullptr), CKR_OK);
        EXPECT_EQ(c.Containers().size(), 2u);
    }
}

TEST_F(ContainerTest, NewKeyGetsGuidContainerWithUsageFromDecrypt)
{
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt);
        Visible<ContMgrImpl> c;
        auto key = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(decrypt ? 1 : 2), 0, decrypt);
        ASSERT_EQ(c.AddObj(key, nullptr, nullptr, nullptr), CKR_OK);
        const Placement at = PlacementOf(c, key);
        ASSERT_EQ(at.rv, CKR_OK);
        EXPECT_EQ(at.usage, decrypt ? QX_USAGE_EXCHANGE : QX_USAGE_SIGNATURE);
        std::wstring name;
        ASSERT_EQ(c.GetContainerName(at.index, name), CKR_OK);
        ASSERT_EQ(name.size(), 36u);
        for (size_t i = 0; i < name.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(name[i], L'-');
            else
                EXPECT_TRUE(std::iswxdigit(name[i]) && !std::iswlower(name[i]));
        }
    }
}

TEST_F(ContainerTest, NameClashIsDrawnAgainFromTheRandomSource)
{
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i < 16 ? 0xAA : 0xBB);
    SetRandomSourceForTest(MakeFixedRandomSource(bytes, sizeof bytes));
    auto k1 = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1), 0, true);
    auto k2 = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(2), 0, true);
    ASSERT_EQ(mgr.AddObj(k1, nullptr, nullptr, nullptr), CKR_OK);
    SetRandomSourceForTest(MakeFixedRandomSource(bytes, sizeof bytes));
    ASSERT_EQ(mgr.AddObj(k2, nullptr, nullptr, nullptr), CKR_OK);
    SetRandomSourceForTest({});
    ASSERT_EQ(mgr.Containers().size(), 2u);
    EXPECT_EQ(mgr.Containers()[0].name, L"AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA");
    EXPECT_EQ(mgr.Containers()[1].name, L"BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB");
}

TEST_F(ContainerTest, CreateReusesLowestIndexAndRefusesLongAndDuplicateNames)
{
    uint32_t index = 99;
    for (const wchar_t* n : {L"a", L"b", L"c", L"d"}) ASSERT_EQ(mgr.CreateContainer(n, index), CKR_OK);
    ASSERT_EQ(mgr.DestroyContainer(2), CKR_OK);
    ASSERT_EQ(mgr.CreateContainer(L"e", index), CKR_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(mgr.CreateContainer(L"b", index), QXR_EXISTS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(mgr.CreateContainer(std::wstring(41, L'x'), index), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(mgr.CreateContainer(std::wstring(40, L'x'), index), CKR_OK);
    EXPECT_EQ(mgr.Containers().size(), 5u);
    // Two containers of one name (as a container file can hold): the lower index.
    mgr.Containers()[7].SetName(L"a");
    EXPECT_EQ(mgr.GetContainerIndex(L"a", index), CKR_OK);
    EXPECT_EQ(index, 0u);
}

TEST_F(ContainerTest, LoneCertificateDoesNotKeepItsContainer)
{
    ASSERT_FALSE(Cert().der.empty());
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, Cert().modulus, 0, true);
    auto cert = MakeCertObject(Cert().der);
    ASSERT_EQ(mgr.AddObj(key, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(cert, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(mgr.Containers().size(), 1u);
    ASSERT_EQ(mgr.RemoveObj(cert, true), CKR_OK);
    EXPECT_EQ(mgr.Containers().size(), 1u);
    ASSERT_EQ(mgr.AddObj(cert, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(mgr.RemoveObj(key, true), CKR_OK);
    EXPECT_TRUE(mgr.Containers().empty());
}

TEST_F(ContainerTest, UnplaceableObjectsAndMatchQueries)
{
    // DH key: not a container key.
    auto dh = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(3), 0, true);
    ASSERT_EQ(dh->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(CKK_DH)), CKR_OK);
    EXPECT_EQ(mgr.AddObj(dh, nullptr, nullptr, nullptr), CKR_GENERAL_ERROR);
    EXPECT_TRUE(mgr.Containers().empty());

    auto pub = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(4), 0, false);
    ASSERT_EQ(mgr.AddObj(pub, nullptr, nullptr, nullptr), CKR_OK);
    uint32_t index = 77;
    auto prv = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(4), 0, false);
    EXPECT_TRUE(mgr.CheckMatchedKeyObj(prv, index));
    EXPECT_EQ(index, 0u);
    auto otherPub = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(4), 0, false);
    EXPECT_FALSE(mgr.CheckMatchedKeyObj(otherPub, index));
    // A held object whose class cannot be read answers "no match".
    pub->Destroy();
    index = 77;
    EXPECT_FALSE(mgr.CheckMatchedKeyObj(prv, index));
    EXPECT_EQ(index, 77u);
}

// ---- the container files ----

class ContainerFileTest : public ::testing::Test, public store_test::CardFixtureBase {
protected:
    std::vector<uint8_t> CardFile(uint16_t fid) { return store_test::ReadCardFile(dir, fid); }
    std::vector<uint8_t> FsFile(const char* d, const char* f)
    {
        std::vector<uint8_t> bytes;
        uint32_t cookie;
        view.fs.ReadFile(d, f, 0, bytes, cookie);
        return bytes;
    }
    store_test::TokenView view{dir, serial};
    Visible<ContMgrFsStore> mgr{&view.fs};
};

std::vector<uint8_t> CmapRecord(const std::wstring& name, uint8_t flags, uint16_t sig, uint16_t exch)
{
    std::vector<uint8_t> r(86, 0);
    for (size_t i = 0; i < name.size(); ++i) {
        r[2 * i] = static_cast<uint8_t>(name[i]);
        r[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    r[80] = flags;
    r[82] = static_cast<uint8_t>(sig), r[83] = static_cast<uint8_t>(sig >> 8);
    r[84] = static_cast<uint8_t>(exch), r[85] = static_cast<uint8_t>(exch >> 8);
    return r;
}

void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

TEST_F(ContainerFileTest, HolesAreZeroRecordsAndBothFilesByteExact)
{
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    auto prv0 = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1, 256), 0xA020, false);
    auto pub0 = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(1, 256), 0x8000, false);
    auto prv2 = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(2, 128), 0xA040, true);
    auto pub2 = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(2, 128), 0x8020, true);
    const uint32_t i0 = 0, i2 = 2;
    const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE, exch = QX_USAGE_EXCHANGE;
    uint32_t index;
    ASSERT_EQ(mgr.CreateContainer(L"first", index), CKR_OK);
    ASSERT_EQ(mgr.CreateContainer(L"second", index), CKR_OK);
    ASSERT_EQ(mgr.CreateContainer(L"third", index), CKR_OK);
    ASSERT_EQ(mgr.DestroyContainer(1), CKR_OK);
    ASSERT_EQ(mgr.AddObj(prv0, &i0, &sig, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(pub0, &i0, &sig, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(prv2, &i2, &exch, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(pub2, &i2, &exch, nullptr), CKR_OK);

    std::vector<uint8_t> cmap = CmapRecord(L"first", 0x01, 2048, 0);
    std::vector<uint8_t> hole(86, 0);
    cmap.insert(cmap.end(), hole.begin(), hole.end());
    std::vector<uint8_t> third = CmapRecord(L"third", 0x01, 0, 1024);
    cmap.insert(cmap.end(), third.begin(), third.end());
    ASSERT_EQ(cmap.size(), 258u);
    EXPECT_EQ(store_test::Hex(FsFile("mscp", "cmapfile")), store_test::Hex(cmap));

    std::vector<uint8_t> moduleMap(1024, 0);
    moduleMap[0] = 1;
    PutLe32(moduleMap, 24, 0xA020);
    PutLe32(moduleMap, 28, 0x8000);
    PutLe32(moduleMap, 24 + 48 + 8, 0xA040);
    PutLe32(moduleMap, 24 + 48 + 12, 0x8020);
    EXPECT_EQ(store_test::Hex(FsFile("internal", "containermap")), store_test::Hex(moduleMap));
}

TEST_F(ContainerFileTest, DefaultExchangePairSizesAndCurves)
{
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    ASSERT_FALSE(Cert().der.empty());
    const uint32_t i0 = 0;
    const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE, exch = QX_USAGE_EXCHANGE;
    mgr.Containers()[0].isDefault = true;
    ASSERT_EQ(mgr.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1, 256), 0xA020, true), &i0, &exch, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(MakeRsaKey(CKO_PUBLIC_KEY, Modulus(1, 256), 0x8000, true), &i0, &exch, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(MakeCertObject(Cert().der), &i0, &exch, nullptr), CKR_OK);
    std::vector<uint8_t> cmap = FsFile("mscp", "cmapfile");
    ASSERT_GE(cmap.size(), 86u);
    EXPECT_EQ(cmap[80], 0x03);
    EXPECT_EQ(store_test::Hex({cmap.begin() + 82, cmap.begin() + 86}), "00000008");

    // Signature pair: private key only -> 0; then EC public keys.
    ASSERT_EQ(mgr.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(3, 64), 0xA040, false), &i0, &sig, nullptr), CKR_OK);
    cmap = FsFile("mscp", "cmapfile");
    EXPECT_EQ(store_test::Hex({cmap.begin() + 82, cmap.begin() + 84}), "0000");
    const std::vector<uint8_t> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const std::vector<uint8_t> p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    ASSERT_EQ(mgr.AddObj(MakeEcPublicKey(p256, {4, 1, 2}), &i0, &sig, nullptr), CKR_OK);
    cmap = FsFile("mscp", "cmapfile");
    EXPECT_EQ(store_test::Hex({cmap.begin() + 82, cmap.begin() + 84}), "0001");
    // Another curve neither blocks saving nor invents a size.
    ASSERT_EQ(mgr.AddObj(MakeEcPublicKey(p384, {4, 1, 2}), &i0, &sig, nullptr), CKR_OK);
    cmap = FsFile("mscp", "cmapfile");
    EXPECT_EQ(store_test::Hex({cmap.begin() + 82, cmap.begin() + 84}), "0000");
    uint32_t index;
    EXPECT_EQ(mgr.CreateContainer(L"later", index), CKR_OK);
    EXPECT_EQ(index, 1u);
}

TEST_F(ContainerFileTest, ThirtySixthContainerRefusedBeforeAnythingChanges)
{
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    uint32_t index;
    for (int i = 0; i < 35; ++i) ASSERT_EQ(mgr.CreateContainer(std::to_wstring(i), index), CKR_OK);
    const std::vector<uint8_t> before = FsFile("mscp", "cmapfile");
    EXPECT_EQ(before.size(), 35u * 86);
    EXPECT_EQ(mgr.CreateContainer(L"one too many", index), CKR_DEVICE_MEMORY);
    const uint32_t i35 = 35;
    const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE;
    EXPECT_EQ(mgr.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, Modulus(9), 0, false), &i35, &sig, nullptr), CKR_DEVICE_MEMORY);
    EXPECT_EQ(mgr.Containers().size(), 35u);
    // Later changes still save.
    ASSERT_EQ(mgr.DestroyContainer(3), CKR_OK);
    EXPECT_EQ(FsFile("mscp", "cmapfile")[3 * 86 + 80], 0);
}

// On a full map only a key that would take a new container is refused: a
// key or certificate that joins a held key has room, and a record of this
// module's name form naming no key file the card holds is room the next
// save frees. Asking writes nothing.
TEST_F(ContainerFileTest, AFullMapHasRoomOnlyForWhatJoinsAHeldKey)
{
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    ASSERT_FALSE(Cert().der.empty());
    for (uint8_t i = 0; i < 35; ++i) {
        const std::vector<uint8_t> n = i == 0 ? Cert().modulus : Modulus(i);
        ASSERT_EQ(mgr.AddObj(MakeRsaKey(CKO_PRIVATE_KEY, n, 0xA020 + 0x20 * i, true), nullptr, nullptr, nullptr),
                  CKR_OK);
    }
    ASSERT_EQ(mgr.Containers().size(), 35u);
    view.token.log.clear();
    EXPECT_EQ(mgr.CheckRoom(MakeRsaKey(CKO_PUBLIC_KEY, Modulus(99), 0, true)), CKR_DEVICE_MEMORY);
    EXPECT_EQ(mgr.CheckRoom(nullptr), CKR_DEVICE_MEMORY);
    EXPECT_EQ(mgr.CheckRoom(MakeRsaKey(CKO_PUBLIC_KEY, Modulus(7), 0, true)), CKR_OK);
    EXPECT_EQ(mgr.CheckRoom(MakeCertObject(Cert().der)), CKR_OK);
    for (const store_test::CardCommand& c : view.token.log) EXPECT_NE(c.kind, 'W');

    // Record 4 as a cut leaves it: this module's name form, naming no key.
    container_t& left = mgr.Containers()[4];
    left.SetName(L"0C8D5E2A-41B7-4F09-9A6E-3D2B7C1F8E45");
    left.pairs[QX_USAGE_EXCHANGE].objects[QX_OBJ_PRIVATE_KEY].reset();
    EXPECT_EQ(mgr.CheckRoom(nullptr), CKR_OK);
    EXPECT_EQ(mgr.Containers().count(4), 0u);
}

TEST_F(ContainerFileTest, RereadTakesRecordsNamesFlagsAndReferences)
{
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    uint32_t index;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(mgr.CreateContainer(L"old" + std::to_wstring(i), index), CKR_OK);
    auto key = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1), 0xA020, false);
    const uint32_t i0 = 0;
    const QX_OBJ_USAGE_E sig = QX_USAGE_SIGNATURE;
    ASSERT_EQ(mgr.AddObj(key, &i0, &sig, nullptr), CKR_OK);

    // Another process writes: record 0 with a full 40-unit name, record 1
    // default-but-not-valid, 200 bytes in all (two whole records).
    std::vector<uint8_t> cmap = CmapRecord(std::wstring(40, L'N'), 0x03, 0, 0);
    std::vector<uint8_t> r1 = CmapRecord(L"gone", 0x02, 0, 0);
    cmap.insert(cmap.end(), r1.begin(), r1.end());
    cmap.resize(200, 0);
    std::vector<uint8_t> moduleMap(1024, 0);
    moduleMap[0] = 1;
    PutLe32(moduleMap, 24, 0xA060);  // no longer the held key's identifier
    store_test::TokenView other(dir, serial);
    uint32_t cookie;
    ASSERT_EQ(other.fs.ResizeFile("mscp", "cmapfile", 200, cookie, cmap.data()), CKR_OK);
    ASSERT_EQ(other.fs.ResizeFile("internal", "containermap", 1024, cookie, moduleMap.data()), CKR_OK);

    view.token.log.clear();
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
    for (const store_test::CardCommand& c : view.token.log) EXPECT_NE(c.kind, 'W');
    ASSERT_EQ(mgr.Containers().size(), 1u);
    EXPECT_EQ(mgr.Containers()[0].name, std::wstring(40, L'N'));
    EXPECT_TRUE(mgr.Containers()[0].isDefault);
    IObjPtr got;
    ASSERT_EQ(mgr.GetObj(0, QX_USAGE_SIGNATURE, QX_OBJ_PRIVATE_KEY, got), CKR_OK);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(mgr.Containers()[0].pairs[0].references[0], 0xA060u);

    // A module map of 24 bytes or less is refused.
    moduleMap[0] = 7;
    ASSERT_EQ(other.fs.ResizeFile("internal", "containermap", 24, cookie, moduleMap.data()), CKR_OK);
    EXPECT_EQ(mgr.CheckUpdate(), CKR_GENERAL_ERROR);
}

// Container 0 is another program's: its keys have no object files here.
// Container 1 is this module's, written by another process, whose keys this
// process takes in by their references. A save of this process writes both
// back as read, so the other program still finds its keys and their sizes;
// a key removed here stops being named.
TEST_F(ContainerFileTest, ContainersWithoutObjectsHereAreWrittenBackAsRead)
{
    std::vector<uint8_t> cmap = CmapRecord(L"theirs", 0x01, 0, 2048);
    const std::vector<uint8_t> ours = CmapRecord(L"ours", 0x01, 1024, 0);
    cmap.insert(cmap.end(), ours.begin(), ours.end());
    std::vector<uint8_t> moduleMap(1024, 0);
    moduleMap[0] = 1;
    PutLe32(moduleMap, 24 + 8, 0xA020);
    PutLe32(moduleMap, 24 + 12, 0x8000);
    PutLe32(moduleMap, 48 + 0, 0xA040);
    PutLe32(moduleMap, 48 + 4, 0x8020);
    store_test::TokenView other(dir, serial);
    uint32_t cookie;
    ASSERT_EQ(other.fs.ResizeFile("mscp", "cmapfile", uint32_t(cmap.size()), cookie, cmap.data()), CKR_OK);
    ASSERT_EQ(other.fs.ResizeFile("internal", "containermap", 1024, cookie, moduleMap.data()), CKR_OK);
    ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);

    auto prv = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(2), 0xA040, false);
    auto pub = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(2), 0x8020, false);
    ASSERT_EQ(mgr.AddObj(prv, nullptr, nullptr, nullptr), CKR_OK);
    ASSERT_EQ(mgr.AddObj(pub, nullptr, nullptr, nullptr), CKR_OK);
    EXPECT_EQ(mgr.Containers().size(), 2u);
    EXPECT_EQ(store_test::Hex(FsFile("mscp", "cmapfile")), store_test::Hex(cmap));
    EXPECT_EQ(store_test::Hex(FsFile("internal", "containermap")), store_test::Hex(moduleMap));

    ASSERT_EQ(mgr.RemoveObj(prv, true), CKR_OK);
    PutLe32(moduleMap, 48 + 0, 0);
    EXPECT_EQ(store_test::Hex(FsFile("internal", "containermap")), store_test::Hex(moduleMap));
    ASSERT_EQ(mgr.RemoveObj(pub, true), CKR_OK);
    PutLe32(moduleMap, 48 + 4, 0);
    cmap.resize(86);
    cmap.resize(2 * 86, 0);
    EXPECT_EQ(store_test::Hex(FsFile("mscp", "cmapfile")), store_test::Hex(cmap));
    EXPECT_EQ(store_test::Hex(FsFile("internal", "containermap")), store_test::Hex(moduleMap));
}

// The indexes of the card's valid container records whose module map record
// names no key file, read from the card files themselves.
std::vector<size_t> RecordsNamingNoKey(const std::string& dir)
{
    const std::vector<uint8_t> cmap = store_test::ReadCardFile(dir, 0x2400);
    const std::vector<uint8_t> moduleMap = store_test::ReadCardFile(dir, 0x2420);
    std::vector<size_t> found;
    for (size_t k = 0; (k + 1) * CONTAINER_MAP_RECORD_SIZE <= cmap.size(); ++k) {
        if (!(cmap[k * CONTAINER_MAP_RECORD_SIZE + kCmapFlagsOffset] & kCmapValid)) continue;
        const size_t at = kModuleMapHeaderSize + k * kModuleMapRecordSize;
        bool names = false;
        for (size_t i = 0; i < 4 * kModuleMapKeyFids && at + i < moduleMap.size(); ++i)
            names = names || moduleMap[at + i] != 0;
        if (!names) found.push_back(k);
    }
    return found;
}

// The view holds a pair whose saves failed, so the card has no record of it,
// when a removal drops another container: that one save both adds a record
// and drops one. Cut after any of its card writes, the card holds no valid
// container record whose keys the module map does not name, and the whole
// save writes both changes.
TEST(ContainerFileCut, ASaveThatAddsAndDropsLeavesNoRecordWithoutItsKeysAtAnyCut)
{
    for (int writes = 0;; ++writes) {
        SCOPED_TRACE("writes before the cut: " + std::to_string(writes));
        store_test::CardFixtureBase card;
        store_test::TokenView view{card.dir, card.serial};
        Visible<ContMgrFsStore> mgr{&view.fs};
        ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
        auto dropped = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(1), 0x8000, true);
        ASSERT_EQ(mgr.AddObj(dropped, nullptr, nullptr, nullptr), CKR_OK);
        auto prv = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(2), 0xA040, true);
        auto pub = MakeRsaKey(CKO_PUBLIC_KEY, Modulus(2), 0x8020, true);
        for (const IObjPtr& key : {prv, pub}) {
            view.token.failNextWrite = true;
            ASSERT_NE(mgr.AddObj(key, nullptr, nullptr, nullptr), CKR_OK);
        }
        ASSERT_EQ(RecordsNamingNoKey(card.dir), std::vector<size_t>());

        view.token.writesBeforeFailure = writes;
        const CK_RV rv = mgr.RemoveObj(dropped, true);
        EXPECT_EQ(RecordsNamingNoKey(card.dir), std::vector<size_t>());
        if (view.token.writesBeforeFailure < 0) {
            EXPECT_NE(rv, CKR_OK);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        const std::vector<uint8_t> cmap = store_test::ReadCardFile(card.dir, 0x2400);
        const std::vector<uint8_t> moduleMap = store_test::ReadCardFile(card.dir, 0x2420);
        EXPECT_EQ(cmap[kCmapFlagsOffset], 0);
        EXPECT_EQ(cmap[CONTAINER_MAP_RECORD_SIZE + kCmapFlagsOffset], kCmapValid);
        EXPECT_EQ(store_test::Hex({moduleMap.begin() + 48 + 8, moduleMap.begin() + 48 + 16}), "40A0000020800000");
        break;
    }
}

// How many of the card's valid container records the module map has name this key file.
int RecordsNaming(const std::string& dir, uint32_t fid)
{
    const std::vector<uint8_t> cmap = store_test::ReadCardFile(dir, 0x2400);
    const std::vector<uint8_t> moduleMap = store_test::ReadCardFile(dir, 0x2420);
    int found = 0;
    for (size_t k = 0; (k + 1) * CONTAINER_MAP_RECORD_SIZE <= cmap.size(); ++k) {
        if (!(cmap[k * CONTAINER_MAP_RECORD_SIZE + kCmapFlagsOffset] & kCmapValid)) continue;
        const size_t at = kModuleMapHeaderSize + k * kModuleMapRecordSize;
        for (size_t i = 0; i < kModuleMapKeyFids && at + 4 * i + 4 <= moduleMap.size(); ++i) {
            const uint8_t* word = &moduleMap[at + 4 * i];
            found += (word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24) == fid ? 1 : 0;
        }
    }
    return found;
}

// A key's first save cut after any of its writes; then, as the case says,
// another process saves a key of its own (taking the index the cut key holds
// here) and takes the cut key in, into a container of its own. The re-reads
// that follow (the container map, while it has no record, is read again at
// each look) keep the key in a container; the next save of this process,
// another key's, leaves exactly one record naming it on the card, and none
// that names no key.
TEST(ContainerFileCut, AKeyWhoseSaveIsCutStaysInAContainerUntilTheNextSaveWritesIt)
{
    const uint32_t kFid = 0xA020;
    const struct {
        const char* name;
        bool anotherSavesItsOwn, anotherTakesItIn;
    } cases[] = {{"alone", false, false},
                 {"another process takes it in", false, true},
                 {"another process saves a key of its own", true, false},
                 {"another process saves its own and takes it in", true, true}};
    for (const auto& c : cases)
        for (int writes = 0;; ++writes) {
            SCOPED_TRACE(std::string(c.name) + "; writes before the cut: " + std::to_string(writes));
            store_test::CardFixtureBase card;
            store_test::TokenView view{card.dir, card.serial};
            Visible<ContMgrFsStore> mgr{&view.fs};
            ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
            auto key = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1), kFid, true);
            view.token.writesBeforeFailure = writes;
            const CK_RV rv = mgr.AddObj(key, nullptr, nullptr, nullptr);
            if (view.token.writesBeforeFailure >= 0) {
                EXPECT_EQ(rv, CKR_OK);
                break;
            }
            EXPECT_NE(rv, CKR_OK);
            {
                store_test::TokenView other{card.dir, card.serial};
                Visible<ContMgrFsStore> theirs{&other.fs};
                ASSERT_EQ(theirs.CheckUpdate(), CKR_OK);
                auto own = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(3), 0xA040, false);
                auto copy = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1), kFid, true);
                if (c.anotherSavesItsOwn) {
                    ASSERT_EQ(theirs.AddObj(own, nullptr, nullptr, nullptr), CKR_OK);
                }
                if (c.anotherTakesItIn) {
                    ASSERT_EQ(theirs.AddObj(copy, nullptr, nullptr, nullptr), CKR_OK);
                }
            }
            for (int look = 0; look < 2; ++look) {
                ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
                const Placement at = PlacementOf(mgr, key);
                EXPECT_EQ(at.rv, CKR_OK);
                EXPECT_EQ(at.usage, QX_USAGE_EXCHANGE);
                EXPECT_EQ(at.type, QX_OBJ_PRIVATE_KEY);
            }
            ASSERT_EQ(mgr.AddObj(MakeRsaKey(CKO_PUBLIC_KEY, Modulus(2), 0x8000, false), nullptr, nullptr, nullptr),
                      CKR_OK);
            EXPECT_EQ(RecordsNaming(card.dir, kFid), 1);
            EXPECT_EQ(RecordsNaming(card.dir, 0xA040), c.anotherSavesItsOwn ? 1 : 0);
            EXPECT_EQ(RecordsNamingNoKey(card.dir), std::vector<size_t>());
        }
}

// A re-read puts a key whose save was cut back beside another process's key
// (here in a container of its own, as its slot in the container of its name
// now names that key). Whether another process destroyed the key meanwhile
// is known only after the objects' re-read, which follows: the re-read
// writes nothing, and the next save names the key only while it lives.
TEST(ContainerFileCut, AKeyPutBackByAReReadIsWrittenOnlyByTheNextSave)
{
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "another process destroyed the key" : "the key lives");
        store_test::CardFixtureBase card;
        store_test::TokenView view{card.dir, card.serial};
        Visible<ContMgrFsStore> mgr{&view.fs};
        ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
        uint32_t index = 0;
        ASSERT_EQ(mgr.CreateContainer(L"mine", index), CKR_OK);
        const QX_OBJ_USAGE_E exchange = QX_USAGE_EXCHANGE;
        auto key = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(1), 0xA020, true);
        view.token.failNextWrite = true;
        ASSERT_NE(mgr.AddObj(key, &index, &exchange, nullptr), CKR_OK);
        {
            store_test::TokenView other{card.dir, card.serial};
            Visible<ContMgrFsStore> theirs{&other.fs};
            ASSERT_EQ(theirs.CheckUpdate(), CKR_OK);
            auto own = MakeRsaKey(CKO_PRIVATE_KEY, Modulus(3), 0xA040, true);
            ASSERT_EQ(theirs.AddObj(own, &index, &exchange, nullptr), CKR_OK);
        }
        const std::vector<uint8_t> cmap = store_test::ReadCardFile(card.dir, 0x2400);
        const std::vector<uint8_t> moduleMap = store_test::ReadCardFile(card.dir, 0x2420);

        ASSERT_EQ(mgr.CheckUpdate(), CKR_OK);
        EXPECT_EQ(store_test::ReadCardFile(card.dir, 0x2400), cmap);
        EXPECT_EQ(store_test::ReadCardFile(card.dir, 0x2420), moduleMap);
        const Placement at = PlacementOf(mgr, key);
        ASSERT_EQ(at.rv, CKR_OK);
        EXPECT_NE(at.index, index);

        if (gone) {
            ASSERT_EQ(mgr.ReleaseGoneObj(key), CKR_OK);
        }
        ASSERT_EQ(mgr.Save(), CKR_OK);
        EXPECT_EQ(RecordsNaming(card.dir, 0xA020), gone ? 0 : 1);
        EXPECT_EQ(RecordsNaming(card.dir, 0xA040), 1);
        EXPECT_EQ(RecordsNamingNoKey(card.dir), std::vector<size_t>());
    }
}

}  // namespace
}  // namespace objmgr_test
}  // namespace qx
