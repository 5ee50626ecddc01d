// A key pair destroyed while the card fails under it: an unplug, an injected
// status or a lost reply at each exchange of the two destroys. The answer
// tells whether each key is gone; what a cut leaves is a whole key or nothing
// once the next generation has cleaned up; a destroy in another process than
// the key's maker leaves no container naming the key. Once every key is
// destroyed the card holds what a fresh token holds. An RSA key imported
// while the card refuses a command of the import has its container record
// once the importing process saves again. Eight processes making, importing
// and destroying keys under card faults never leave a container record that
// names no key file.
//
// The token processes are this binary started again with "--role client":
// line commands, one reply line each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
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
// Card files of the token's initialisation that lie among the key files.
constexpr unsigned kFidTries = 0x9F00, kFidBuiltinKey = 0xA000;

// ---- the client process ----

CK_FUNCTION_LIST_PTR p11 = nullptr;

Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    return harness::AttributeValue(p11, s, h, type);
}

std::vector<CK_OBJECT_HANDLE> TokenKeys(CK_SESSION_HANDLE s, CK_OBJECT_CLASS keyClass)
{
    return harness::TokenKeys(p11, s, keyClass);
}

unsigned KeyFid(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return harness::KeyFileId(p11, s, h); }

// "public=N private=M fids=F,..": the token's keys and the key files they name.
std::string Report(CK_SESSION_HANDLE s)
{
    std::ostringstream out;
    std::set<unsigned> fids;
    for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        const std::vector<CK_OBJECT_HANDLE> keys = TokenKeys(s, keyClass);
        out << (keyClass == CKO_PUBLIC_KEY ? "public=" : " private=") << keys.size();
        for (CK_OBJECT_HANDLE h : keys) fids.insert(KeyFid(s, h));
    }
    out << " fids=";
    for (unsigned f : fids) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x,", f);
        out << hex;
    }
    return out.str();
}

CK_RV Generate(CK_SESSION_HANDLE s, const std::string& kind) { return harness::GenerateTokenKeyPair(p11, s, kind); }

// "public=0x.. private=0x..": each class's keys destroyed in turn, the
// answer of each class's first refusal (0x0 when all went, "none" when the
// search found none to destroy); "certificate" destroys the certificates.
std::string Destroy(CK_SESSION_HANDLE s, const std::string& which)
{
    std::ostringstream out;
    for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE}) {
        const char* name = keyClass == CKO_PUBLIC_KEY    ? "public"
                           : keyClass == CKO_PRIVATE_KEY ? "private"
                                                         : "certificate";
        if ((which != "all" || keyClass == CKO_CERTIFICATE) && which != name) continue;
        const std::vector<CK_OBJECT_HANDLE> keys = TokenKeys(s, keyClass);
        CK_RV answer = CKR_OK;
        for (CK_OBJECT_HANDLE h : keys) {
            const CK_RV rv = p11->C_DestroyObject(s, h);
            if (answer == CKR_OK) answer = rv;
        }
        out << (out.tellp() > 0 ? " " : "") << name << '=';
        if (keys.empty())
            out << "none";
        else
            out << "0x" << std::hex << answer << std::dec;
    }
    return out.str();
}

std::string Hex(CK_RV rv)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(rv));
    return hex;
}

CK_RV Login(CK_SESSION_HANDLE s)
{
    return p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(harness::kUserPin)),
                        std::strlen(harness::kUserPin));
}

// A session of the first slot with a token, logged in (also when the card
// forgot the log-in after a reset); 0 when there is none now.
CK_SESSION_HANDLE LoggedInSession(CK_SESSION_HANDLE s)
{
    CK_SESSION_INFO info{};
    if (s != 0 && p11->C_GetSessionInfo(s, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS) return s;
    if (s != 0) p11->C_CloseSession(s);
    return harness::UserSession(p11);
}

// An EC pair whose public key may not be destroyed.
CK_RV GenerateUndestroyable(CK_SESSION_HANDLE s)
{
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_EC_PARAMS, const_cast<uint8_t*>(harness::kP256.data()), harness::kP256.size()},
                           {CKA_DESTROYABLE, &no, 1}};
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    return p11->C_GenerateKeyPair(s, &m, pubT, 3, prvT, 2, &pub, &prv);
}

// A destroy of the first public key that the session's state refuses:
// "logged-out", "read-only", "not-destroyable" (made by "make undestroyable"),
// or "wrong-object" (a handle never given out).
CK_RV DestroyRefused(CK_SESSION_HANDLE s, const std::string& how)
{
    if (how == "wrong-object") return p11->C_DestroyObject(s, 0x7FFFFF0Eul);
    std::vector<CK_OBJECT_HANDLE> keys;
    for (CK_OBJECT_HANDLE h : TokenKeys(s, CKO_PUBLIC_KEY))
        if ((Attribute(s, h, CKA_DESTROYABLE) == Bytes{0}) == (how == "not-destroyable")) keys.push_back(h);
    if (keys.empty()) return CKR_GENERAL_ERROR;
    if (how == "logged-out") {
        p11->C_Logout(s);
        const CK_RV rv = p11->C_DestroyObject(s, keys.front());
        Login(s);
        return rv;
    }
    if (how == "read-only") {
        CK_SESSION_INFO info{};
        CK_SESSION_HANDLE ro = 0;
        if (p11->C_GetSessionInfo(s, &info) != CKR_OK ||
            p11->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &ro) != CKR_OK)
            return CKR_GENERAL_ERROR;
        const CK_RV rv = p11->C_DestroyObject(ro, keys.front());
        p11->C_CloseSession(ro);
        return rv;
    }
    return p11->C_DestroyObject(s, keys.front());
}

// Makes an EC pair and destroys every token key, `rounds` times, whatever
// another process or a reset does meanwhile; a session that was lost is
// opened and logged in again.
std::string Churn(CK_SESSION_HANDLE& s, int rounds)
{
    int made = 0;
    for (int round = 0; round < rounds; ++round) {
        s = LoggedInSession(s);
        if (s == 0) continue;
        made += Generate(s, "ec") == CKR_OK ? 1 : 0;
        Destroy(s, "all");
    }
    return "made=" + std::to_string(made);
}

// A "destroy" reply in which no class was refused.
bool AllWent(const std::string& reply)
{
    for (const auto& answer : harness::WordValues(reply))
        if (answer.second != "0x0" && answer.second != "none") return false;
    return true;
}

// An RSA pair of harness::testkey imported, its keys for key exchange.
CK_RV ImportRsaPair(CK_SESSION_HANDLE s)
{
    using namespace harness::testkey;
    harness::Template pub;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true).Flag(CKA_ENCRYPT, true);
    pub.Value(CKA_MODULUS, kN).Value(CKA_PUBLIC_EXPONENT, kE);
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = harness::ImportTestKeyPrivate(p11, s);
    return rv == CKR_OK ? p11->C_CreateObject(s, pub.data(), pub.size(), &h) : rv;
}

// The certificate of harness::testkey's public key (kCertEnv, DER in hex).
constexpr char kCertEnv[] = "QX_TEST_CERT";
CK_RV ImportCertificate(CK_SESSION_HANDLE s)
{
    const char* hex = std::getenv(kCertEnv);
    harness::Template cert;
    cert.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Flag(CKA_TOKEN, true);
    cert.Value(CKA_VALUE, harness::Hex(hex != nullptr ? hex : ""));
    CK_OBJECT_HANDLE h = 0;
    return p11->C_CreateObject(s, cert.data(), cert.size(), &h);
}

// One token key or certificate, the `pick`-th of them all.
CK_RV DestroyOne(CK_SESSION_HANDLE s, unsigned pick)
{
    std::vector<CK_OBJECT_HANDLE> all;
    for (CK_OBJECT_CLASS c : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE}) {
        const std::vector<CK_OBJECT_HANDLE> found = TokenKeys(s, c);
        all.insert(all.end(), found.begin(), found.end());
    }
    return all.empty() ? CKR_OK : p11->C_DestroyObject(s, all[pick % all.size()]);
}

// `rounds` operations drawn from `seed`: an RSA or EC pair made on the card,
// the RSA pair or its certificate imported, one token key or certificate
// destroyed, or every one of them; a failed call only costs its round.
std::string Mix(CK_SESSION_HANDLE& s, int rounds, unsigned seed)
{
    int done = 0;
    for (int round = 0; round < rounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        s = LoggedInSession(s);
        if (s == 0) {
            // The token is away: the round waits a little for it.
            usleep(20 * 1000);
            continue;
        }
        CK_RV rv = CKR_OK;
        switch ((seed >> 16) % 7) {
            case 0:
                rv = Generate(s, "rsa");
                break;
            case 1:
                rv = Generate(s, "ec");
                break;
            case 2:
                rv = ImportRsaPair(s);
                break;
            case 3:
                rv = ImportCertificate(s);
                break;
            case 4:
            case 5:
                rv = DestroyOne(s, seed >> 4);
                break;
            default:
                rv = AllWent(Destroy(s, "all")) ? CKR_OK : CKR_FUNCTION_FAILED;
                break;
        }
        done += rv == CKR_OK ? 1 : 0;
    }
    return "done=" + std::to_string(done);
}

// Lines: "report", "make rsa|ec|undestroyable", "import" (an RSA private key),
// "destroy public|private|all|certificate", "refuse HOW" (DestroyRefused),
// "churn N", "mix N SEED"; each gets one reply line.
int RunClient()
{
    std::string error;
    // Churn and Mix open a new session when the card lost the old one.
    CK_SESSION_HANDLE s = harness::StartClient(&p11, &error);
    if (s == 0) {
        std::printf("error=%s\n", error.c_str());
        return 1;
    }
    return harness::ServeLines(p11, [&s](const std::string& verb, const std::string& arg, std::istream& words) {
        if (verb == "report") return Report(s);
        if (verb == "make")
            return "generate=" + Hex(arg == "undestroyable" ? GenerateUndestroyable(s) : Generate(s, arg));
        if (verb == "import") return "import=" + Hex(harness::ImportTestKeyPrivate(p11, s));
        if (verb == "destroy") return Destroy(s, arg);
        if (verb == "refuse") return "refused=" + Hex(DestroyRefused(s, arg));
        if (verb == "churn") return Churn(s, std::atoi(arg.c_str()));
        if (verb == "mix") {
            unsigned seed = 0;
            words >> seed;
            return Mix(s, std::atoi(arg.c_str()), seed);
        }
        return std::string("error=unknown");
    });
}

// ---- the card's state ----

// What a token's state comes to for this test: the card's key files, the
// token files by "dir/name", and what the two container files name.
struct TokenView {
    std::set<unsigned> keyFiles;
    std::set<std::string> files;
    int validContainers = 0;
    std::set<unsigned> mappedFids;
    // The valid container records by index: the key files the module map
    // names for each.
    std::map<size_t, std::set<unsigned>> containers;

    // Valid container records that name no key file.
    int EmptyContainers() const
    {
        int empty = 0;
        for (const auto& c : containers) empty += c.second.empty() ? 1 : 0;
        return empty;
    }
    // Valid container records that name no key file the card holds.
    std::vector<size_t> NamingNoKeyFile() const
    {
        std::vector<size_t> found;
        for (const auto& c : containers)
            if (std::none_of(c.second.begin(), c.second.end(), [&](unsigned fid) { return keyFiles.count(fid) != 0; }))
                found.push_back(c.first);
        return found;
    }
};

// The key files, and the table's files without the two container files,
// which stay (emptied) once written.
bool operator==(const TokenView& a, const TokenView& b)
{
    return a.keyFiles == b.keyFiles && a.files == b.files && a.validContainers == b.validContainers &&
           a.mappedFids == b.mappedFids && a.containers == b.containers;
}

std::string Describe(const TokenView& v)
{
    std::ostringstream out;
    out << "key files:";
    for (unsigned f : v.keyFiles) out << ' ' << std::hex << f << std::dec;
    out << "; files:";
    for (const std::string& f : v.files) out << ' ' << f;
    out << "; containers " << v.validContainers << ", mapped:";
    for (unsigned f : v.mappedFids) out << ' ' << std::hex << f << std::dec;
    for (const auto& c : v.containers) {
        out << "; #" << c.first << ':';
        for (unsigned f : c.second) out << ' ' << std::hex << f << std::dec;
    }
    return out.str();
}

std::set<unsigned> Fids(const std::string& list)
{
    std::set<unsigned> fids;
    std::istringstream in(list);
    for (std::string f; std::getline(in, f, ',');)
        if (!f.empty() && f != "0000") fids.insert(std::stoul(f, nullptr, 16));
    return fids;
}

// ---- the tests ----

class KeyDestroy : public ::testing::Test {
protected:
    KeyDestroy() : emu_({"--preset", "initialised"}) {}
    void SetUp() override
    {
        ASSERT_TRUE(emu_.Ok());
        fresh_ = View();
    }

    // A client in a private IPC namespace: a file cache of its own.
    std::unique_ptr<harness::LineClient> Client(bool ownCache = true)
    {
        std::vector<std::string> argv = {harness::SelfPath(), kRoleFlag, "client"};
        if (ownCache) argv.insert(argv.begin(), {"unshare", "--ipc"});
        return std::make_unique<harness::LineClient>(argv, harness::Merge(emu_.ClientEnv(), extraEnv_));
    }

    zemu::PersistentState State() { return harness::SavedCardState(emu_, tmp_ / "card.state"); }

    // Container map record `index` as the card holds it (zeros beyond the file).
    Bytes CmapRecord(size_t index)
    {
        zemu::PersistentState state = State();
        const zemu::FileNode* cmap = state.mf ? harness::TableFile(state, "mscp", "cmapfile") : nullptr;
        Bytes record(harness::kCmapRecord, 0);
        const size_t at = index * harness::kCmapRecord;
        if (cmap != nullptr && at + harness::kCmapRecord <= cmap->content.size())
            std::copy(cmap->content.begin() + at, cmap->content.begin() + at + harness::kCmapRecord, record.begin());
        return record;
    }

    TokenView View()
    {
        TokenView view;
        zemu::PersistentState state = State();
        if (!state.mf) return view;
        view.keyFiles = harness::CardFileIds(state, harness::kFirstKeyFid, harness::kLastKeyFid);
        std::vector<size_t> valid;
        Bytes moduleMap;
        for (const auto& file : harness::TokenFiles(state)) {
            if (file.first == "mscp/cmapfile")
                valid = harness::ValidContainers(file.second);
            else if (file.first == "internal/containermap")
                moduleMap = file.second;
            else
                view.files.insert(file.first);
        }
        view.validContainers = int(valid.size());
        for (size_t index : valid) {
            std::set<unsigned>& named = view.containers[index];
            for (unsigned fid : harness::ModuleMapFids(moduleMap, index))
                if (fid != 0) named.insert(fid);
        }
        // Every key file the module map names, in valid records or not.
        for (size_t index = 0; harness::kModuleMapHeader + (index + 1) * harness::kModuleMapRecord <= moduleMap.size();
             ++index)
            for (unsigned fid : harness::ModuleMapFids(moduleMap, index))
                if (fid != 0) view.mappedFids.insert(fid);
        return view;
    }

    void ClearFaults()
    {
        emu_.Control("knob unplug-on-write 0");
        emu_.Control("knob drop-reply 0");
        emu_.Control("card-fault inject-clear");
        emu_.Control("plug");
    }

    // Destroys every key, lets a generation clean up, and destroys its pair:
    // the card must then be as fresh.
    void ExpectFreshOnceAllIsDestroyed()
    {
        auto client = Client();
        EXPECT_TRUE(AllWent(client->Ask("destroy all")));
        EXPECT_EQ(client->Ask("make ec"), "generate=0x0");
        EXPECT_EQ(client->Ask("destroy all"), "public=0x0 private=0x0");
        EXPECT_EQ(client->Ask("report"), "public=0 private=0 fids=");
        client->Finish();
        const TokenView now = View();
        EXPECT_TRUE(now == fresh_) << "now:   " << Describe(now) << "\nfresh: " << Describe(fresh_);
    }

    harness::Emulator emu_;
    harness::TempDir tmp_{"qx_key_destroy"};
    TokenView fresh_;
    harness::Env extraEnv_;
};

struct Fault {
    const char* name;
    // The control command that arms the fault at exchange or command n.
    std::function<std::string(int)> arm;
    bool byCommand;  // n counts card commands (else exchanges)
    // The module waits for a lost reply only briefly.
    bool quickTimeouts;
};

class KeyDestroyCut : public KeyDestroy, public ::testing::WithParamInterface<Fault> {};

TEST_P(KeyDestroyCut, EachKeyGoneExactlyWhenItsDestroySucceededAndTheNextCleanUpLeavesNoPart)
{
    const Fault fault = GetParam();
    if (fault.quickTimeouts) extraEnv_ = {{"ZARQ_EMU_TIMEOUT_DIVISOR", "50"}};
    int exchanges = 0, commands = 0;
    {
        auto client = Client();
        ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
        emu_.Control("transcript-clear");
        ASSERT_EQ(client->Ask("destroy all"), "public=0x0 private=0x0");
        client->Finish();
        for (const std::string& line : emu_.Transcript()) {
            std::istringstream w(line);
            std::string kind, pid, handle, header;
            w >> kind >> pid >> handle >> header;
            if (kind == "ccid" && header.rfind("6F", 0) == 0) ++exchanges;
        }
        for (const harness::CardCommand& c : emu_.Commands()) commands += c.note == "GET RESPONSE" ? 0 : 1;
    }
    const int cuts = fault.byCommand ? commands : exchanges;
    ASSERT_GT(cuts, 4);

    std::string last = "public=0x0 private=0x0";
    int refused = 0;
    for (int n = 1; n <= cuts + 1; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n - 1) + " of " + std::to_string(cuts));
        auto client = Client();
        // What the last cut left: each key is there exactly when its destroy failed ...
        auto left = harness::WordValues(client->Ask("report"));
        auto answers = harness::WordValues(last);
        EXPECT_EQ(left["public"] == "0", answers["public"] == "0x0") << last;
        EXPECT_EQ(left["private"] == "0", answers["private"] == "0x0") << last;
        // ... and whole, with its key file.
        const std::set<unsigned> keyFiles = View().keyFiles;
        for (unsigned fid : Fids(left["fids"])) EXPECT_EQ(keyFiles.count(fid), 1u) << std::hex << fid;
        if (n > cuts) break;

        ASSERT_TRUE(AllWent(client->Ask("destroy all")));
        ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
        // The generation's clean-up freed every key file that no key names.
        auto made = harness::WordValues(client->Ask("report"));
        std::set<unsigned> named = Fids(made["fids"]);
        named.insert({kFidTries, kFidBuiltinKey});
        EXPECT_EQ(View().keyFiles, named);

        emu_.Control(fault.arm(n));
        last = client->Ask("destroy all");
        refused += last == "public=0x0 private=0x0" ? 0 : 1;
        client->Finish();
        ClearFaults();
    }
    EXPECT_GT(refused, 0);
    ExpectFreshOnceAllIsDestroyed();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeyDestroyCut,
    ::testing::Values(Fault{"unplug", [](int n) { return "knob unplug-on-write " + std::to_string(n); }, false, false},
                      Fault{"status", [](int n) { return "card-fault inject any 6F00 " + std::to_string(n) + " 1"; },
                            true, false},
                      Fault{"lost_reply", [](int n) { return "knob drop-reply " + std::to_string(n); }, false, true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// The maker of a pair keeps running while another process destroys its
// keys, then writes the container files again with a generation of its own.
TEST_F(KeyDestroy, ADestroyInAnotherProcessThanTheMakersDropsTheContainerReferenceForGood)
{
    for (const char* kind : {"rsa", "ec"}) {
        SCOPED_TRACE(kind);
        auto maker = Client(false);
        ASSERT_EQ(maker->Ask(std::string("make ") + kind), "generate=0x0");
        auto other = Client(false);
        const std::set<unsigned> made = Fids(harness::WordValues(other->Ask("report"))["fids"]);
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(View().mappedFids, made);

        ASSERT_EQ(other->Ask("destroy private"), "private=0x0");
        const std::set<unsigned> left = Fids(harness::WordValues(other->Ask("report"))["fids"]);
        EXPECT_EQ(left.size(), 1u);
        EXPECT_EQ(View().mappedFids, left);
        // The maker's next container write keeps the reference gone.
        ASSERT_EQ(maker->Ask("make ec"), "generate=0x0");
        const std::set<unsigned> mapped = View().mappedFids;
        EXPECT_EQ(mapped, Fids(harness::WordValues(maker->Ask("report"))["fids"]));
        ASSERT_EQ(other->Ask("destroy all"), "public=0x0 private=0x0");
        ASSERT_EQ(maker->Ask("make ec"), "generate=0x0");
        ASSERT_EQ(other->Ask("destroy all"), "public=0x0 private=0x0");
        EXPECT_EQ(View().mappedFids, std::set<unsigned>());
        maker->Finish();
        other->Finish();
    }
    ExpectFreshOnceAllIsDestroyed();
}

// Card commands that change the card: UPDATE BINARY, CREATE FILE, DELETE FILE.
std::vector<std::string> Writes(const std::vector<harness::CardCommand>& commands)
{
    std::vector<std::string> writes;
    for (const harness::CardCommand& c : commands) {
        const std::string ins = c.Header().substr(2, 2);
        if (ins == "D6" || ins == "d6" || ins == "E0" || ins == "e0" || ins == "E4" || ins == "e4")
            writes.push_back(c.note + " " + c.Header());
    }
    return writes;
}

// A destroy that the session's state refuses is decided before the card is
// written: the card is as it was, each container at its index.
TEST_F(KeyDestroy, ADestroyTheSessionsStateRefusesWritesNothing)
{
    struct Refusal {
        const char* how;
        CK_RV answer;
    };
    const Refusal refusals[] = {{"logged-out", CKR_USER_NOT_LOGGED_IN},
                                {"read-only", CKR_SESSION_READ_ONLY},
                                {"not-destroyable", CKR_ACTION_PROHIBITED},
                                {"wrong-object", CKR_OBJECT_HANDLE_INVALID}};
    auto client = Client();
    ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
    ASSERT_EQ(client->Ask("make undestroyable"), "generate=0x0");
    ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
    const TokenView before = View();
    ASSERT_EQ(before.containers.size(), 3u) << Describe(before);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.how);
        emu_.Control("transcript-clear");
        EXPECT_EQ(client->Ask(std::string("refuse ") + r.how), "refused=" + Hex(r.answer));
        EXPECT_EQ(Writes(emu_.Commands()), std::vector<std::string>());
        const TokenView now = View();
        EXPECT_TRUE(now == before) << "now:    " << Describe(now) << "\nbefore: " << Describe(before);
    }
    client->Finish();
}

// A destroy whose object file the card refuses puts the key back; a cut at
// any exchange of the destroy, the put-back included, leaves the key whole
// and no container record that names no key; the next write of the
// containers has the key in one.
TEST_F(KeyDestroy, APutBackCutAtAnyExchangeLeavesNoEmptyContainer)
{
    const std::string refuseObjectFile = "card-fault inject E4 6F00 1 1";
    int exchanges = 0;
    {
        auto client = Client();
        ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
        ASSERT_EQ(client->Ask("destroy public"), "public=0x0");
        emu_.Control("transcript-clear");
        emu_.Control(refuseObjectFile);
        ASSERT_NE(client->Ask("destroy private"), "private=0x0");
        client->Finish();
        for (const std::string& line : emu_.Transcript()) {
            std::istringstream w(line);
            std::string kind, pid, handle, header;
            w >> kind >> pid >> handle >> header;
            if (kind == "ccid" && header.rfind("6F", 0) == 0) ++exchanges;
        }
        ClearFaults();
    }
    ASSERT_GT(exchanges, 4);
    for (int n = 1; n <= exchanges; ++n) {
        SCOPED_TRACE("cut at exchange " + std::to_string(n) + " of " + std::to_string(exchanges));
        {
            auto client = Client();
            ASSERT_TRUE(AllWent(client->Ask("destroy all")));
            ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
            ASSERT_EQ(client->Ask("destroy public"), "public=0x0");
            emu_.Control(refuseObjectFile);
            emu_.Control("knob unplug-on-write " + std::to_string(n));
            client->Ask("destroy private");
            client->Finish();
            ClearFaults();
        }
        EXPECT_EQ(View().EmptyContainers(), 0) << Describe(View());
        auto client = Client();
        const std::string left = client->Ask("report");
        ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
        const TokenView now = View();
        EXPECT_EQ(now.EmptyContainers(), 0) << Describe(now);
        for (unsigned fid : Fids(harness::WordValues(left)["fids"]))
            EXPECT_EQ(now.mappedFids.count(fid), 1u) << std::hex << fid << " " << Describe(now);
        client->Finish();
    }
    ExpectFreshOnceAllIsDestroyed();
}

// How many valid container records name each key file.
std::multiset<unsigned> NamedKeyFiles(const TokenView& v)
{
    std::multiset<unsigned> named;
    for (const auto& c : v.containers) named.insert(c.second.begin(), c.second.end());
    return named;
}

// An RSA key imported into a new container while the card refuses one
// command of the import: 6581 to one of its writes, or 6A82 to one of its
// selections. Each cut falls on a fresh token, where that container is the
// token's first, or, in the last sweep, on a token whose file cache a second
// process shares, which makes a pair between the cut and the importer's next
// save. An import that answers CKR_OK has its key named by one container
// record once the importing process saves the containers again (here with a
// generation), though the cut kept the record off the card until then; one
// that answers the card's code leaves no key and, after that generation's
// clean-up, no key file. No record ever names no key file.
TEST_F(KeyDestroy, ImportCutInItsContainerSaveLeavesTheKeyInAContainerAfterTheNextSave)
{
    const std::string fresh = tmp_ / "fresh.state";
    emu_.Control("save " + fresh);
    struct Sweep {
        std::string ins, sw;
        bool shared;
    };
    const Sweep sweeps[] = {{"D6", "6581", false}, {"A4", "6A82", false}, {"D6", "6581", true}};
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.ins + " " + sweep.sw + (sweep.shared ? ", shared cache" : ""));
        // A card state loaded under a shared cache would not be seen: that
        // sweep goes on from what the last cut left, once all is destroyed.
        auto start = [&] {
            if (!sweep.shared) emu_.Control("load " + fresh);
            auto client = Client(!sweep.shared);
            EXPECT_EQ(client->Ask("report").rfind("public=0 private=0", 0), 0u);
            return client;
        };
        int commands = 0;
        {
            auto client = start();
            emu_.Control("transcript-clear");
            ASSERT_EQ(client->Ask("import"), "import=0x0");
            for (const harness::CardCommand& c : emu_.Commands())
                commands += c.Header().substr(2, 2) == sweep.ins ? 1 : 0;
            ASSERT_TRUE(AllWent(client->Ask("destroy all")));
            client->Finish();
        }
        ASSERT_GT(commands, 2);
        int recordsCut = 0;
        for (int n = 1; n <= commands; ++n) {
            SCOPED_TRACE("refused at " + std::to_string(n) + " of " + std::to_string(commands));
            auto client = start();
            emu_.Control("card-fault inject " + sweep.ins + " " + sweep.sw + " " + std::to_string(n) + " 1");
            const bool imported = client->Ask("import") == "import=0x0";
            ClearFaults();
            auto held = harness::WordValues(client->Ask("report"));
            EXPECT_EQ(held["private"], imported ? "1" : "0");
            const TokenView cut = View();
            EXPECT_EQ(cut.NamingNoKeyFile(), std::vector<size_t>()) << Describe(cut);
            for (unsigned fid : Fids(held["fids"])) recordsCut += NamedKeyFiles(cut).count(fid) == 0 ? 1 : 0;

            if (sweep.shared) {
                auto other = Client(false);
                ASSERT_EQ(other->Ask("make ec"), "generate=0x0");
                other->Finish();
            }
            ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
            auto after = harness::WordValues(client->Ask("report"));
            EXPECT_EQ(after["private"], std::to_string((imported ? 1 : 0) + (sweep.shared ? 2 : 1)));
            const TokenView now = View();
            EXPECT_EQ(now.NamingNoKeyFile(), std::vector<size_t>()) << Describe(now);
            const std::multiset<unsigned> named = NamedKeyFiles(now);
            std::set<unsigned> keyFiles = Fids(after["fids"]);
            for (unsigned fid : keyFiles) EXPECT_EQ(named.count(fid), 1u) << std::hex << fid << " " << Describe(now);
            keyFiles.insert({kFidTries, kFidBuiltinKey});
            EXPECT_EQ(now.keyFiles, keyFiles) << Describe(now);
            ASSERT_TRUE(AllWent(client->Ask("destroy all")));
            client->Finish();
        }
        // The sweep reached the container save.
        EXPECT_GT(recordsCut, 0);
    }
    ExpectFreshOnceAllIsDestroyed();
}

// A record of this module's name form that names no key file the card
// holds goes with the next save, whatever key sizes it gives: one naming no
// key file, with or without sizes, and one naming key files that are gone.
// Another program's record stays as it is, sizes and all, and so does one of
// ours that names a key file the card holds, though no key object names it.
TEST_F(KeyDestroy, TheNextSaveRemovesAContainerRecordOfOursThatNamesNoKeyFileOnTheCard)
{
    {
        auto client = Client();
        ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
        client->Finish();
    }
    // Records 1 to 5 written as a cut or another module could leave them.
    const unsigned kGoneSig = 0xBFE0, kGoneExch = 0x9FE0, kKept = 0x9FC0;
    const struct {
        const char* name;
        unsigned sigBits, exchBits;
        unsigned fids[4];  // signature private, public, exchange private, public
    } planted[] = {{"0C8D5E2A-41B7-4F09-9A6E-3D2B7C1F8E45", 0, 0, {}},
                   {"Another program's keys", 0, 2048, {}},
                   {"5B1E9C3D-7A24-4E8F-B061-C92D4A7E3F18", 0, 256, {}},
                   {"9D4F0B6E-2C83-4A17-8E5B-61F3A9D72C04", 1024, 1024, {kGoneSig, 0, 0, kGoneExch}},
                   {"E27A5C19-B4D6-4F38-9C01-7A8E3D5B6F92", 256, 0, {0, kKept, 0, 0}}};
    const size_t records = 1 + sizeof planted / sizeof planted[0];
    zemu::PersistentState state = State();
    uint8_t* cmapRecord = nullptr;
    uint8_t* moduleMapRecord = nullptr;
    zemu::FileNode* cmap = harness::TableFile(state, "mscp", "cmapfile", &cmapRecord);
    zemu::FileNode* moduleMap = harness::TableFile(state, "internal", "containermap", &moduleMapRecord);
    ASSERT_NE(cmap, nullptr);
    ASSERT_NE(moduleMap, nullptr);
    cmap->content.resize(std::max(cmap->content.size(), records * harness::kCmapRecord), 0);
    for (size_t k = 1; k < records; ++k) {
        const auto& p = planted[k - 1];
        uint8_t* r = cmap->content.data() + k * harness::kCmapRecord;
        const Bytes cmapBytes = harness::CmapRecordFor(p.name, p.sigBits, p.exchBits);
        std::copy(cmapBytes.begin(), cmapBytes.end(), r);
        const Bytes mapBytes = harness::ModuleMapRecordFor(std::vector<unsigned>(p.fids, p.fids + 4));
        std::copy(mapBytes.begin(), mapBytes.end(),
                  moduleMap->content.data() + harness::kModuleMapHeader + k * harness::kModuleMapRecord);
    }
    // The table's logical size takes the records in.
    cmapRecord[harness::kTableSize] = uint8_t(records * harness::kCmapRecord);
    cmapRecord[harness::kTableSize + 1] = uint8_t(records * harness::kCmapRecord >> 8);
    // The key file record 5 names: a copy of the pair's public key file.
    zemu::FileNode* app = harness::ChildFile(state.mf.get(), harness::kFidApplication);
    const zemu::FileNode* publicKeyFile = nullptr;
    for (const auto& child : app->children)
        if (child->fid >= harness::kFirstKeyFid && child->fid < kFidTries) publicKeyFile = child.get();
    ASSERT_NE(publicKeyFile, nullptr);
    auto copy = std::make_unique<zemu::FileNode>();
    copy->fid = uint16_t(kKept);
    copy->descriptor = publicKeyFile->descriptor;
    copy->size = publicKeyFile->size;
    copy->acs = publicKeyFile->acs;
    copy->keyInfo = publicKeyFile->keyInfo;
    copy->content = publicKeyFile->content;
    copy->ext = publicKeyFile->ext;
    copy->parent = app;
    app->children.push_back(std::move(copy));
    const std::string file = tmp_ / "planted.state";
    const Bytes encoded = zemu::EncodeCardState(state);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    ASSERT_EQ(emu_.Control("load " + file).rfind("error", 0), std::string::npos);
    const TokenView asPlanted = View();
    ASSERT_EQ(asPlanted.validContainers, int(records)) << Describe(asPlanted);
    ASSERT_EQ(asPlanted.keyFiles.count(kKept), 1u) << Describe(asPlanted);

    // One save, a new pair's: records 1, 3 and 4 went (the new pair takes index 1 again).
    auto client = Client();
    ASSERT_EQ(client->Ask("make ec"), "generate=0x0");
    TokenView now = View();
    const std::set<unsigned> kept = {kKept};
    EXPECT_EQ(now.containers.size(), 4u) << Describe(now);
    EXPECT_EQ(now.containers.count(3) + now.containers.count(4), 0u) << Describe(now);
    EXPECT_TRUE(now.containers.count(2) && now.containers[2].empty()) << Describe(now);
    EXPECT_TRUE(now.containers.count(5) && now.containers[5] == kept) << Describe(now);
    ASSERT_EQ(client->Ask("destroy all"), "public=0x0 private=0x0");
    client->Finish();
    now = View();
    EXPECT_EQ(now.containers, (std::map<size_t, std::set<unsigned>>{{2, {}}, {5, kept}})) << Describe(now);
    EXPECT_EQ(now.keyFiles.count(kKept), 1u) << Describe(now);
    // The key sizes the records that stay give are theirs.
    EXPECT_EQ(harness::Le16(&CmapRecord(2)[harness::kCmapExchBits]), 2048) << Describe(now);
    EXPECT_EQ(harness::Le16(&CmapRecord(5)[harness::kCmapSigBits]), 256) << Describe(now);
}

// Eight processes make, import and destroy RSA and EC pairs and a
// certificate while the card is reset, pulled, answers 6581 or 6F00 or is
// slowed. Whatever the cuts left, at any time, every valid container record
// names a key file of the card; every key keeps its key file, and once all is
// destroyed no record is left.
TEST_F(KeyDestroy, EightProcessesUnderCardFaultsLeaveNoRecordNamingNoKey)
{
    constexpr int kProcesses = 8, kRuns = 3, kRounds = 60;
    std::string cert = harness::RunToEnd({"python3", harness::SourcePath("tests/common/objmgr/make_cert.py"),
                                          harness::ToHex(harness::testkey::kN), harness::ToHex(harness::testkey::kE)})
                           .text;
    cert.erase(cert.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(cert.empty());
    extraEnv_ = {{kCertEnv, cert}};
    std::mt19937 random(51);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::unique_ptr<harness::LineClient>> clients;
        std::vector<std::string> replies(kProcesses, "<timeout>");
        // Each opens its session before the faults begin.
        for (int p = 0; p < kProcesses; ++p) {
            clients.push_back(Client(false));
            ASSERT_EQ(clients.back()->Ask("report").rfind("public=", 0), 0u);
        }
        for (int p = 0; p < kProcesses; ++p)
            clients[p]->Ask("mix " + std::to_string(kRounds) + " " + std::to_string(100 * run + p), 0);
        // The card as it is between the faults: no instant of it may show such a record.
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int step = 0; std::count(replies.begin(), replies.end(), "<timeout>") > 0; ++step) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the processes did not finish";
            // The faults in turn, each for a while: a reset, a pull at one of
            // the next exchanges, a status word to one of the next writes or
            // commands, a slow card.
            const std::string at = std::to_string(1 + random() % 12);
            const std::vector<std::string> faults[][2] = {
                {{"reset"}, {}},
                {{"knob unplug-on-write " + at}, {"knob unplug-on-write 0", "plug"}},
                {{"card-fault inject D6 6581 " + at + " 1"}, {}},
                {{"card-fault inject any 6F00 " + at + " 1"}, {}},
                {{"knob delay-ms 40"}, {"knob delay-ms 0"}}};
            const auto& fault = faults[step % 5];
            for (const std::string& command : fault[0]) emu_.Control(command);
            const int waitMs = 50 + int(random() % 200);
            for (int p = 0, waited = 0; p < kProcesses; ++p) {
                if (replies[p] != "<timeout>") continue;
                replies[p] = clients[p]->ReadLine(waited++ == 0 ? waitMs : 0);
            }
            for (const std::string& command : fault[1]) emu_.Control(command);
            const TokenView now = View();
            if (seen.empty() && !now.NamingNoKeyFile().empty())
                seen = "at step " + std::to_string(step) + ": " + Describe(now);
        }
        EXPECT_EQ(seen, "");
        for (int p = 0; p < kProcesses; ++p) {
            EXPECT_EQ(replies[p].rfind("done=", 0), 0u) << replies[p];
            clients[p]->Finish();
        }
        ClearFaults();

        const TokenView left = View();
        EXPECT_EQ(left.NamingNoKeyFile(), std::vector<size_t>()) << Describe(left);
        auto client = Client(false);
        for (unsigned fid : Fids(harness::WordValues(client->Ask("report"))["fids"]))
            EXPECT_EQ(left.keyFiles.count(fid), 1u) << std::hex << fid << " " << Describe(left);
        EXPECT_TRUE(AllWent(client->Ask("destroy all")));
        EXPECT_TRUE(AllWent(client->Ask("destroy certificate")));
        client->Ask("churn 1");
        EXPECT_EQ(client->Ask("report"), "public=0 private=0 fids=");
        client->Finish();
        const TokenView now = View();
        EXPECT_EQ(now.containers.size(), 0u) << Describe(now);
        EXPECT_EQ(now.mappedFids, std::set<unsigned>()) << Describe(now);
    }
}

// Two processes on one file cache make and destroy EC pairs at once, with
// and without card resets between their calls: once all is destroyed no
// container record is left.
TEST_F(KeyDestroy, TwoProcessesMakingAndDestroyingPairsLeaveNoContainerRecord)
{
    constexpr int kRounds = 25;
    for (bool resets : {false, true}) {
        SCOPED_TRACE(resets ? "with resets" : "no faults");
        auto first = Client(false);
        auto second = Client(false);
        first->Ask("churn " + std::to_string(kRounds), 0);
        second->Ask("churn " + std::to_string(kRounds), 0);
        std::string firstReply = "<timeout>", secondReply = "<timeout>";
        while (firstReply == "<timeout>" || secondReply == "<timeout>") {
            if (resets) emu_.Control("reset");
            if (firstReply == "<timeout>") firstReply = first->ReadLine(resets ? 300 : -1);
            if (secondReply == "<timeout>") secondReply = second->ReadLine(resets ? 300 : -1);
        }
        EXPECT_NE(firstReply, "made=0");
        EXPECT_NE(secondReply, "made=0");
        first->Finish();
        second->Finish();
        // Without faults no save wrote one, not even for the next clean-up to drop.
        if (!resets) {
            EXPECT_EQ(View().EmptyContainers(), 0) << Describe(View());
        }
        auto last = Client(false);
        last->Ask("churn 1");
        EXPECT_EQ(last->Ask("report"), "public=0 private=0 fids=");
        last->Finish();
        const TokenView now = View();
        EXPECT_EQ(now.containers.size(), 0u) << Describe(now);
        EXPECT_EQ(now.mappedFids, std::set<unsigned>()) << Describe(now);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], kRoleFlag) == 0 && std::strcmp(argv[2], "client") == 0) return RunClient();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
