// Card sessions: what a power cycle clears, the log-in state and channel
// openings, injected status words, GET RESPONSE modes, the long-reply
// trailer, the buffer limit and the transcript hook.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

Bytes Select(uint16_t fid)
{
    Bytes d;
    PutU16(d, fid);
    return Command(0x00, 0xA4, 0x00, 0x00, d);
}

// Creates the EF in the application and fills it in chunks of at most 512 bytes, so each 1200-byte
// file takes three writes. Byte i holds (i*7) mod 256, so a reader can check every position. The
// offset goes in P1 P2 as its high and low byte.
void MakeFile(PlainCard& c, uint16_t fid, size_t size)
{
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Command(0, 0xE0, 0, 0, EfTemplate(fid, uint16_t(size))))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Select(fid))), 0x9000);
    for (size_t off = 0; off < size; off += 512) {
        Bytes chunk(std::min<size_t>(512, size - off));
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((off + i) * 7);
        ASSERT_EQ(SwOf(c.Send(Command(0, 0xD6, uint8_t(off >> 8), uint8_t(off), chunk))), 0x9000);
    }
}

TEST(CardSession, PowerCycleClearsSelectionLoginAndChannel)
{
    CardProfile aes;
    auto card = MakeZarqCard(aes, CardPreset::Application);
    // Before PowerOn every command answers 6F00.
    EXPECT_EQ(card->ProcessApdu(H("00CA018400"), "t"), H("6F00"));  // not powered
    card->PowerOn();
    ASSERT_TRUE(OpenAesChannel(*card));
    EXPECT_TRUE(card->Channel().IsOpen());
    card->Session().security = 0x06;
    card->Session().currentDf = FindChild(card->Persistent().mf.get(), kApplicationFid);
    Bytes atr = card->PowerOn();
    EXPECT_EQ(atr.front(), 0x3B);
    uint8_t tck = 0;
    // TCK is right when the XOR of every byte after the initial 3B, TCK included, comes out zero.
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    EXPECT_EQ(tck, 0) << "TCK makes the XOR of T0..TCK zero";
    EXPECT_FALSE(card->Channel().IsOpen());
    EXPECT_EQ(card->Session().security, 0);
    EXPECT_EQ(card->Session().currentDf, card->Persistent().mf.get());
}

TEST(CardSession, LoginStateAndChannelOpeningSwitch)
{
    for (bool cleared : {true, false}) {
        SCOPED_TRACE(cleared);
        CardProfile aes;
        // This switch decides whether opening another channel resets the security state to 0 or
        // keeps the user state 06.
        aes.loginClearedOnChannelOpen = cleared;
        auto card = MakeZarqCard(aes, CardPreset::Application);
        card->PowerOn();
        ASSERT_TRUE(OpenAesChannel(*card));
        card->Session().security = 0x06;
        ASSERT_TRUE(OpenAesChannel(*card));  // another process re-keys
        EXPECT_EQ(card->Session().security, cleared ? 0 : 0x06);
    }
}

TEST(CardSession, SecureCardRefusesPlainCommands)
{
    CardProfile aes;
    auto card = MakeZarqCard(aes, CardPreset::Application);
    card->PowerOn();
    EXPECT_EQ(card->ProcessApdu(H("0084000000"), "t"), H("6985"));
    // Under the default profile, plain GET CHALLENGE answers 6985, GET DATA 86 is served in plain,
    // and other plain commands answer 6988.
    EXPECT_EQ(SwOf(card->ProcessApdu(H("00CA018600"), "t")), 0x9000);
    EXPECT_EQ(card->ProcessApdu(H("00A40000025D17"), "t"), H("6988"));
    EXPECT_EQ(card->ProcessApdu(H("00CA018100"), "t"), H("6988"));
    // Class 08: secure messaging without an authenticated header.
    EXPECT_EQ(card->ProcessApdu(H("08CA018100"), "t"), H("6988"));
    // A failed EXTERNAL AUTHENTICATE leaves the channel closed.
    ASSERT_EQ(SwOf(card->ProcessApdu(H("80500000080102030405060708"), "t")), 0x9000);
    // The all-zero cryptogram fails with 6300 and leaves the channel closed. A second try answers
    // 6985, because no opening is pending any more.
    EXPECT_EQ(card->ProcessApdu(H("848203001000000000000000000000000000000000"), "t"), H("6300"));
    EXPECT_FALSE(card->Channel().IsOpen());
    EXPECT_EQ(card->ProcessApdu(H("848203001000000000000000000000000000000000"), "t"), H("6985"));
}

TEST(CardSession, InjectedStatusWords)
{
    PlainCard c;
    // The fields are instruction, skip, times and status word. The first rule lets one GET DATA
    // pass and then hits the next two; the second rule hits whatever command comes fourth.
    c.card->Faults().injections.push_back({0xCA, 1, 2, 0x6988});  // GET DATA, commands 2 and 3
    c.card->Faults().injections.push_back({-1, 3, 1, 0x9403});    // any command, the 4th
    c.card->Faults().injections.push_back({0xA4, 0, 1, 0x6982});  // the first SELECT
    EXPECT_EQ(SwOf(c.Send("00CA018400")), 0x9000);
    EXPECT_EQ(c.Send("00CA018400"), H("6988"));
    EXPECT_EQ(c.Send("00CA018400"), H("6988"));
    // The fourth command is a SELECT, so two rules match it. The earlier rule wins and the SELECT
    // rule fires on the fifth command. Rules that are used up are removed, which leaves the list
    // empty.
    EXPECT_EQ(c.Send(Select(0x5D17)), H("9403")) << "the earlier rule wins; the later stays due";
    EXPECT_EQ(c.Send(Select(0x5D17)), H("6982"));
    EXPECT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    EXPECT_TRUE(c.card->Faults().injections.empty());
}

TEST(CardSession, GetResponseFullMode)
{
    PlainCard c;
    c.card->Faults().getResponse = GetResponseMode::Full61;
    // In Full61 mode a reply with data becomes 61 plus its length: 0x20 = 32 bytes held back. One
    // GET RESPONSE then returns them all with 9000.
    EXPECT_EQ(c.Send("00CA018100"), H("6120"));
    Bytes r = c.Send("00C0000000");
    EXPECT_EQ(SwOf(r), 0x9000);
    EXPECT_EQ(DataOf(r).size(), 32u);
    EXPECT_EQ(c.Send("00C0000000"), H("6F00")) << "nothing pending any more";
    // Any other command drops what was pending.
    EXPECT_EQ(c.Send("00CA018100"), H("6120"));
    // A new command replaces the 32 pending bytes; a one-byte reply is held back as 6101.
    EXPECT_EQ(SwOf(c.Send("00CA018400")), 0x6101);
    EXPECT_EQ(c.Send("00C0000000"), H("019000"));
    // Replies without data are not held back.
    EXPECT_EQ(c.Send(Command(0, 0xDA, 0x01, 0x02, H("01"))), H("6A88"));
}

TEST(CardSession, GetResponseChunkedMode)
{
    PlainCard c;
    MakeFile(c, 0x0101, 600);
    c.card->Faults().getResponse = GetResponseMode::Chunked61;
    // Le 0258 = 600. The first chunk of 256 bytes comes with 6100, where 00 stands for 256 or more
    // still waiting. The second comes with 6158, since 0x58 = 88 remain, and the last 88 bytes
    // come with 9000.
    Bytes r1 = c.Send("00B00000000258");
    EXPECT_EQ(SwOf(r1), 0x6100);
    EXPECT_EQ(DataOf(r1).size(), 256u);
    Bytes r2 = c.Send("00C0000000");
    EXPECT_EQ(SwOf(r2), 0x6158);
    EXPECT_EQ(DataOf(r2).size(), 256u);
    Bytes r3 = c.Send("00C0000000");
    EXPECT_EQ(SwOf(r3), 0x9000);
    EXPECT_EQ(DataOf(r3).size(), 88u);
    Bytes all = DataOf(r1);
    Append(all, DataOf(r2));
    Append(all, DataOf(r3));
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], uint8_t(i * 7)) << i;
    // Le C8 = 200 fits in one chunk, so no 61 is used.
    EXPECT_EQ(SwOf(c.Send("00B00000C8")), 0x9000) << "short replies come whole";
}

TEST(CardSession, LongReplyTrailer)
{
    PlainCard c;
    MakeFile(c, 0x0101, 600);
    c.card->Faults().longReplyTrailer = true;
    // Extended Le 00FE = 254 gets the data followed by 9000 and an extra 6100. A short Le of FD =
    // 253 gets the data with only 9000.
    Bytes r = c.Send("00B000000000FE");
    ASSERT_EQ(r.size(), 254u + 4);
    EXPECT_EQ(Bytes(r.end() - 4, r.end()), H("90006100"));
    r = c.Send("00B00000FD");
    EXPECT_EQ(r.size(), 253u + 2);
    EXPECT_EQ(SwOf(r), 0x9000);
}

TEST(CardSession, BufferSizeLimitsCommands)
{
    Bytes big(1100, 0x11);
    PlainCard small;
    MakeFile(small, 0x0101, 1200);
    // The default buffer holds 1 KB, so an 1100-byte update answers 6700 and a 1000-byte update
    // fits.
    EXPECT_EQ(small.Send(Command(0, 0xD6, 0, 0, big)), H("6700"));
    EXPECT_EQ(small.Send(Command(0, 0xD6, 0, 0, Bytes(1000, 0x11))), H("9000"));
    CardProfile p = PlainCard::NoSm();
    p.bufferKb = 4;
    PlainCard large(CardPreset::Application, p);
    MakeFile(large, 0x0101, 1200);
    EXPECT_EQ(large.Send(Command(0, 0xD6, 0, 0, big)), H("9000"));
    EXPECT_EQ(large.Send("00CA018400"), H("049000"));
    // Replies are bounded by the buffer too.
    EXPECT_EQ(SwOf(large.Send("00B000000004B1")), 0x6B00) << "past the 1200-byte file";
    EXPECT_EQ(DataOf(large.Send("00B00000000000")).size(), 1200u) << "Le 0000: the whole file";
    EXPECT_EQ(small.Send("00B00000000401"), H("6700"));
    EXPECT_EQ(DataOf(small.Send("00B00000000000")).size(), 1024u) << "as much as the buffer holds";
}

TEST(CardSession, TranscriptAndStateGeneration)
{
    PlainCard c;
    std::vector<ApduRecord> log;
    c.card->SetTranscriptHook([&](const ApduRecord& r) { log.push_back(r); });
    uint64_t gen = c.card->StateGeneration();
    Bytes padded = Command(0, 0xA4, 0, 0, H("5D17"));
    padded.insert(padded.end(), 5, 0x00);
    // The padded SELECT is 7 bytes plus five zeros. The transcript records the 8 bytes parsed as
    // the command, along with the client text passed here.
    c.card->ProcessApdu(padded, "pid 42 handle 1");
    c.Send(Command(0, 0xE0, 0, 0, EfTemplate(0x0101, 8)));
    // Creating a file raises StateGeneration; reading leaves it unchanged.
    EXPECT_GT(c.card->StateGeneration(), gen);
    gen = c.card->StateGeneration();
    c.Send("00B0000008");
    EXPECT_EQ(c.card->StateGeneration(), gen) << "reads change nothing";
    c.Send("00A4");
    // The hook sees every command, the two-byte 00A4 included: SELECT, CREATE, READ and the
    // malformed one make four records.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].client, "pid 42 handle 1");
    EXPECT_EQ(log[0].note, "SELECT");
    EXPECT_EQ(log[0].sw, 0x9000);
    EXPECT_EQ(log[0].command.size(), 8u) << "one padding byte reads as Le 00";
    EXPECT_EQ(log[1].note, "CREATE FILE");
    EXPECT_EQ(log[3].sw, 0x6700);
    EXPECT_EQ(log[3].note, "malformed command");
}

}  // namespace
}  // namespace zemu::test
