// The persistent card state: golden bytes of the stored layout, a full
// save/load round trip, and malformed state files refused without loss.
#include <gtest/gtest.h>

#include "emulator/card/state_codec.h"
#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

// The file id becomes the two data bytes of a SELECT (00 A4 00 00), so Command adds Lc 02 in front
// of them.
Bytes Select(uint16_t fid)
{
    Bytes d;
    PutU16(d, fid);
    return Command(0x00, 0xA4, 0x00, 0x00, d);
}

// Only tags 0020, 0021, 0022, 0024, 0027 and 0028 appear, so fields left at their defaults here
// add no record. The ext entry 0x0400 → 07 is stored as its two key bytes followed by the value.
TEST(CardState, FileNodeGoldenBytes)
{
    FileNode ef;
    ef.fid = 0x0101;
    ef.descriptor = kDescTransparent;
    ef.size = 2;
    ef.acs = H("9090FF90FFFFFFFF");
    ef.content = H("ABCD");
    ef.ext[0x0400] = H("07");
    // tag (2) length (4) value, in field order.
    EXPECT_EQ(ToHex(EncodeFileNode(ef)),
              "0020"
              "00000002"
              "0101"
              "0021"
              "00000001"
              "01"
              "0022"
              "00000002"
              "0002"
              "0024"
              "00000008"
              "9090FF90FFFFFFFF"
              "0027"
              "00000002"
              "ABCD"
              "0028"
              "00000003"
              "040007");
}

// An empty state still gives a six-byte header, with bytes 4 and 5 holding version 0001. It ends
// in a record with tag FFFF and length 0, which the malformed-file test removes.
TEST(CardState, HeaderAndEndRecord)
{
    PersistentState s;
    Bytes b = EncodeCardState(s);
    EXPECT_EQ(ToHex(Bytes(b.begin(), b.begin() + 6)), "5A5143530001");
    EXPECT_EQ(ToHex(Bytes(b.end() - 6, b.end())), "FFFF00000000");
}

// Builds a card with a non-default profile, a 16-byte EF 0101 holding CAFE at offset 4, a second
// created file and a 7F68 data object. This gives the round trip content to compare.
struct Filled {
    PlainCard c;
    Filled()
    {
        CardProfile p = PlainCard::NoSm();
        p.serial = H("0102030405060708");
        p.mechanisms = CardProfile::MechList(MechListPreset::HostHeavy);
        p.mechPreset = MechListPreset::HostHeavy;
        p.enforcement = Enforcement::Strict;
        Send(Select(0x5D17));
        Send(Command(0, 0xE0, 0, 0, EfTemplate(0x0101, 16)));
        Send(Command(0, 0xD6, 0, 4, H("CAFE")));
        Send(Command(0, 0xE0, 0, 0, H("6215 82021000 83023F02 850160 8608FF90FFFF90FFFFFF")));
        Send(Command(0, 0xDA, 0x7F, 0x68, H("302F0201")));
        c.card->SetProfile(p);
    }
    // A failed ASSERT returns only from Send, so the constructor keeps sending the remaining
    // commands.
    void Send(const Bytes& a) { ASSERT_EQ(SwOf(c.Send(a)), 0x9000) << ToHex(a); }
};

TEST(CardState, SaveLoadRoundTrip)
{
    Filled f;
    Bytes saved = f.c.card->SaveState();

    PlainCard fresh(CardPreset::Blank);
    ASSERT_TRUE(fresh.card->LoadState(saved));
    // Re-encoding the loaded state must give the saved bytes exactly, so nothing is lost or
    // reordered by load.
    EXPECT_EQ(fresh.card->SaveState(), saved);
    EXPECT_EQ(fresh.card->Profile().serial, H("0102030405060708"));
    EXPECT_EQ(fresh.card->Profile().enforcement, Enforcement::Strict);
    EXPECT_EQ(fresh.card->Session().currentDf, fresh.card->Persistent().mf.get()) << "loading resets the session";
    ASSERT_EQ(SwOf(fresh.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(fresh.Send(Select(0x0101))), 0x9000);
    // A read of 6 bytes at offset 4 returns CAFE, then four zero bytes of the untouched 16-byte
    // EF, then 9000.
    EXPECT_EQ(fresh.Send("00B0000406"), H("CAFE000000009000"));
    EXPECT_EQ(fresh.Send("8034000000"), H("01013F029000"));
    EXPECT_EQ(fresh.Send("00CA7F6800"), H("302F02019000"));
    EXPECT_EQ(GetU16(DataOf(fresh.Send("00CA018500")).data()), 4);
}

// Deleting the MF must survive the round trip: the loaded state has no MF, so SELECT 3F00 answers
// 6A82.
TEST(CardState, ErasedCardRoundTrip)
{
    PlainCard c;
    ASSERT_EQ(SwOf(c.Send(Command(0, 0xE4, 0, 0, H("3F00")))), 0x9000);
    PlainCard other;
    ASSERT_TRUE(other.card->LoadState(c.card->SaveState()));
    EXPECT_FALSE(other.card->Persistent().mf);
    EXPECT_EQ(other.Send(Select(0x3F00)), H("6A82"));
}

TEST(CardState, MalformedFilesRefusedWithoutLoss)
{
    Filled f;
    Bytes good = f.c.card->SaveState();
    std::vector<std::pair<const char*, Bytes>> bad;
    bad.push_back({"empty", Bytes()});
    Bytes magic = good;
    magic[0] = 'X';
    bad.push_back({"wrong magic", magic});
    Bytes version = good;
    // The version sits at byte 5, the low byte of the header's 0001.
    version[5] = 2;
    bad.push_back({"other version", version});
    Bytes longLen = good;
    // The header is 6 bytes and the record tag 2, so bytes 8–11 hold the first record's length.
    // 0x7F at byte 8 makes that length at least 0x7F000000.
    longLen[8] = 0x7F;  // profile record length far beyond the file
    bad.push_back({"record longer than the file", longLen});
    // Prefixes of length 1, 8, 15 and on up to below the full size are added, and each one lacks
    // at least the end record.
    for (size_t cut = 1; cut < good.size(); cut += 7) bad.push_back({"cut", Bytes(good.begin(), good.begin() + cut)});
    bad.push_back({"cut before the end record", Bytes(good.begin(), good.end() - 6)});

    // An EF whose content disagrees with its size.
    PersistentState s;
    s.mf = MakeDf(kMfFid, Bytes(), 0, Bytes(8, 0x90));
    auto ef = std::make_unique<FileNode>();
    ef->fid = 0x0101;
    ef->size = 4;
    ef->content = H("01");
    ef->parent = s.mf.get();
    s.mf->children.push_back(std::move(ef));
    // The declared size is 4 but the content is one byte.
    bad.push_back({"EF size mismatch", EncodeCardState(s)});
    // A short static key.
    PersistentState k;
    k.profile.staticEncKey = H("0102");
    bad.push_back({"short key", EncodeCardState(k)});

    // Every entry must be refused on the same filled card. The final SaveState then proves that no
    // failed load changed the state.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.first);
        EXPECT_FALSE(f.c.card->LoadState(b.second));
    }
    EXPECT_EQ(f.c.card->SaveState(), good);
}

}  // namespace
}  // namespace zemu::test
