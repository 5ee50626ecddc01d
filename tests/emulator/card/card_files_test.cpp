// File commands of the emulated card: a behaviour table run in order on one
// card, the current-directory rules, erasure and personalisation, access
// conditions under strict enforcement, and the GET DATA records.
#include <gtest/gtest.h>

#include "tests/emulator/card/card_test_util.h"

namespace zemu::test {
namespace {

// One scripted command, with the status word it must get and, if wanted, the reply data it must
// get.
struct Step {
    const char* what;
    Bytes apdu;
    uint16_t sw;
    const char* data;  // expected reply data in hex; nullptr: not checked
};

// CREATE FILE (INS E0) with P1 P2 zero; the template goes in as the command data.
Bytes Create(const Bytes& tmpl) { return Command(0x00, 0xE0, 0x00, 0x00, tmpl); }
// SELECT (INS A4) by the two-byte file identifier given as data.
Bytes Select(uint16_t fid)
{
    Bytes d;
    PutU16(d, fid);
    return Command(0x00, 0xA4, 0x00, 0x00, d);
}
// DELETE FILE (INS E4), built the same way as Select.
Bytes Delete(uint16_t fid)
{
    Bytes d;
    PutU16(d, fid);
    return Command(0x00, 0xE4, 0x00, 0x00, d);
}

// All steps run in order on one card, so each step sees the state the earlier steps left. EXPECT
// does not stop the run, so later steps still run after a failure and are reported under their own
// labels.
void RunSteps(PlainCard& c, const std::vector<Step>& steps)
{
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Bytes r = c.Send(s.apdu);
        // On a wrong status word the whole reply is printed in hex.
        EXPECT_EQ(SwOf(r), s.sw) << ToHex(r);
        // An empty string requires a reply with no data; nullptr skips the data check.
        if (s.data) {
            EXPECT_EQ(ToHex(DataOf(r)), std::string(s.data));
        }
    }
}

TEST(CardFiles, BehaviourTable)
{
    PlainCard c;
    // Writes five bytes at offset 0 of whichever EF is current.
    Bytes upd5 = Command(0x00, 0xD6, 0x00, 0x00, H("0102030405"));
    Bytes keyFile = H("6215 82021000 83023F02 850160 8608FF90FFFF90FFFFFF");
    Bytes pubKeyFile = H("621A 82021200 83024101 85020800 860890B6B696FFFFFFFF 87020066");
    Bytes priKeyFile = H("6216 82021100 83024102 85020800 8608FFB6B696FFFFFFFF");
    // The steps depend on their order. EF 0101 holds 0x20 = 32 bytes, so a read at 0x1E for 4
    // bytes ends at 34 (6B00) and a read at 0x21 = 33 starts past the end. An update of 4 bytes at
    // 0x1E answers 6700. After 0101 is deleted, the listing shows 0102 alone. The three key files
    // are then listed after 0102 in creation order, and once the public key file is selected no
    // transparent EF is current, so READ BINARY answers 6986.
    std::vector<Step> steps = {
        {"select the application", Select(0x5D17), 0x9000,
         "62288002007F8202380083025D1784105641524E53544F4E452D5158504B0000"
         "86089096FF96FFFFFFFF"},
        {"create an EF", Create(EfTemplate(0x0101, 0x20)), 0x9000, ""},
        {"create it again: exists", Create(EfTemplate(0x0101, 0x20)), 0x6985, ""},
        {"select it: size at bytes 4..5", Select(0x0101), 0x9000,
         "6216800200208202010083020101"
         "86089090FF90FFFFFFFF"},
        {"update 5 bytes", upd5, 0x9000, ""},
        {"read them back", H("00B0000005"), 0x9000, "0102030405"},
        {"new EF content is zero", H("00B0000503"), 0x9000, "000000"},
        {"read past the end", H("00B0001E04"), 0x6B00, ""},
        {"read from beyond the end", H("00B0002101"), 0x6B00, ""},
        {"update past the end", Command(0x00, 0xD6, 0x00, 0x1E, H("01020304")), 0x6700, ""},
        {"second EF", Create(EfTemplate(0x0102, 0x10)), 0x9000, ""},
        {"list in creation order", H("8034000000"), 0x9000, "01010102"},
        {"delete the first", Delete(0x0101), 0x9000, ""},
        {"delete it again", Delete(0x0101), 0x6A82, ""},
        {"list after delete", H("8034000000"), 0x9000, "0102"},
        {"select a missing file", Select(0x7777), 0x6A82, ""},
        {"template without 62", Create(H("8302AAAA82020100")), 0x6A80, ""},
        {"unknown file descriptor", Create(H("6208 82027700 8302AAAA")), 0x6A80, ""},
        {"secret key file", Create(keyFile), 0x9000, ""},
        {"public key file", Create(pubKeyFile), 0x9000, ""},
        {"private key file", Create(priKeyFile), 0x9000, ""},
        {"key file FCP keeps its elements", Select(0x4101), 0x9000,
         "621A800200008202120083024101"
         "850208008608"
         "90B6B696FFFFFFFF"},
        {"read with no transparent EF current", H("00B0000001"), 0x6986, ""},
        {"list shows all", H("8034000000"), 0x9000, "01023F0241014102"},
        {"card memory full", Create(EfTemplate(0x0103, 0xFFFF)), 0x6A84, ""},
    };
    // Listing (80 34) returns the FIDs of the current DF's children, two bytes each. The
    // memory-full step asks for 0xFFFF bytes.
    RunSteps(c, steps);
}

// P1 P2 = 80 04 must be read as offset 0x8004 = 32772, which lies inside the 0x8010 = 32784-byte
// file. It must not be read as a short file identifier carried in P1.
TEST(CardFiles, OffsetsAbove32KAreOffsetsNotShortIds)
{
    PlainCard c;
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Create(EfTemplate(0x0103, 0x8010)))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Select(0x0103))), 0x9000);
    EXPECT_EQ(SwOf(c.Send(Command(0x00, 0xD6, 0x80, 0x04, H("AABB")))), 0x9000);
    EXPECT_EQ(c.Send("00B0800402"), H("AABB9000"));
}

TEST(CardFiles, LostSelectionAnswers6985WhileTheApplicationExists)
{
    PlainCard c;
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Create(EfTemplate(0x0101, 4)))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Select(0x0101))), 0x9000);
    // PowerOn sends the selection back to the MF, so the EF that was selected before is no longer
    // current.
    c.card->PowerOn();  // another process's bring-up
    // The file and application commands answer 6985, not 6A82, because the application and its
    // file still exist; GET DATA does not depend on what is selected. Going through MF,
    // application and file in turn restores access, and the file still reads as four zero bytes.
    std::vector<Step> steps = {
        {"read after reset", H("00B0000004"), 0x6985, ""},
        {"update after reset", Command(0x00, 0xD6, 0, 0, H("01")), 0x6985, ""},
        {"file of the application from the MF", Select(0x0101), 0x6985, ""},
        {"create in the MF", Create(EfTemplate(0x0102, 4)), 0x6985, ""},
        {"delete from the MF", Delete(0x0101), 0x6985, ""},
        {"list in the MF", H("8034000000"), 0x6985, ""},
        {"GET DATA still works", H("00CA018400"), 0x9000, "01"},
        {"select the MF", Select(0x3F00), 0x9000, nullptr},
        {"select the application", Select(0x5D17), 0x9000, nullptr},
        {"then the file", Select(0x0101), 0x9000, nullptr},
        {"and read it", H("00B0000004"), 0x9000, "00000000"},
    };
    RunSteps(c, steps);
}

// Deleting the MF wipes the card, and after that only an MF may be created: an EF answers 6A82.
// Each DF that is created becomes current, which places the file table in the application and
// leaves the new sub-DF empty. Selecting 5D17 from inside 4F00 reaches the parent by its FID, and
// a second MF answers 6985.
TEST(CardFiles, EraseAndPersonalise)
{
    PlainCard c(CardPreset::Application);
    std::vector<Step> steps = {
        {"select MF", Select(0x3F00), 0x9000, nullptr},
        {"erase the card", Delete(0x3F00), 0x9000, ""},
        {"no MF any more", Select(0x3F00), 0x6A82, ""},
        {"only an MF can be created", Create(EfTemplate(0x2F01, 15)), 0x6A82, ""},
        {"new MF", Create(DfTemplate(0x3F00)), 0x9000, ""},
        {"EF in the MF", Create(EfTemplate(0x2F01, 15)), 0x9000, ""},
        {"select it", Select(0x2F01), 0x9000, nullptr},
        {"write it", Command(0x00, 0xD6, 0, 0, H("0102")), 0x9000, ""},
        {"application DF becomes current", Create(DfTemplate(0x5D17, 0x90, 0x96, 0x96)), 0x9000, ""},
        {"file table in the application", Create(EfTemplate(0x6F01, 1500, 0x90, 0x96, 0x96)), 0x9000, ""},
        {"application lists it", H("8034000000"), 0x9000, "6F01"},
        {"sub-DF becomes current", Create(DfTemplate(0x4F00)), 0x9000, ""},
        {"empty sub-DF", H("8034000000"), 0x9000, ""},
        {"parent by FID", Select(0x5D17), 0x9000, nullptr},
        {"delete the sub-DF", Delete(0x4F00), 0x9000, ""},
        {"MF again", Select(0x3F00), 0x9000, nullptr},
        {"MF's EF", Select(0x2F01), 0x9000, nullptr},
        {"second MF refused", Create(DfTemplate(0x3F00)), 0x6985, ""},
    };
    RunSteps(c, steps);
}

TEST(CardFiles, StrictAccessConditionsAfterPersonalisation)
{
    CardProfile p = PlainCard::NoSm();
    p.enforcement = Enforcement::Strict;
    PlainCard c(CardPreset::Blank, p);
    // Blank card: personalisation is not held back by conditions nobody can meet yet.
    ASSERT_EQ(SwOf(c.Send(Create(DfTemplate(0x5D17, 0x90, 0x96, 0x96)))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Create(EfTemplate(0x0101, 4, 0x90, 0x96, 0x96)))), 0x9000);
    // The arguments after size give the conditions checked in these steps: the first for READ
    // BINARY and the second for UPDATE. For 0101 they are 90 and 96; for 0102 they are 9F and B8.
    ASSERT_EQ(SwOf(c.Send(Create(EfTemplate(0x0102, 4, 0x9F, 0xB8, 0x90)))), 0x9000);
    // The power cycle clears the selection and the security state, so the checks below start with
    // nobody logged in.
    c.card->PowerOn();
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Select(0x0101))), 0x9000);
    EXPECT_EQ(SwOf(c.Send("00B0000004")), 0x9000);                     // 90: always
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xD6, 0, 0, H("01")))), 0x6982);  // 96: nobody logged in
    c.card->Session().security = 0x06;                                 // user
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xD6, 0, 0, H("01")))), 0x9000);
    ASSERT_EQ(SwOf(c.Send(Select(0x0102))), 0x9000);
    EXPECT_EQ(SwOf(c.Send("00B0000004")), 0x6982);                     // 9F: never
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xD6, 0, 0, H("01")))), 0x6982);  // B8: SO only
    c.card->Session().security = 0x08;                                 // SO
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xD6, 0, 0, H("01")))), 0x9000);
    // With SO security the application's create condition is met. After the next power cycle the
    // same kind of create fails with 6982.
    EXPECT_EQ(SwOf(c.Send(Create(EfTemplate(0x0103, 4)))), 0x9000);  // ADF create 96
    c.card->PowerOn();
    ASSERT_EQ(SwOf(c.Send(Select(0x5D17))), 0x9000);
    EXPECT_EQ(SwOf(c.Send(Create(EfTemplate(0x0104, 4)))), 0x6982);
}

TEST(CardData, GetDataRecords)
{
    PlainCard c;
    // Record 81 is 32 bytes: the twelve given bytes followed by twenty zero bytes.
    EXPECT_EQ(ToHex(DataOf(c.Send("00CA018100"))), "51585A015A51000000000001" + std::string(40, '0'));
    // Record 84 is one byte. With bufferKb 4 it reads 04 instead.
    EXPECT_EQ(c.Send("00CA018400"), H("019000"));
    Bytes d83 = DataOf(c.Send("00CA018300"));
    ASSERT_GE(d83.size(), 22u);
    EXPECT_EQ(d83[12], 0x01);
    EXPECT_EQ(d83[13], 0x00);
    Bytes d82 = DataOf(c.Send("00CA018200"));
    ASSERT_GE(d82.size(), 5u);
    EXPECT_EQ(d82[3], 64);
    EXPECT_EQ(d82[4], 63);
    // P2 88 names no record, so the card answers 6A88.
    EXPECT_EQ(SwOf(c.Send("00CA018800")), 0x6A88);

    CardProfile p = PlainCard::NoSm();
    p.fingerprintSensor = true;
    PlainCard sensor(CardPreset::Application, p);
    Bytes d86 = DataOf(sensor.Send("00CA018600"));
    ASSERT_GE(d86.size(), 35u);
    // Only positions 29 to 31 of record 86 are checked, for a card whose profile has
    // fingerprintSensor set.
    EXPECT_EQ(ToHex(Bytes(d86.begin() + 29, d86.begin() + 32)), "860101");
}

TEST(CardData, MechanismListProfiles)
{
    PlainCard heavy;
    Bytes d = DataOf(heavy.Send("00CA018500"));
    // The list is a two-byte count followed by 12-byte records; the default profile gives 19 of
    // them.
    ASSERT_EQ(d.size(), 2u + 19 * 12);
    EXPECT_EQ(GetU16(d.data()), 19);
    EXPECT_EQ(ToHex(Bytes(d.begin() + 2, d.begin() + 14)),
              "00000000"
              "0000"
              "000C"
              "00010001");

    struct {
        const char* value;
        size_t records;
        uint16_t count;
    } rows[] = {{"empty", 0, 0}, {"host-heavy", 4, 4}, {"card-heavy", 19, 19}};
    for (const auto& r : rows) {
        CardProfile p = PlainCard::NoSm();
        ASSERT_TRUE(SetProfileField(p, "mechanisms", r.value, nullptr));
        PlainCard c(CardPreset::Application, p);
        Bytes m = DataOf(c.Send("00CA018500"));
        EXPECT_EQ(m.size(), 2 + r.records * 12) << r.value;
        EXPECT_EQ(GetU16(m.data()), r.count) << r.value;
    }
    CardProfile p = PlainCard::NoSm();
    ASSERT_TRUE(SetProfileField(p, "mech-count", "200", nullptr));
    PlainCard bad(CardPreset::Application, p);
    Bytes m = DataOf(bad.Send("00CA018500"));
    // mech-count sets only the count field. It reads 200 while the body still holds the 19 default
    // records.
    EXPECT_EQ(GetU16(m.data()), 200);
    EXPECT_EQ(m.size(), 2u + 19 * 12);
}

TEST(CardData, PutDataObjects)
{
    PlainCard c;
    Bytes obj81 = H("0A0B0C0D1112131415161718");
    // PUT DATA 01 81 takes exactly the 32-byte size of record 81; the 2-byte write below answers
    // 6700.
    obj81.resize(32, 0);
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xDA, 0x01, 0x81, obj81))), 0x9000);
    EXPECT_EQ(DataOf(c.Send("00CA018100")), obj81);
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xDA, 0x01, 0x81, H("0102")))), 0x6700);
    // Object 7F68 reads as 6A88 until PUT DATA stores it, and after that GET DATA returns it byte
    // for byte.
    EXPECT_EQ(SwOf(c.Send("00CA7F6800")), 0x6A88);
    Bytes cardId = H("302F020100160453484F57302404100102030405060708090A0B0C0D0E0F10");
    EXPECT_EQ(SwOf(c.Send(Command(0, 0xDA, 0x7F, 0x68, cardId))), 0x9000);
    EXPECT_EQ(DataOf(c.Send("00CA7F6800")), cardId);
}

// A refused value leaves the field as it was: the 3-byte oem attempt keeps the earlier 4-byte
// value. Unknown names and bad hex are refused, and sm none also clears smRequired.
TEST(CardData, ProfileTextFields)
{
    CardProfile p;
    std::string err;
    EXPECT_TRUE(SetProfileField(p, "sm", "3des", &err));
    EXPECT_EQ(p.sm, SmKind::Des3);
    EXPECT_TRUE(SetProfileField(p, "oem", "01020304", &err));
    EXPECT_EQ(p.oemId, H("01020304"));
    EXPECT_FALSE(SetProfileField(p, "oem", "010203", &err));
    EXPECT_FALSE(SetProfileField(p, "enc-key", "zz", &err));
    EXPECT_FALSE(SetProfileField(p, "colour", "blue", &err));
    EXPECT_EQ(p.oemId, H("01020304"));
    EXPECT_TRUE(SetProfileField(p, "sm", "none", &err));
    EXPECT_FALSE(p.smRequired);
}

}  // namespace
}  // namespace zemu::test
