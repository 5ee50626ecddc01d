// A key pair generated on the card while the card fails under it: an injected
// status, or an unplug, at each exchange of one RSA and one EC generation.
// After each cut a new process, with a file cache of its own (a private IPC
// namespace), finds both keys of the pair or neither; and once a generation
// succeeds, the card holds no key file that no key object names.
//
// The processes are this binary started again with "--role step ...".
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/card/state_codec.h"
#include "platform/cryptoki.h"
#include "tests/support/card_state_files.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using harness::Bytes;

constexpr char kRoleFlag[] = "--role";
// Card files of the token's initialisation that lie among the key files.
constexpr unsigned kFidTries = 0x9F00, kFidBuiltinKey = 0xA000;

// ---- the step process ----

CK_FUNCTION_LIST_PTR p11 = nullptr;

Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    return harness::AttributeValue(p11, s, h, type);
}

std::vector<CK_OBJECT_HANDLE> TokenKeys(CK_SESSION_HANDLE s, CK_OBJECT_CLASS keyClass)
{
    return harness::TokenKeys(p11, s, keyClass);
}

// What ties the two keys of a generated pair: the modulus, or the EC point.
std::string PairValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    const Bytes modulus = Attribute(s, h, CKA_MODULUS);
    return harness::ToHex(modulus.empty() ? Attribute(s, h, CKA_EC_POINT) : modulus);
}

unsigned KeyFid(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return harness::KeyFileId(p11, s, h); }

// "public=N private=M alone=K fids=F,..": the token's keys, how many have no
// partner of the other class, and the key files they name.
std::string Report(CK_SESSION_HANDLE s)
{
    std::multiset<std::string> publics, privates;
    std::set<unsigned> fids;
    for (CK_OBJECT_HANDLE h : TokenKeys(s, CKO_PUBLIC_KEY)) {
        publics.insert(PairValue(s, h));
        fids.insert(KeyFid(s, h));
    }
    for (CK_OBJECT_HANDLE h : TokenKeys(s, CKO_PRIVATE_KEY)) {
        privates.insert(PairValue(s, h));
        fids.insert(KeyFid(s, h));
    }
    int alone = 0;
    for (const std::string& v : publics) alone += privates.count(v) == publics.count(v) ? 0 : 1;
    for (const std::string& v : privates) alone += publics.count(v) == privates.count(v) ? 0 : 1;
    std::ostringstream out;
    out << "public=" << publics.size() << " private=" << privates.size() << " alone=" << alone << " fids=";
    for (unsigned f : fids) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x,", f);
        out << hex;
    }
    return out.str();
}

CK_RV Generate(CK_SESSION_HANDLE s, const std::string& kind) { return harness::GenerateTokenKeyPair(p11, s, kind); }

// step KIND FAULT N: reports the token's keys, arms the fault (FAULT "count"
// clears the transcript instead, "none" arms nothing) and generates a KIND
// pair ("none": no generation; "clear": destroys every token key instead).
int RunStep(const std::vector<std::string>& args)
{
    if (args.size() != 3) return 2;
    std::string error;
    const CK_SESSION_HANDLE s = harness::StartClient(&p11, &error);
    if (s == 0) {
        std::printf("error=%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", Report(s).c_str());
    const std::string& kind = args[0];
    if (kind == "clear") {
        for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (CK_OBJECT_HANDLE h : TokenKeys(s, keyClass)) p11->C_DestroyObject(s, h);
    }
    const std::string& fault = args[1];
    const std::string& n = args[2];
    if (kind == "rsa" || kind == "ec") {
        harness::Emulator emu = harness::Emulator::Current();
        if (fault == "count")
            emu.Control("transcript-clear");
        else if (fault == "unplug")
            emu.Control("knob unplug-on-write " + n);
        else if (fault == "status")
            emu.Control("card-fault inject any 6F00 " + n + " 1");
        std::printf("generate=0x%lx\n", static_cast<unsigned long>(Generate(s, kind)));
    }
    std::fflush(stdout);
    p11->C_Finalize(nullptr);
    return 0;
}

// ---- the test ----

struct Cut {
    const char* kind;
    const char* fault;
};

class KeyPairCutBase {
protected:
    KeyPairCutBase() : emu_({"--preset", "initialised"}) {}
    // One step in a private IPC namespace: a cache of its own.
    std::map<std::string, std::string> Step(const std::string& kind, const std::string& fault, int n)
    {
        const harness::Output out = harness::RunToEnd(
            {"unshare", "--ipc", harness::SelfPath(), kRoleFlag, "step", kind, fault, std::to_string(n)},
            emu_.ClientEnv());
        EXPECT_EQ(out.exit, 0) << out.text;
        return harness::WordValues(out.text);
    }

    // The exchanges (XfrBlock messages) and the card commands (GET RESPONSE
    // aside) of the transcript; `generated`: the exchanges up to the card's
    // key-pair generation command.
    void CountTranscript(int* exchanges, int* commands, int* generated = nullptr)
    {
        *exchanges = 0;
        for (const std::string& line : emu_.Transcript()) {
            std::istringstream w(line);
            std::string kind, pid, handle, header;
            w >> kind >> pid >> handle >> header;
            if (kind == "ccid" && header.rfind("6F", 0) == 0) ++*exchanges;
            if (kind == "apdu" && header.substr(2, 2) == "46" && generated != nullptr) *generated = *exchanges;
        }
        *commands = 0;
        for (const harness::CardCommand& c : emu_.Commands()) *commands += c.note == "GET RESPONSE" ? 0 : 1;
    }

    // The files on the card in the key file ranges; the tries file and the
    // built-in key file sit among them.
    std::set<unsigned> CardKeyFiles()
    {
        return harness::CardFileIds(harness::SavedCardState(emu_, tmp_ / "card.state"), harness::kFirstKeyFid,
                                    harness::kLastKeyFid);
    }

    static std::set<unsigned> Fids(const std::string& list)
    {
        std::set<unsigned> fids;
        std::istringstream in(list);
        for (std::string f; std::getline(in, f, ',');)
            if (!f.empty() && f != "0000") fids.insert(std::stoul(f, nullptr, 16));
        return fids;
    }

    harness::Emulator emu_;
    harness::TempDir tmp_{"qx_keypair_cut"};
};

class KeyPairCut : public KeyPairCutBase, public ::testing::TestWithParam<Cut> {
protected:
    void SetUp() override { ASSERT_TRUE(emu_.Ok()); }
};

class KeyFilesLeft : public KeyPairCutBase, public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(emu_.Ok()); }
};

TEST_P(KeyPairCut, EveryCutLeavesBothKeysOrNeitherAndTheNextGenerationFreesLeftKeyFiles)
{
    const Cut cut = GetParam();
    auto first = Step(cut.kind, "count", 0);
    ASSERT_EQ(first["generate"], "0x0");
    int exchanges = 0, commands = 0;
    CountTranscript(&exchanges, &commands);
    const int cuts = std::string(cut.fault) == "unplug" ? exchanges : commands;
    ASSERT_GT(cuts, 10);

    int failed = 0;
    std::string halves;  // the cuts after which a key stood alone
    std::string alone = "0";
    for (int n = 1; n <= cuts + 1; ++n) {
        auto step = Step(n <= cuts ? cut.kind : "none", cut.fault, n);
        if (step["alone"] != alone)
            halves += std::to_string(n - 1) + " (" + step["public"] + " public, " + step["private"] + " private) ";
        alone = step["alone"];
        failed += n <= cuts && step["generate"] != "0x0" ? 1 : 0;
        // A fault the generation never reached must not reach the next step.
        emu_.Control("knob unplug-on-write 0");
        emu_.Control("card-fault inject-clear");
        emu_.Control("plug");
    }
    EXPECT_EQ(halves, "") << "of " << cuts;
    EXPECT_GT(failed, 0);

    // A generation that succeeds leaves only key files that keys name.
    ASSERT_EQ(Step(cut.kind, "none", 0)["generate"], "0x0");
    auto last = Step("none", "none", 0);
    EXPECT_EQ(last["alone"], "0");
    std::set<unsigned> named = Fids(last["fids"]);
    named.insert({kFidTries, kFidBuiltinKey});
    EXPECT_EQ(CardKeyFiles(), named) << "named: " << last["fids"];
}

// An unplug right after the card generated a pair leaves its two key files
// with no object, at identifiers after a stored pair's. Once that pair is
// destroyed, a new generation takes the lower identifiers; the files the cut
// left must go all the same.
TEST_F(KeyFilesLeft, KeyFilesOfAGenerationCutShortAreFreedByTheNextGeneration)
{
    ASSERT_EQ(Step("ec", "count", 0)["generate"], "0x0");
    int exchanges = 0, commands = 0, generated = 0;
    CountTranscript(&exchanges, &commands, &generated);
    ASSERT_GT(generated, 0);
    EXPECT_NE(Step("ec", "unplug", generated + 1)["generate"], "0x0");
    emu_.Control("plug");
    Step("clear", "none", 0);
    EXPECT_EQ(Step("none", "none", 0)["public"], "0");
    const std::set<unsigned> left = CardKeyFiles();
    EXPECT_EQ(left.size(), 4u) << "the cut left no key files: the case proves nothing";

    ASSERT_EQ(Step("ec", "none", 0)["generate"], "0x0");
    auto last = Step("none", "none", 0);
    std::set<unsigned> named = Fids(last["fids"]);
    EXPECT_EQ(named.size(), 2u);
    named.insert({kFidTries, kFidBuiltinKey});
    EXPECT_EQ(CardKeyFiles(), named) << "named: " << last["fids"];
}

// Keys another program put on the token: key files named by the container
// map ("internal"/"containermap", with its "mscp"/"cmapfile" record), with no
// object file of this module. Made here from a pair this module generated,
// whose object files are then taken off the card and out of the file table.
TEST_F(KeyFilesLeft, KeysAnotherProgramNamesInTheContainerMapOutliveGenerationsHere)
{
    ASSERT_EQ(Step("rsa", "none", 0)["generate"], "0x0");
    const std::set<unsigned> theirs = Fids(Step("none", "none", 0)["fids"]);
    ASSERT_EQ(theirs.size(), 2u);

    const std::string file = tmp_ / "theirs.state";
    zemu::PersistentState state = harness::SavedCardState(emu_, file);
    ASSERT_TRUE(state.mf);
    zemu::FileNode* app = harness::ChildFile(state.mf.get(), harness::kFidApplication);
    zemu::FileNode* table = harness::ChildFile(app, harness::kFidFileTable);
    ASSERT_TRUE(table);
    int dropped = 0;
    for (size_t at = 0; at + harness::kTableRecord <= table->content.size(); at += harness::kTableRecord) {
        uint8_t* record = table->content.data() + at;
        const unsigned fid = harness::Le16(record + harness::kTableFid);
        if (fid == harness::kTableNoFid || std::memcmp(record + harness::kTableDirName, "pkcs11", 7) != 0) continue;
        auto& children = app->children;
        children.erase(std::remove_if(children.begin(), children.end(), [&](const auto& c) { return c->fid == fid; }),
                       children.end());
        std::memset(record, 0, harness::kTableRecord);
        ++dropped;
    }
    ASSERT_EQ(dropped, 2);
    const Bytes edited = zemu::EncodeCardState(state);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(edited.data()), std::streamsize(edited.size()));
    ASSERT_EQ(emu_.Control("load " + file).rfind("error", 0), std::string::npos);
    ASSERT_EQ(Step("none", "none", 0)["public"], "0");

    for (const char* kind : {"ec", "rsa"}) ASSERT_EQ(Step(kind, "none", 0)["generate"], "0x0") << kind;
    std::set<unsigned> named = Fids(Step("none", "none", 0)["fids"]);
    EXPECT_EQ(named.size(), 4u);
    for (unsigned fid : theirs) EXPECT_EQ(named.count(fid), 0u) << std::hex << fid << " handed out again";
    named.insert(theirs.begin(), theirs.end());
    named.insert({kFidTries, kFidBuiltinKey});
    EXPECT_EQ(CardKeyFiles(), named);

    // The container map still names them.
    state = harness::SavedCardState(emu_, file);
    ASSERT_TRUE(state.mf);
    const zemu::FileNode* moduleMap = harness::TableFile(state, "internal", "containermap");
    ASSERT_TRUE(moduleMap);
    std::set<unsigned> mapped;
    for (size_t index = 0;
         harness::kModuleMapHeader + (index + 1) * harness::kModuleMapRecord <= moduleMap->content.size(); ++index)
        for (unsigned fid : harness::ModuleMapFids(moduleMap->content, index)) mapped.insert(fid);
    for (unsigned fid : theirs) EXPECT_EQ(mapped.count(fid), 1u) << std::hex << fid;
}

INSTANTIATE_TEST_SUITE_P(Generations, KeyPairCut,
                         ::testing::Values(Cut{"rsa", "unplug"}, Cut{"rsa", "status"}, Cut{"ec", "unplug"},
                                           Cut{"ec", "status"}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param.kind) + "_" + info.param.fault;
                         });

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], kRoleFlag) == 0 && std::strcmp(argv[2], "step") == 0)
        return RunStep(std::vector<std::string>(argv + 3, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
