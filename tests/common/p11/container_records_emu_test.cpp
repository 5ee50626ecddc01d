// The container records of the emulated token, read from the card's own
// files: a full container map refuses every new key that would need a new
// record, before anything is written, and still takes a key that joins its
// partner's record; a key pair made on the card is named once, in the pair
// its private key's usage gives it, however often other programs save the
// map beside its maker.
//
// The token processes are this binary started again with "--role client":
// line commands, one reply line each.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"
#include "tests/support/card_state_files.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using harness::Bytes;

constexpr char kRoleFlag[] = "--role";

// ---- the client process ----

CK_FUNCTION_LIST_PTR p11 = nullptr;

std::string Hex(CK_RV rv)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(rv));
    return hex;
}

// A 1024-bit modulus of its own for each seed; "testkey" gives harness::testkey's.
Bytes Modulus(const std::string& seed)
{
    if (seed == "testkey") return harness::testkey::kN;
    Bytes n(128);
    unsigned x = 2166136261u;
    for (char c : seed) x = (x ^ uint8_t(c)) * 16777619u;
    for (uint8_t& b : n) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    n.front() |= 0x80;
    n.back() |= 1;
    return n;
}

// An RSA public key for key exchange, alone: it takes a new container
// unless a private key with its modulus is in one.
CK_RV ImportPublic(CK_SESSION_HANDLE s, const std::string& seed)
{
    harness::Template pub;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true).Flag(CKA_ENCRYPT, true);
    pub.Value(CKA_MODULUS, Modulus(seed)).Value(CKA_PUBLIC_EXPONENT, harness::testkey::kE);
    CK_OBJECT_HANDLE h = 0;
    return p11->C_CreateObject(s, pub.data(), pub.size(), &h);
}

std::vector<CK_OBJECT_HANDLE> TokenObjects(CK_SESSION_HANDLE s)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}};
    return harness::FindAll(p11, s, t, 1);
}

// "FID=CONTAINER ...": each token key's file and its container's name
// ("-" for none), private keys first.
std::string Keys(CK_SESSION_HANDLE s)
{
    std::ostringstream out;
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        for (CK_OBJECT_HANDLE h : harness::TokenKeys(p11, s, keyClass)) {
            const Bytes name = harness::AttributeValue(p11, s, h, CKA_CONTAINER_NAME);
            char fid[8];
            std::snprintf(fid, sizeof fid, "%04x", harness::KeyFileId(p11, s, h));
            out << (out.tellp() > 0 ? " " : "") << fid << '='
                << (name.empty() ? std::string("-") : std::string(name.begin(), name.end()));
        }
    return out.str();
}

// The token key whose key file is `fid` (hex), destroyed.
CK_RV DestroyKey(CK_SESSION_HANDLE s, const std::string& fid)
{
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        for (CK_OBJECT_HANDLE h : harness::TokenKeys(p11, s, keyClass))
            if (harness::KeyFileId(p11, s, h) == std::stoul(fid, nullptr, 16)) return p11->C_DestroyObject(s, h);
    return CKR_OBJECT_HANDLE_INVALID;
}

// Lines: "import-public SEED", "import-private", "make rsa|ec", "objects",
// "keys", "destroy FID"; each gets one reply line.
int RunClient()
{
    std::string error;
    const CK_SESSION_HANDLE s = harness::StartClient(&p11, &error);
    if (s == 0) {
        std::printf("error=%s\n", error.c_str());
        return 1;
    }
    return harness::ServeLines(p11, [s](const std::string& verb, const std::string& arg, std::istream&) {
        if (verb == "import-public") return "import=" + Hex(ImportPublic(s, arg));
        if (verb == "import-private") return "import=" + Hex(harness::ImportTestKeyPrivate(p11, s));
        if (verb == "make") return "generate=" + Hex(harness::GenerateTokenKeyPair(p11, s, arg));
        if (verb == "objects") return "objects=" + std::to_string(TokenObjects(s).size());
        if (verb == "keys") return Keys(s);
        if (verb == "destroy") return "destroy=" + Hex(DestroyKey(s, arg));
        return std::string("error=unknown");
    });
}

// ---- the card's files ----

// What the card holds: every card file's identifier, and the token files
// by "dir/name" as readers see them (cut at their logical size).
struct Card {
    std::set<unsigned> cardFiles;
    std::map<std::string, Bytes> tokenFiles;

    Bytes Cmap() const { return File("mscp/cmapfile"); }
    Bytes ModuleMap() const { return File("internal/containermap"); }
    Bytes File(const std::string& name) const
    {
        auto it = tokenFiles.find(name);
        return it == tokenFiles.end() ? Bytes() : it->second;
    }
    // The valid container records' indexes.
    std::vector<size_t> Valid() const { return harness::ValidContainers(Cmap()); }
    Bytes CmapRecord(size_t index) const { return Slice(Cmap(), index * harness::kCmapRecord, harness::kCmapRecord); }
    Bytes ModuleMapRecord(size_t index) const
    {
        return Slice(ModuleMap(), harness::kModuleMapHeader + index * harness::kModuleMapRecord,
                     harness::kModuleMapRecord);
    }
    // The key file of the exchange public key that container `index` names.
    unsigned ExchangePublicFid(size_t index) const { return harness::ModuleMapFids(ModuleMap(), index)[3]; }
    // How often the valid records name each key file.
    std::map<unsigned, int> Named() const
    {
        std::map<unsigned, int> named;
        for (size_t index : Valid())
            for (unsigned fid : harness::ModuleMapFids(ModuleMap(), index))
                if (fid != 0) ++named[fid];
        return named;
    }
    static Bytes Slice(const Bytes& b, size_t at, size_t length)
    {
        Bytes out(length, 0);
        for (size_t i = 0; i < length && at + i < b.size(); ++i) out[i] = b[at + i];
        return out;
    }
};

// The card files and token files that one card has and the other has not,
// or has with other contents.
std::string Changes(const Card& before, const Card& after)
{
    std::ostringstream out;
    for (unsigned fid : after.cardFiles)
        if (before.cardFiles.count(fid) == 0) out << " card file " << std::hex << fid << std::dec << " made;";
    for (unsigned fid : before.cardFiles)
        if (after.cardFiles.count(fid) == 0) out << " card file " << std::hex << fid << std::dec << " gone;";
    for (const auto& file : after.tokenFiles)
        if (before.File(file.first) != file.second) out << ' ' << file.first << " made or changed;";
    for (const auto& file : before.tokenFiles)
        if (after.tokenFiles.count(file.first) == 0) out << ' ' << file.first << " gone;";
    return out.str();
}

// "FID=NAME ..." of the client's "keys" reply: the key files by hex id.
std::map<unsigned, std::string> KeysByFid(const std::string& reply)
{
    std::map<unsigned, std::string> keys;
    std::istringstream in(reply);
    for (std::string word; in >> word;) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) keys[std::stoul(word.substr(0, eq), nullptr, 16)] = word.substr(eq + 1);
    }
    return keys;
}

// ---- the tests ----

class ContainerRecords : public ::testing::Test {
protected:
    ContainerRecords() : emu_({"--preset", "initialised"}) {}
    void SetUp() override { ASSERT_TRUE(emu_.Ok()); }

    // A client with a file cache of its own (a private IPC namespace), or
    // sharing this test's.
    std::unique_ptr<harness::LineClient> Client(bool ownCache)
    {
        std::vector<std::string> argv = {harness::SelfPath(), kRoleFlag, "client"};
        if (ownCache) argv.insert(argv.begin(), {"unshare", "--ipc"});
        return std::make_unique<harness::LineClient>(argv, emu_.ClientEnv());
    }

    Card ReadCard()
    {
        const zemu::PersistentState state = harness::SavedCardState(emu_, tmp_ / "card.state");
        Card card;
        if (!state.mf) return card;
        card.cardFiles = harness::CardFileIds(state);
        card.tokenFiles = harness::TokenFiles(state);
        return card;
    }

    harness::Emulator emu_;
    harness::TempDir tmp_{"qx_container_records"};
};

// 35 public keys fill the container map, one record each. Then a key that
// needs a record of its own (another public key, a copy of a stored one, a
// pair made on the card) is refused with CKR_DEVICE_MEMORY and leaves the
// card as it was: no object, no card file, both maps unchanged; also in a
// process that has not seen the fill. A private key whose public key is in
// a record joins it; once a key is destroyed its record is free again.
TEST_F(ContainerRecords, AFullMapRefusesAKeyThatNeedsANewRecordAndStoresNothing)
{
    constexpr size_t kRecords = 35;
    auto other = Client(false);
    ASSERT_EQ(other->Ask("objects"), "objects=0");
    auto client = Client(false);
    for (size_t i = 0; i < kRecords; ++i)
        ASSERT_EQ(client->Ask("import-public " + (i == 0 ? std::string("testkey") : std::to_string(i))), "import=0x0")
            << i;
    Card full = ReadCard();
    ASSERT_EQ(full.Valid().size(), kRecords);
    const std::map<unsigned, std::string> filled = KeysByFid(client->Ask("keys"));
    ASSERT_EQ(filled.size(), kRecords);
    for (const auto& key : filled) EXPECT_EQ(full.Named()[key.first], 1) << std::hex << key.first;
    const std::string objects = client->Ask("objects");
    ASSERT_EQ(objects, "objects=35");

    const std::string refused = Hex(CKR_DEVICE_MEMORY);
    const struct {
        const char* what;
        bool inOther;
        const char* line;
        const char* reply;
    } cases[] = {{"a public key of its own", false, "import-public 100", "import="},
                 {"a copy of a stored public key", false, "import-public 7", "import="},
                 {"an EC pair made on the card", false, "make ec", "generate="},
                 {"an RSA pair made on the card", false, "make rsa", "generate="},
                 {"a public key, in a process that did not see the fill", true, "import-public 101", "import="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((c.inOther ? other : client)->Ask(c.line), c.reply + refused);
        EXPECT_EQ(client->Ask("objects"), objects);
        EXPECT_EQ(other->Ask("objects"), objects);
        const Card now = ReadCard();
        EXPECT_EQ(Changes(full, now), "");
    }

    // The private key of record 0's public key (the exchange public key's
    // word) needs no record of its own.
    const unsigned publicFid = full.ExchangePublicFid(0);
    ASSERT_EQ(filled.count(publicFid), 1u);
    ASSERT_EQ(client->Ask("import-private"), "import=0x0");
    std::map<unsigned, std::string> keys = KeysByFid(client->Ask("keys"));
    unsigned privateFid = 0;
    for (const auto& key : keys)
        if (filled.count(key.first) == 0) privateFid = key.first;
    ASSERT_NE(privateFid, 0u);
    EXPECT_EQ(keys[privateFid], keys[publicFid]);
    Card now = ReadCard();
    EXPECT_EQ(now.Valid().size(), kRecords);
    EXPECT_EQ(now.ModuleMapRecord(0), harness::ModuleMapRecordFor({0, 0, privateFid, publicFid}));
    EXPECT_EQ(now.CmapRecord(0), harness::CmapRecordFor(keys[publicFid], 0, 1024));

    // A destroyed key frees its record for the next.
    const unsigned freed = full.ExchangePublicFid(5);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", freed);
    ASSERT_EQ(client->Ask(std::string("destroy ") + hex), "destroy=0x0");
    ASSERT_EQ(other->Ask("import-public 100"), "import=0x0");
    keys = KeysByFid(other->Ask("keys"));
    EXPECT_EQ(keys.size(), kRecords + 1);
    for (const auto& key : keys) EXPECT_NE(key.second, "-") << std::hex << key.first;
    now = ReadCard();
    EXPECT_EQ(now.Valid().size(), kRecords);
    for (const auto& key : keys) EXPECT_EQ(now.Named()[key.first], 1) << std::hex << key.first;
    client->Finish();
    other->Finish();
}

// A pair made on the card by one program while another program saves the
// container map (its own pair, or an imported key), both running at once on
// one file cache, or in turn with caches of their own: the pair's record
// names each of its key files once, in the pair its private key's usage
// gives it (an EC signing key the signature pair, an RSA key that decrypts
// the exchange pair), with that pair's key size and none in the other, and
// goes on doing so when the maker saves again.
TEST_F(ContainerRecords, APairMadeBesideAnotherProgramThatSavesIsNamedOnceInItsPair)
{
    const struct {
        const char* kind;
        bool signature;
        unsigned bits;
    } pairs[] = {{"ec", true, 256}, {"rsa", false, 1024}};
    const char* savers[] = {"make ec", "import-public"};
    int round = 0;
    for (bool atOnce : {true, false})
        for (const auto& pair : pairs)
            for (const char* saver : savers) {
                SCOPED_TRACE(std::string(pair.kind) + " pair, the other: " + saver +
                             (atOnce ? ", at once on one cache" : ", in turn with caches of their own"));
                auto maker = Client(!atOnce);
                const std::map<unsigned, std::string> before = KeysByFid(maker->Ask("keys"));
                ASSERT_EQ(maker->Ask(std::string("make ") + pair.kind), "generate=0x0");
                std::map<unsigned, std::string> keys = KeysByFid(maker->Ask("keys"));
                std::vector<unsigned> made;
                for (const auto& key : keys)
                    if (before.count(key.first) == 0) made.push_back(key.first);
                ASSERT_EQ(made.size(), 2u);
                // Private key files lie above public ones.
                const unsigned publicFid = std::min(made[0], made[1]), privateFid = std::max(made[0], made[1]);
                const std::string name = keys[privateFid];
                ASSERT_EQ(keys[publicFid], name);
                if (!atOnce) maker->Finish();

                auto other = Client(!atOnce);
                const bool imports = std::string(saver) == "import-public";
                const std::string saved =
                    other->Ask(std::string(saver) + (imports ? " other" + std::to_string(round++) : ""));
                ASSERT_TRUE(saved == "generate=0x0" || saved == "import=0x0") << saved;
                for (int step = 0; step < 2; ++step) {
                    SCOPED_TRACE(step == 0 ? "after the other's save" : "after the maker's next save");
                    harness::LineClient& live = step == 0 ? *other : *maker;
                    const Card card = ReadCard();
                    const std::map<unsigned, int> named = card.Named();
                    for (const auto& key : KeysByFid(live.Ask("keys")))
                        EXPECT_EQ(named.count(key.first) ? named.at(key.first) : 0, 1) << std::hex << key.first;
                    const Bytes cmapRecord =
                        harness::CmapRecordFor(name, pair.signature ? pair.bits : 0, pair.signature ? 0 : pair.bits);
                    const std::vector<unsigned> fids = pair.signature
                                                           ? std::vector<unsigned>{privateFid, publicFid, 0, 0}
                                                           : std::vector<unsigned>{0, 0, privateFid, publicFid};
                    std::string records;
                    bool found = false;
                    for (size_t k : card.Valid()) {
                        found = found || (card.CmapRecord(k) == cmapRecord &&
                                          card.ModuleMapRecord(k) == harness::ModuleMapRecordFor(fids));
                        records += "\n#" + std::to_string(k) + " " + harness::ToHex(card.CmapRecord(k)) + " " +
                                   harness::ToHex(card.ModuleMapRecord(k));
                    }
                    EXPECT_TRUE(found) << "expected " << harness::ToHex(cmapRecord) << " "
                                       << harness::ToHex(harness::ModuleMapRecordFor(fids)) << ", the card has"
                                       << records;
                    if (step > 0) break;
                    if (!atOnce) {
                        other->Finish();
                        maker = Client(true);
                    }
                    ASSERT_EQ(maker->Ask("import-public maker" + std::to_string(round++)), "import=0x0");
                }
                maker->Finish();
                other->Finish();
            }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], kRoleFlag) == 0 && std::strcmp(argv[2], "client") == 0) return RunClient();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
