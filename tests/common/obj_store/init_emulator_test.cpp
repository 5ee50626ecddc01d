// Low-level initialisation against the emulated token, client and daemon in
// their own processes: the card tree after initialising a blank card and an
// initialised one equals the emulator's own initialised layout; the token
// reports the label; refused records send no card command.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/access_rules.h"
#include "emulator/card/key_store.h"
#include "emulator/card/personalised_card.h"
#include "emulator/card/state_codec.h"
#include "emu_daemon.h"

namespace {

using emu_test::Daemon;
using emu_test::HexOf;

// The tree as text lines: path, kind, size, name, access bytes, key info,
// content and key entries, so that a difference names its file.
void Describe(const zemu::FileNode& node, const std::string& path, std::vector<std::string>& out)
{
    char head[64];
    std::snprintf(head, sizeof head, "%s/%04X d=%02X size=%u", path.c_str(), node.fid, node.descriptor, node.size);
    const std::string me = head;
    out.push_back(me + " name=" + HexOf(node.name) + " acs=" + HexOf(node.acs) + " info=" + HexOf(node.keyInfo));
    // The file table's records and the built-in key's value are checked on their own.
    if (node.IsTransparent() && node.fid != 0x6F01) out.push_back(me + " content=" + HexOf(node.content));
    if (node.descriptor == zemu::kDescSecretKeys)
        for (const zemu::SecretKeyEntry& e : zemu::LoadSecretKeys(node)) {
            char k[160];
            std::snprintf(k, sizeof k,
                          " key kind=%u id=%02X use=%02X change=%02X state=%02X tries=%u/%u value=", e.kind, e.id,
                          e.useAc, e.changeAc, e.verifiedState, e.triesLeft, e.maxTries);
            out.push_back(me + k + HexOf(e.value));
        }
    for (const auto& child : node.children) Describe(*child, me, out);
}

std::vector<std::string> Tree(const zemu::PersistentState& state)
{
    std::vector<std::string> out;
    if (state.mf) Describe(*state.mf, "", out);
    for (const auto& d : state.dataObjects) out.push_back("data " + std::to_string(d.first) + "=" + HexOf(d.second));
    return out;
}

const zemu::FileNode* Find(const zemu::FileNode* df, std::vector<uint16_t> path)
{
    for (uint16_t fid : path) df = df ? zemu::FindChild(df, fid) : nullptr;
    return df;
}

void ExpectLayout(Daemon& daemon, const zemu::PersonalisationSpec& spec)
{
    zemu::PersistentState actual, expected;
    ASSERT_TRUE(daemon.State(&actual));
    ASSERT_TRUE(daemon.State(&expected));
    zemu::LayOutPersonalisedCard(expected, spec);
    // The card's own version and serial data name the first 11 bytes of 2F01
    // and the first 8 of "cardid"; the layout takes them from the same card.
    const std::vector<std::string> a = Tree(actual), e = Tree(expected);
    EXPECT_EQ(a.size(), e.size());
    for (size_t i = 0; i < std::min(a.size(), e.size()); ++i) EXPECT_EQ(a[i], e[i]);

    // File table: the records the file system wrote, in order.
    const zemu::FileNode* table = Find(actual.mf.get(), {0x5D17, 0x6F01});
    const zemu::FileNode* tableExpected = Find(expected.mf.get(), {0x5D17, 0x6F01});
    ASSERT_TRUE(table && tableExpected);
    EXPECT_EQ(HexOf(table->content), HexOf(tableExpected->content));
    EXPECT_EQ(table->content.size(), 1500u);
}

zemu::PersonalisationSpec Spec(const std::string& label, uint8_t userTries, uint8_t soTries)
{
    zemu::PersonalisationSpec spec;
    spec.label = label;
    spec.userPin = "12345678";
    spec.soPin = "87654321";
    spec.userMaxTries = userTries;
    spec.soMaxTries = soTries;
    spec.initRecordTail = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    return spec;
}

TEST(LowLevelInitOnEmulator, BlankThenInitialisedCardGetTheLayout)
{
    Daemon daemon("blank");
    ASSERT_TRUE(daemon.Ok());
    auto v = daemon.Init({"First token", "87654321", "12345678", "6", "6"});
    ASSERT_EQ(v["exit"], "0");
    ASSERT_EQ(v["init"], "0");
    EXPECT_EQ(v["label"], "First token                     |");
    EXPECT_EQ(std::strtoul(v["flags"].c_str(), nullptr, 16) & 0x88040D, 0x88040Du);
    EXPECT_EQ(v["enum"], "0 d:mscp d:pkcs11 d:internal d:tkinfdir f:cardid");
    EXPECT_EQ(v["cardid"].substr(16), "B5E207C4D9A86E31");
    char words[64];
    std::snprintf(words, sizeof words, "0,%04X", qx::CFAC2ACL(qx::EveryoneReadUserWriteAc).word);
    EXPECT_EQ(v["file:mscp/cmapfile"], words);
    std::snprintf(words, sizeof words, "1024,%04X", qx::CFAC2ACL(qx::EveryoneReadUserWriteAc).word);
    EXPECT_EQ(v["file:internal/containermap"], words);
    std::snprintf(words, sizeof words, "48,%04X",
                  qx::MakeACL(true, true, false, true, true, false, true, true, false, 0).word);
    EXPECT_EQ(v["file:tkinfdir/tokeninfo"], words);
    EXPECT_EQ(v["store"], "0");
    EXPECT_EQ(v["objects"], "0");
    ExpectLayout(daemon, Spec("First token", 6, 6));

    // Again on the now initialised card, other tries: the MF is deleted first.
    daemon.Control("transcript-clear");
    v = daemon.Init({"Second", "87654321", "12345678", "10", "3"});
    ASSERT_EQ(v["init"], "0");
    EXPECT_EQ(v["label"], "Second                          |");
    ExpectLayout(daemon, Spec("Second", 3, 10));
    bool deleted = false;
    for (const std::string& h : daemon.CommandHeaders()) deleted = deleted || h.substr(2, 2) == "E4";
    EXPECT_TRUE(deleted);
}

TEST(LowLevelInitOnEmulator, FipsTokenGetsTheLargerBuiltInKey)
{
    for (const char* sm : {"aes", "aes-fips"}) {
        SCOPED_TRACE(sm);
        Daemon daemon("blank", std::string("sm=") + sm);
        ASSERT_TRUE(daemon.Ok());
        ASSERT_EQ(daemon.Init({"Fips", "87654321", "12345678", "6", "6"})["init"], "0");
        zemu::PersistentState state;
        ASSERT_TRUE(daemon.State(&state));
        const zemu::FileNode* key = Find(state.mf.get(), {0x5D17, 0xA000});
        ASSERT_TRUE(key);
        const bool fips = std::string(sm) == "aes-fips";
        EXPECT_EQ(HexOf(key->keyInfo), fips ? "0800" : "0400");
        auto n = key->ext.find(zemu::kExtRsaN);
        ASSERT_NE(n, key->ext.end());
        EXPECT_EQ(n->second.size(), fips ? 256u : 128u);
    }
}

TEST(LowLevelInitOnEmulator, RefusedRecordsSendNoCardCommand)
{
    Daemon daemon("application");
    ASSERT_TRUE(daemon.Ok());
    zemu::PersistentState before;
    ASSERT_TRUE(daemon.State(&before));
    const std::vector<std::vector<std::string>> refused = {
        {"Label", "87654321", "1234567", "6", "6"},   // user PIN shorter than 8
        {"", "87654321", "12345678", "6", "6"},       // empty label
        {"-", "87654321", "12345678", "6", "6"},      // no label
        {"Label", "-", "12345678", "6", "6"},         // no SO PIN
        {"Label", "87654321", "-", "6", "6"},         // no user PIN
        {"Label", "87654321", "12345678", "0", "6"},  // tries outside 1..15
        {"Label", "87654321", "12345678", "6", "16"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + " " + args[2] + " " + args[3] + " " + args[4]);
        daemon.Control("transcript-clear");
        auto v = daemon.Init(args);
        EXPECT_EQ(v["init"], "7");
        for (const std::string& h : daemon.CommandHeaders()) {
            const std::string ins = h.substr(2, 2);
            EXPECT_TRUE(ins != "E4" && ins != "E0" && ins != "E3" && ins != "D6" && ins != "DA") << h;
        }
    }
    zemu::PersistentState after;
    ASSERT_TRUE(daemon.State(&after));
    EXPECT_EQ(Tree(before), Tree(after));
}

}  // namespace
