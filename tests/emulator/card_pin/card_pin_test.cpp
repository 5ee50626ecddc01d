// The emulated card's PIN commands (VERIFY with cryptogram, empty VERIFY,
// PIN key update), access conditions with personalisation and the lenient
// switch, fingerprint commands with the simulated sensor, and the byte layout
// of the initialised card image.
#include <mbedtls/des.h>
#include <mbedtls/sha1.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "emulator/card/finger_sensor.h"
#include "emulator/card/personalised_card.h"
#include "emulator/card/zarq_card.h"

namespace {

using zemu::Bytes;

struct Reply {
    Bytes data;
    uint16_t sw = 0;
};

Bytes H(const std::string& hex) { return zemu::HexBytes(hex); }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SHA-1 of the PIN, then its length big-endian: computed here with another library.
Bytes PinHash(const std::string& pin)
{
    Bytes h(20);
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), h.data());
    for (int i = 3; i >= 0; --i) h.push_back(uint8_t(pin.size() >> (8 * i)));
    return h;
}

Bytes Cryptogram(const Bytes& key, const Bytes& challenge)
{
    mbedtls_des3_context c;
    mbedtls_des3_init(&c);
    if (key.size() == 24)
        mbedtls_des3_set3key_enc(&c, key.data());
    else
        mbedtls_des3_set2key_enc(&c, key.data());
    unsigned char iv[8] = {0};
    Bytes out(8);
    mbedtls_des3_crypt_cbc(&c, MBEDTLS_DES_ENCRYPT, 8, iv, challenge.data(), out.data());
    mbedtls_des3_free(&c);
    return out;
}

class CardPin : public ::testing::Test {
protected:
    void Start(bool strict = true, bool sensor = false, const zemu::PersonalisationSpec& spec = {})
    {
        zemu::CardProfile p;
        p.sm = zemu::SmKind::None;
        p.smRequired = false;
        p.fingerprintSensor = sensor;
        p.enforcement = strict ? zemu::Enforcement::Strict : zemu::Enforcement::Off;
        card = zemu::MakePersonalisedCard(p, spec);
        ASSERT_TRUE(card);
        card->PowerOn();
        ASSERT_EQ(Send("00A40000025D17").sw, 0x9000);
    }
    Reply Send(const std::string& hex) { return Send(H(hex)); }
    Reply Send(const Bytes& apdu)
    {
        Bytes out = card->ProcessApdu(apdu, "test");
        Reply r;
        r.sw = uint16_t(out[out.size() - 2] << 8 | out[out.size() - 1]);
        r.data.assign(out.begin(), out.end() - 2);
        return r;
    }
    // GET CHALLENGE then VERIFY with the cryptogram under `key`.
    uint16_t Verify(uint8_t id, const Bytes& key)
    {
        Reply c = Send("0084000008");
        EXPECT_EQ(c.sw, 0x9000);
        Bytes apdu = {0x00, 0x82, 0x01, uint8_t(0x80 | id), 0x08};
        Bytes crypt = Cryptogram(key, c.data);
        apdu.insert(apdu.end(), crypt.begin(), crypt.end());
        return Send(apdu).sw;
    }
    uint16_t EmptyVerify(uint8_t id) { return Send(Bytes{0x00, 0x82, 0x01, uint8_t(0x80 | id)}).sw; }
    uint16_t Update(uint16_t fid, const std::string& hexData)
    {
        Bytes sel = {0x00, 0xA4, 0x00, 0x00, 0x02, uint8_t(fid >> 8), uint8_t(fid)};
        EXPECT_EQ(Send(sel).sw, 0x9000);
        Bytes d = H(hexData);
        Bytes apdu = {0x00, 0xD6, 0x00, 0x00, uint8_t(d.size())};
        apdu.insert(apdu.end(), d.begin(), d.end());
        return Send(apdu).sw;
    }
    const zemu::FileNode* Find(uint16_t fid) const
    {
        const zemu::FileNode* app = zemu::FindChild(card->Persistent().mf.get(), zemu::kApplicationFid);
        return zemu::FindChild(app, fid);
    }

    std::unique_ptr<zemu::ZarqCard> card;
};

TEST_F(CardPin, VerifyCountsTriesDownBlocksAndRestoresOnSuccess)
{
    Start();
    const Bytes user = PinHash("12345678"), wrong = PinHash("00000000");
    EXPECT_EQ(EmptyVerify(1), 0x63C6);
    EXPECT_EQ(Verify(1, wrong), 0x63C5);
    EXPECT_EQ(card->Session().security, 0);
    EXPECT_EQ(Verify(1, user), 0x9000);
    EXPECT_EQ(card->Session().security, 0x06);
    // The empty form reports the tries also while verified: never 90 00.
    EXPECT_EQ(EmptyVerify(1), 0x63C6);
    for (int left = 5; left >= 1; --left) EXPECT_EQ(Verify(1, wrong), 0x63C0 | left);
    EXPECT_EQ(Verify(1, wrong), 0x6983);
    EXPECT_EQ(EmptyVerify(1), 0x6983);
    EXPECT_EQ(Verify(1, user), 0x6983);
    // The SO key is separate and gives the SO state.
    EXPECT_EQ(Verify(2, PinHash("87654321")), 0x9000);
    EXPECT_EQ(card->Session().security, 0x08);
}

TEST_F(CardPin, VerifyNeedsAFreshChallengeAndAKnownKey)
{
    Start();
    EXPECT_EQ(Send("0082018108 0000000000000000").sw, 0x6984);
    Reply c = Send("0084000008");
    const Bytes v = H("0082018108") + Cryptogram(PinHash("12345678"), c.data);
    EXPECT_EQ(Send(v).sw, 0x9000);
    // The challenge is consumed: the same cryptogram again has none.
    EXPECT_EQ(Send(v).sw, 0x6984);
    EXPECT_EQ(EmptyVerify(3), 0x6A88);
    EXPECT_EQ(Send("0082018008 0000000000000000").sw, 0x6A88);
    // A 16-byte value is a two-key triple-DES key (the user still holds his state).
    const Bytes two = H("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Send(H("80E5040111 66") + two).sw, 0x9000);
    EXPECT_EQ(Verify(1, two), 0x9000);
    EXPECT_EQ(Verify(1, PinHash("12345678")), 0x63C5);
}

TEST_F(CardPin, PinKeyUpdateFollowsItsAccessConditionAndUnblocks)
{
    Start();
    const Bytes fresh = PinHash("11112222");
    Bytes update = H("80E5040119 66") + fresh;
    EXPECT_EQ(Send(update).sw, 0x6982);
    // The user may change his own key (96) but not the SO's (B8).
    ASSERT_EQ(Verify(1, PinHash("12345678")), 0x9000);
    EXPECT_EQ(Send(H("80E5040219 66") + fresh).sw, 0x6982);
    EXPECT_EQ(Send(update).sw, 0x9000);
    // Block the user, then the SO writes the key with full tries.
    for (int i = 0; i < 6; ++i) Verify(1, PinHash("bad"));
    EXPECT_EQ(EmptyVerify(1), 0x6983);
    ASSERT_EQ(Verify(2, PinHash("87654321")), 0x9000);
    EXPECT_EQ(Send(H("80E5040119 66") + PinHash("33334444")).sw, 0x9000);
    EXPECT_EQ(EmptyVerify(1), 0x63C6);
    EXPECT_EQ(Verify(1, PinHash("33334444")), 0x9000);
}

TEST_F(CardPin, AccessConditionsPersonalisationAndLenientCard)
{
    Start();
    // 2400 is written under the user condition (96), the token information by anyone.
    EXPECT_EQ(Update(0x2400, "01020304"), 0x6982);
    EXPECT_EQ(Update(0x2460, "41"), 0x9000);
    ASSERT_EQ(Verify(1, PinHash("12345678")), 0x9000);
    EXPECT_EQ(Update(0x2400, "01020304"), 0x9000);
    // A power cycle drops the log-in.
    card->PowerOff();
    card->PowerOn();
    ASSERT_EQ(Send("00A40000025D17").sw, 0x9000);
    EXPECT_EQ(Update(0x2400, "01020304"), 0x6982);
    // Deleting the MF (SO-free: MF delete condition 90) starts personalisation:
    // nothing is enforced until the next reset.
    EXPECT_EQ(Send("00E40000023F00").sw, 0x9000);
    const std::string dfTail = " 8502 0010 8608 9096FF96FFFFFFFF";
    EXPECT_EQ(Send("00E000002A 6228 82023800 83023F00 8410 315041592E5359532E44444630310000" + dfTail).sw, 0x9000);
    EXPECT_EQ(Send("00E000002A 6228 82023800 83025D17 8410 5641524E53544F4E452D5158504B0000" + dfTail).sw, 0x9000);
    EXPECT_EQ(Send("00E0000018 6216 80020004 82020100 83027001 8608 90B8FFB8FFFFFFFF").sw, 0x9000);
    EXPECT_EQ(Update(0x7001, "01"), 0x9000);
    card->PowerOff();
    card->PowerOn();
    ASSERT_EQ(Send("00A40000025D17").sw, 0x9000);
    EXPECT_EQ(Update(0x7001, "01"), 0x6982);

    // The lenient card checks nothing.
    Start(false);
    EXPECT_EQ(Update(0x2400, "01020304"), 0x9000);
}

TEST_F(CardPin, InitialisedImageLayout)
{
    zemu::PersonalisationSpec spec;
    spec.label = "Label of more than thirty-two characters";
    spec.initRecordTail = H("0102030405060708");
    Start(true, false, spec);
    const zemu::PersistentState& s = card->Persistent();
    EXPECT_EQ(s.mf->name, H("315041592E5359532E4444463031 0000"));
    EXPECT_EQ(s.mf->acs, H("9090FF90FFFFFFFF"));
    const zemu::FileNode* oem = zemu::FindChild(s.mf.get(), 0x2F01);
    ASSERT_NE(oem, nullptr);
    EXPECT_EQ(oem->content.size(), 15u);
    EXPECT_EQ(Bytes(oem->content.end() - 4, oem->content.end()), s.profile.oemId);

    const zemu::FileNode* app = zemu::FindChild(s.mf.get(), zemu::kApplicationFid);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->name, H("5641524E53544F4E452D5158504B 0000"));
    EXPECT_EQ(app->acs, H("9096FF96FFFFFFFF"));
    std::vector<uint16_t> fids;
    for (const auto& c : app->children) fids.push_back(c->fid);
    EXPECT_EQ(fids, (std::vector<uint16_t>{0x6F01, 0x3F02, 0x9F00, 0xA000, 0x2400, 0x2420, 0x2440, 0x2460}));

    // File table: the eight records, written out by hand.
    const Bytes& table = Find(0x6F01)->content;
    ASSERT_EQ(table.size(), 1500u);
    const char* records[] = {
        "FFFF 6D736370000000000000 000000000000000000000000 0000 0000 0000",
        "FFFF 706B6373313100000000 000000000000000000000000 0000 0000 0000",
        "FFFF 696E7465726E616C0000 000000000000000000000000 0000 0000 0000",
        "0024 6D736370000000000000 636D617066696C6500000000 00D0 0000 000C",
        "2024 696E7465726E616C0000 636F6E7461696E65726D6170 00D0 0004 0004",
        "4024 00000000000000000000 636172646964000000000000 0093 1000 1000",
        "FFFF 746B696E666469720000 000000000000000000000000 0000 0000 0000",
        "6024 746B696E666469720000 746F6B656E696E666F000000 00DB 3000 3000",
    };
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(Bytes(table.begin() + long(30 * i), table.begin() + long(30 * i + 30)), H(records[i])) << i;
    EXPECT_EQ(Bytes(table.begin() + 240, table.end()), Bytes(1260, 0));

    EXPECT_EQ(Find(0x9F00)->content, H("0606"));
    EXPECT_EQ(Find(0x2460)->acs, H("9090FF96FFFFFFFF"));
    EXPECT_EQ(Find(0x2440)->acs, H("90B8FFB8FFFFFFFF"));
    EXPECT_EQ(Find(0x2440)->content, s.profile.serial + H("B5E207C4D9A86E31"));
    // Token information: label cut to 32 bytes, flags 0x0088040D and time-out 0
    // little-endian, then the record's eight bytes.
    EXPECT_EQ(Find(0x2460)->content,
              H("4C6162656C206F66206D6F7265207468616E207468697274792D74776F206368 0D048800 00000000 0102030405060708"));
    EXPECT_EQ(
        s.dataObjects.at(0x7F68),
        H("302F020100 16044D534654 3024 0410 E8C0712D3F6A194BB5E207C4D9A86E31 0410 173F8ED2C095E6B44A1DF83B265791CE"));
    EXPECT_EQ(Find(0xA000)->descriptor, zemu::kDescRsaPrivate);
    EXPECT_EQ(Find(0x2400)->content.size(), 0xC00u);
}

class Fingers : public CardPin {
protected:
    void Place(const std::string& name, bool once = false)
    {
        std::vector<std::string> args = {"place", name};
        if (once) args.push_back("once");
        ASSERT_EQ(zemu::FingerControl(*card, args, nullptr), "");
    }
    void Lift() { ASSERT_EQ(zemu::FingerControl(*card, {"lift"}, nullptr), ""); }
    uint16_t Step(uint16_t id, int step)
    {
        Bytes apdu = {0x80, 0xE6, 0x01, uint8_t(step), uint8_t(step == 5 ? 3 : 2), uint8_t(id >> 8), uint8_t(id)};
        if (step == 5) apdu.push_back(0x86);
        return Send(apdu).sw;
    }
    uint16_t Enrol(uint16_t id, const std::string& name)
    {
        Place(name);
        uint16_t sw = 0;
        for (int s = 1; s <= 5; ++s)
            if ((sw = Step(id, s)) != 0x9000) break;
        Lift();
        return sw;
    }
};

TEST_F(Fingers, CardWithoutSensorDoesNotKnowTheCommands)
{
    Start();
    EXPECT_EQ(Send("80E6040000").sw, 0x6D00);
    EXPECT_EQ(Send("80E6050005434C454152").sw, 0x6D00);
}

TEST_F(Fingers, EnrolVerifyDeleteClear)
{
    Start(true, true);
    EXPECT_EQ(Send("80E6040000").data, Bytes(32, 0));
    // Enrolment needs the user's state.
    Place("alice");
    EXPECT_EQ(Step(3, 1), 0x6982);
    ASSERT_EQ(Verify(1, PinHash("12345678")), 0x9000);
    Lift();
    EXPECT_EQ(Step(3, 1), 0x6A86);  // nothing on the sensor
    EXPECT_EQ(Enrol(3, "alice"), 0x9000);
    Bytes map(32, 0);
    map[0] = 0x08;
    EXPECT_EQ(Send("80E6040000").data, map);

    // Samples of two fingers commit nothing; steps out of order are refused.
    Place("bob");
    EXPECT_EQ(Step(9, 1), 0x9000);
    Place("carol");
    for (int s = 2; s <= 4; ++s) EXPECT_EQ(Step(9, s), 0x9000);
    EXPECT_EQ(Step(9, 5), 0x6985);
    EXPECT_EQ(Step(9, 3), 0x6985);
    EXPECT_EQ(Enrol(9, "bob"), 0x9000);
    map[1] = 0x02;
    EXPECT_EQ(Send("80E6040000").data, map);

    // Verification: the matching finger's number and the user state; others 6A86.
    card->Session().security = 0;
    Place("bob", true);
    Reply r = Send("80E6020200");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, H("0009"));
    EXPECT_EQ(card->Session().security, 0x06);
    EXPECT_EQ(Send("80E6020200").sw, 0x6A86);  // the one-shot finger is gone
    Place("mallory");
    EXPECT_EQ(Send("80E6020200").sw, 0x6A86);
    EXPECT_EQ(Send("80E6020200").sw, 0x6A86);  // a placed finger stays until lifted

    EXPECT_EQ(Send("80E60300020007").sw, 0x6A88);
    EXPECT_EQ(Send("80E60300020003").sw, 0x9000);
    EXPECT_EQ(Send("80E60300020009").sw, 0x6985);  // the last finger stays
    EXPECT_EQ(Send("80E6050005434C454141").sw, 0x6A80);
    card->Session().security = 0;
    EXPECT_EQ(Send("80E6050005434C454152").sw, 0x9000);  // no condition
    EXPECT_EQ(Send("80E6040000").data, Bytes(32, 0));
    std::string shown;
    EXPECT_EQ(zemu::FingerControl(*card, {"show"}, &shown), "");
    EXPECT_EQ(shown, "sensor=mallory\n");
    EXPECT_NE(zemu::FingerControl(*card, {"wave"}, nullptr), "");
}

TEST_F(Fingers, StoreFullAnswers6A80)
{
    Start(true, true);
    ASSERT_EQ(Verify(1, PinHash("12345678")), 0x9000);
    for (uint16_t id = 0; id < zemu::kMaxEnrolledFingers; ++id) ASSERT_EQ(Enrol(id, "f" + std::to_string(id)), 0x9000);
    EXPECT_EQ(Enrol(20, "one more"), 0x6A80);
    EXPECT_EQ(Enrol(2, "re-enrolled"), 0x9000);  // replacing a finger needs no room
}

}  // namespace
