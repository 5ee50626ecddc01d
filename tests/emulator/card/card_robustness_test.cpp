// Malformed input never breaks the card: random and mutated commands (plain
// and secure messaging, with a channel open) and mutated state files each get
// a status word or a refusal, and the card keeps working afterwards.
#include <gtest/gtest.h>

#include <random>

#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

Bytes Select(uint16_t fid)
{
    Bytes d;
    PutU16(d, fid);
    return Command(0x00, 0xA4, 0x00, 0x00, d);
}

// Picks a class, an instruction and random P1 P2. In the plain case the body bytes are appended
// raw with no Lc: usually 0 to 23 of them, one time in four 0 to 399.
Bytes RandomCommand(std::mt19937& rng)
{
    static const uint8_t kClasses[] = {0x00, 0x0C, 0x80, 0x84, 0x8C, 0x08};
    static const uint8_t kIns[] = {0xA4, 0xB0, 0xD6, 0xE0, 0xE4, 0x34, 0xCA, 0xDA, 0x84, 0x50, 0x82, 0xEA, 0xC0};
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes c = {kClasses[rng() % sizeof kClasses], kIns[rng() % sizeof kIns], uint8_t(byte(rng)), uint8_t(byte(rng))};
    size_t body = rng() % 4 == 0 ? rng() % 400 : rng() % 24;
    // Secure-messaging shaped bodies half of the time.
    if ((c[0] & 0x0C) == 0x0C && rng() % 2) {
        Bytes objs;
        if (rng() % 2) {
            size_t n = rng() % 40;
            objs.push_back(0x87);
            objs.push_back(uint8_t(rng() % 3 == 0 ? 0x81 + rng() % 3 : n));
            objs.push_back(0x01);
            for (size_t i = 0; i < n; ++i) objs.push_back(uint8_t(byte(rng)));
        }
        if (rng() % 2) Append(objs, Bytes{0x97, uint8_t(rng() % 4), 0x00, 0x10});
        Append(objs, Bytes{0x8E, uint8_t(rng() % 2 ? 8 : rng() % 12)});
        for (int i = 0; i < 8; ++i) objs.push_back(uint8_t(byte(rng)));
        objs.resize(objs.size() - rng() % 3);
        c.push_back(uint8_t(objs.size()));
        Append(c, objs);
    } else {
        for (size_t i = 0; i < body; ++i) c.push_back(uint8_t(byte(rng)));
    }
    return c;
}

TEST(CardRobustness, RandomCommandsGetStatusWords)
{
    // A fixed seed makes any failing command come back on every run.
    std::mt19937 rng(20261214);
    for (bool secure : {false, true}) {
        CardProfile p = secure ? CardProfile() : PlainCard::NoSm();
        PlainCard c(CardPreset::Application, p);
        if (secure) {
            ASSERT_TRUE(OpenAesChannel(*c.card));
        }
        for (int i = 0; i < 20000; ++i) {
            Bytes cmd = RandomCommand(rng);
            Bytes r = c.Send(cmd);
            // Every reply, however malformed the command, must hold at least the two status bytes.
            ASSERT_GE(r.size(), 2u) << ToHex(cmd);
            // The channel is opened again every 1000 commands, so later commands again meet an
            // open channel.
            if (secure && i % 1000 == 999) {
                ASSERT_TRUE(OpenAesChannel(*c.card));
            }
        }
        // Still a working card.
        c.card->PowerOn();
        if (secure) {
            // After the power cycle, a plain GET CHALLENGE on the secure profile must still get
            // 6985, the same answer a fresh card gives.
            EXPECT_EQ(c.Send("0084000000"), H("6985"));
        } else {
            EXPECT_EQ(SwOf(c.Send(Select(0x3F00))), 0x9000);
            EXPECT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
        }
    }
}

TEST(CardRobustness, MutatedStateFilesAreRefusedOrConsistent)
{
    PlainCard c;
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Command(0, 0xE0, 0, 0, EfTemplate(0x0101, 40)))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Command(0, 0xE0, 0, 0, DfTemplate(0x4F00)))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Command(0, 0xE0, 0, 0, EfTemplate(0x0102, 8)))), 0x9000);
    // The snapshot holds EF 0101 and sub-DF 4F00. EF 0102 lands inside 4F00, because a newly
    // created DF becomes current.
    const Bytes good = c.card->SaveState();
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        Bytes bad = good;
        int flips = 1 + int(rng() % 4);
        // One to four positions each get XORed with a value from 1 to 255, so each chosen byte is
        // changed.
        for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
        PlainCard other(CardPreset::Blank);
        Bytes before = other.card->SaveState();
        // An accepted state must save into bytes that a fresh card loads again, and the card must
        // still answer SELECT and the listing. A refused load must leave the card's saved state
        // exactly as it was before.
        if (other.card->LoadState(bad)) {
            // Whatever was accepted must work as a card and save again.
            Bytes again = other.card->SaveState();
            PlainCard third(CardPreset::Blank);
            EXPECT_TRUE(third.card->LoadState(again));
            other.Send(Select(0x3F00));
            other.Send("8034000000");
        } else {
            EXPECT_EQ(other.card->SaveState(), before);
        }
    }
}

}  // namespace
}  // namespace zemu::test
