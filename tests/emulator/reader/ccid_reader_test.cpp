// The virtual reader's CCID replies (golden bytes of the bring-up), padding,
// extended-APDU chaining, reader states, fault knobs and the USB descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "emulator/reader/ccid_reader.h"
#include "tests/emulator/reader/test_card.h"

namespace zemu {
namespace {

// Parses blank-separated hex tokens into bytes, so "6F 04" gives {0x6F, 0x04}; each token goes
// through stoul in base 16 and is cut to its low 8 bits.
Bytes H(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    for (std::string tok; in >> tok;) out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
    return out;
}

// Two uppercase hex digits and a blank per byte, so a failed EXPECT_EQ on two Hex strings shows
// exactly which bytes differ; the 4-byte buffer holds the two digits, the blank and the
// terminator.
std::string Hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// A host message: header written field by field, data, zero padding to a
// multiple of 64 as the host pads (10 + data >= 64).
Bytes Msg(uint8_t type, uint8_t seq, uint8_t b7, uint8_t b8, uint8_t b9, const Bytes& data, bool pad = true)
{
    // Byte 0 is the message type, byte 6 the sequence number and bytes 7 to 9 the type-specific
    // fields; bytes 1 to 5 stay zero until the length is written below.
    Bytes m(10 + data.size(), 0);
    m[0] = type;
    m[6] = seq;
    m[7] = b7;
    m[8] = b8;
    m[9] = b9;
    std::copy(data.begin(), data.end(), m.begin() + 10);
    // Pads only a message that is already at least 64 bytes and not a multiple of 64: 10 + 60 = 70
    // becomes 128, 10 + 54 = 64 stays as is, and 10 + 40 = 50 is left unpadded.
    if (pad && m.size() >= 64 && m.size() % 64) m.resize((m.size() + 63) / 64 * 64, 0);
    // The announced length counts the padding, so a 70-byte message padded to 128 announces 118;
    // only bytes 1 and 2 are set, bytes 3 and 4 stay zero.
    uint32_t len = uint32_t(m.size() - 10);
    m[1] = uint8_t(len);
    m[2] = uint8_t(len >> 8);
    return m;
}

class ReaderTest : public ::testing::Test {
protected:
    // Takes the default ReaderShape unless a derived fixture such as ExtendedReaderTest passes its
    // own.
    explicit ReaderTest(ReaderShape shape = {}) : reader(shape, card) {}

    // Expects the reader to take every byte written and to give exactly one reply; returns the
    // last reply, or an empty buffer when none came.
    Bytes One(const Bytes& message)
    {
        WriteOutcome out = reader.OnWrite(message, "pid=1 h=1");
        EXPECT_EQ(out.result, int(message.size()));
        EXPECT_EQ(out.replies.size(), 1u);
        return out.replies.empty() ? Bytes{} : out.replies.back().message;
    }

    // Slot status, power off and power on with sequence numbers 0, 1 and 2, leaving the card
    // powered; the replies are checked by the golden test, not here.
    void BringUp()
    {
        One(Msg(0x65, 0, 0, 0, 0, {}));
        One(Msg(0x63, 1, 0, 0, 0, {}));
        One(Msg(0x62, 2, 1, 0, 0, {}));
    }

    // Declared before reader because members are built in declaration order and the reader's
    // constructor is handed this card.
    test::TestCard card;
    CcidReader reader;
};

TEST_F(ReaderTest, BringUpRepliesGolden)
{
    // Slot status before power: present, inactive; bSeq echoed.
    EXPECT_EQ(Hex(One(H("65 00 00 00 00 00 07 00 00 00"))), Hex(H("81 00 00 00 00 00 07 01 00 00")));
    // Powering off a card that was never powered still answers present and inactive.
    EXPECT_EQ(Hex(One(H("63 00 00 00 00 00 08 00 00 00"))), Hex(H("81 00 00 00 00 00 08 01 00 00")));
    Bytes atr = test::TestCard::Atr();
    // The ATR is 12 bytes plus its TCK, 13 in all, hence length 0D in the power-on reply.
    Bytes expected = H("80 0D 00 00 00 00 09 00 00 00");
    expected.insert(expected.end(), atr.begin(), atr.end());
    EXPECT_EQ(Hex(One(H("62 00 00 00 00 00 09 01 00 00"))), Hex(expected));
    EXPECT_EQ(Hex(One(H("6F 04 00 00 00 00 0A 00 00 00 FF 11 95 7B"))),
              Hex(H("80 04 00 00 00 00 0A 00 00 00 FF 11 95 7B")));
    // The parameters reply has type 82 and echoes the data, with the 01 from byte 7 of the request
    // now in byte 9.
    EXPECT_EQ(Hex(One(H("61 07 00 00 00 00 0B 01 00 00 95 10 00 9F 00 FE 00"))),
              Hex(H("82 07 00 00 00 00 0B 00 00 01 95 10 00 9F 00 FE 00")));
    // The reader answers the IFS request block itself; the PCB goes from C1 to E1 and the LRC from
    // 3E to 1E accordingly.
    EXPECT_EQ(Hex(One(H("6F 05 00 00 00 00 0C 00 00 00 00 C1 01 FE 3E"))),
              Hex(H("80 05 00 00 00 00 0C 00 00 00 00 E1 01 FE 1E")));
    // After power on the same query reports 00 in byte 7, the active state.
    EXPECT_EQ(Hex(One(H("65 00 00 00 00 00 0D 00 00 00"))), Hex(H("81 00 00 00 00 00 0D 00 00 00")));
    EXPECT_EQ(card.powerOns, 1);
    EXPECT_TRUE(card.commands.empty());  // PPS and IFS never reach the card
}

TEST_F(ReaderTest, PaddedBlockIsCutAtItsLengthAndApduReachesCard)
{
    BringUp();
    // 10 + 60 bytes: padded to 128 by the host; the T=1 LEN says 56 bytes of INF.
    Bytes apdu{0x00, 0xD6, 0x00, 0x00, 51};
    for (int i = 0; i < 51; ++i) apdu.push_back(uint8_t(i));
    Bytes block{0x00, 0x00, uint8_t(apdu.size())};
    block.insert(block.end(), apdu.begin(), apdu.end());
    // The LRC is the XOR of NAD, PCB, LEN and every INF byte; the APDU is 56 bytes, the block 60
    // and the message 70, padded to 128.
    uint8_t lrc = 0;
    for (uint8_t b : block) lrc ^= b;
    block.push_back(lrc);
    Bytes m = Msg(0x6F, 3, 0, 0, 0, block);
    ASSERT_EQ(m.size(), 128u);
    // The card answers only 90 00, so the reply block is 00 00 02 90 00 with LRC 00^00^02^90^00 =
    // 92; the host's padding after the block's LRC must not reach the card.
    EXPECT_EQ(Hex(One(m)), Hex(H("80 06 00 00 00 00 03 00 00 00 00 00 02 90 00 92")));
    ASSERT_EQ(card.commands.size(), 1u);
    EXPECT_EQ(Hex(card.commands[0]), Hex(apdu));
    // The client string given to OnWrite reaches the card unchanged.
    EXPECT_EQ(card.clients[0], "pid=1 h=1");
}

TEST_F(ReaderTest, StatesAndFaults)
{
    struct Case {
        const char* knob;
        const char* value;
        const char* slotStatus;  // reply to GetSlotStatus seq 5 after the knob
    };
    // With mute the slot stays present but reports byte 7 41 and byte 8 FE; with card 0 byte 7 is
    // 02.
    const Case cases[] = {
        {"mute", "1", "81 00 00 00 00 00 05 41 FE 00"},
        {"card", "0", "81 00 00 00 00 00 05 02 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        // Each case starts with its own bring-up, so sequence numbers start again at 0 and the
        // card is powered before the knob is set.
        BringUp();
        ASSERT_EQ(reader.SetKnob(c.knob, c.value), "");
        EXPECT_EQ(Hex(One(H("65 00 00 00 00 00 05 00 00 00"))), Hex(H(c.slotStatus)));
        // No exchange works and nothing is left unanswered.
        Bytes r = One(Msg(0x6F, 6, 0, 0, 0, H("00 00 05 00 B0 00 00 01 B4")));
        // Bit 0x40 of byte 7 marks the exchange as failed and byte 8 holds the error, FE for both
        // knobs.
        EXPECT_EQ(r[0], 0x80);
        EXPECT_EQ(r[7] & 0x40, 0x40);
        EXPECT_EQ(r[8], 0xFE);
        // Restores the default, card back to 1 and mute back to 0, so the next case can power the
        // card up.
        ASSERT_EQ(reader.SetKnob(c.knob, c.knob == std::string("card") ? "1" : "0"), "");
    }
    // Power off leaves the card present and inactive.
    BringUp();
    EXPECT_EQ(Hex(One(H("63 00 00 00 00 00 07 00 00 00"))), Hex(H("81 00 00 00 00 00 07 01 00 00")));
    EXPECT_FALSE(card.powered);
}

TEST_F(ReaderTest, TransportFaultKnobsCountExchanges)
{
    BringUp();
    // An I-block with N(S) 0 and LRC B4, sent again later whenever N(S) 0 is due.
    Bytes x = Msg(0x6F, 1, 0, 0, 0, H("00 00 05 00 B0 00 00 01 B4"));
    // Exchanges are counted from here: busy-write 2 refuses the second, drop-reply 3 swallows the
    // reply to the third.
    ASSERT_EQ(reader.SetKnob("busy-write", "2"), "");
    ASSERT_EQ(reader.SetKnob("drop-reply", "3"), "");
    EXPECT_EQ(reader.OnWrite(x, "c").replies.size(), 1u);  // exchange 1
    WriteOutcome busy = reader.OnWrite(x, "c");            // exchange 2: busy, not taken
    EXPECT_EQ(busy.result, -EBUSY);
    EXPECT_TRUE(busy.replies.empty());
    EXPECT_EQ(card.commands.size(), 1u);
    // N(S) 1, PCB 40 and LRC 00^40^05^00^B0^00^00^01 = F4, because exchange 1 used N(S) 0 and the
    // refused write did not reach the card.
    Bytes y = Msg(0x6F, 2, 0, 0, 0, H("00 40 05 00 B0 00 00 01 F4"));
    EXPECT_EQ(reader.OnWrite(y, "c").replies.size(), 1u);  // the retry is exchange 2 again
    // N(S) alternates back to 0, so x fits again; the card still executes it, hence three
    // commands.
    WriteOutcome dropped = reader.OnWrite(x, "c");         // exchange 3: executed, no reply
    EXPECT_TRUE(dropped.replies.empty());
    EXPECT_EQ(card.commands.size(), 3u);

    ASSERT_EQ(reader.SetKnob("delay-ms", "250"), "");
    ASSERT_EQ(reader.SetKnob("time-ext", "2"), "");
    // An empty R-block; with time-ext 2 three replies come back, the first a data-free reply with
    // byte 7 80 and byte 8 01, the last carrying the 250 ms delay.
    WriteOutcome slow = reader.OnWrite(Msg(0x6F, 4, 0, 0, 0, H("00 80 00 80")), "c");
    ASSERT_EQ(slow.replies.size(), 3u);
    EXPECT_EQ(Hex(slow.replies[0].message), Hex(H("80 00 00 00 00 00 04 80 01 00")));
    EXPECT_EQ(slow.replies[2].delayMs, 250u);

    ASSERT_EQ(reader.SetKnob("unplug-on-write", "1"), "");
    EXPECT_TRUE(reader.OnWrite(x, "c").unplug);
    EXPECT_NE(reader.SetKnob("no-such-knob", "1"), "");
}

TEST_F(ReaderTest, LengthMismatchIsAnsweredAndFlagged)
{
    BringUp();
    // Nine data bytes, matching the 09 in byte 1 before it is overwritten.
    Bytes m = H("6F 09 00 00 00 00 04 00 00 00 00 00 05 00 B0 00 00 01 B4");
    // 0x20 = 32 announced against 9 bytes actually written.
    m[1] = 0x20;  // dwLength says more than was written
    Bytes r = One(m);
    // Answered with an empty failed reply, byte 7 40 and byte 8 01, and the block is not passed
    // on, so card.commands stays empty.
    EXPECT_EQ(Hex(r), Hex(H("80 00 00 00 00 00 04 40 01 00")));
    bool flagged = false;
    for (const auto& line : reader.transcript()) flagged |= line.find("length-mismatch") != std::string::npos;
    EXPECT_TRUE(flagged);
    EXPECT_TRUE(card.commands.empty());
}

class ExtendedReaderTest : public ReaderTest {
protected:
    // A 128-byte limit less the 10-byte header leaves 118 bytes of data per part.
    static ReaderShape Shape()
    {
        ReaderShape s;
        s.level = kLevelExtendedApdu;
        s.maxMessage = 128;  // parts of 118 bytes
        return s;
    }
    ExtendedReaderTest() : ReaderTest(Shape()) {}
};

TEST_F(ExtendedReaderTest, ChainedCommandAndResponse)
{
    BringUp();
    // Bring-up PPS reaches the card as a command here and is answered.
    EXPECT_EQ(One(Msg(0x6F, 3, 0, 0, 0, H("FF 11 95 7B")))[0], 0x80);

    // A 300-byte read command sent in three parts: 118 + 118 + 64 (last one padded).
    Bytes apdu{0x00, 0xB0, 0x01, 0x2C, 0x00};  // P3 00: P1P2 = 300 bytes wanted
    // Filler 0xEE follows the 5 header bytes; TestCard reads P3 00 as asking for P1P2 = 0x012C =
    // 300 bytes.
    apdu.resize(250, 0xEE);
    Bytes p1(apdu.begin(), apdu.begin() + 118), p2(apdu.begin() + 118, apdu.begin() + 236),
        p3(apdu.begin() + 236, apdu.end());
    // Byte 8 marks the part: 01 begins, 03 continues, 02 ends the command; each part before the
    // last is answered empty with byte 9 10, asking for more.
    EXPECT_EQ(Hex(One(Msg(0x6F, 4, 0, 0x01, 0x00, p1))), Hex(H("80 00 00 00 00 00 04 00 00 10")));
    EXPECT_EQ(Hex(One(Msg(0x6F, 5, 0, 0x03, 0x00, p2))), Hex(H("80 00 00 00 00 00 05 00 00 10")));
    Bytes first = One(Msg(0x6F, 6, 0, 0x02, 0x00, p3));
    // The PPS and the reassembled 250-byte APDU; the parts are not passed on one by one.
    ASSERT_EQ(card.commands.size(), 2u);
    EXPECT_EQ(card.commands[1].size(), 250u);
    // 302 response bytes: 118 (chain 01), 118 (03), 66 (02), each after an empty 0x0010 request.
    ASSERT_EQ(first.size(), 128u);
    EXPECT_EQ(first[9], 0x01);
    // An empty message with 10 in byte 8 fetches the next response part.
    Bytes second = One(Msg(0x6F, 7, 0, 0x10, 0x00, {}));
    EXPECT_EQ(second[9], 0x03);
    Bytes third = One(Msg(0x6F, 8, 0, 0x10, 0x00, {}));
    EXPECT_EQ(third[9], 0x02);
    Bytes response(first.begin() + 10, first.end());
    response.insert(response.end(), second.begin() + 10, second.end());
    response.insert(response.end(), third.begin() + 10, third.end());
    ASSERT_EQ(response.size(), 302u);
    // 300 counting bytes from TestCard, followed by 90 00.
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(response[i], uint8_t(i)) << i;
    EXPECT_EQ(response[300], 0x90);
    // Nothing left: a further continue request fails but is answered.
    EXPECT_EQ(One(Msg(0x6F, 9, 0, 0x10, 0x00, {}))[7] & 0x40, 0x40);
}

TEST(UsbDescriptors, ClassDescriptorLayoutGolden)
{
    ReaderShape s;
    // With the default shape the whole 54-byte class descriptor must match byte for byte.
    Bytes d = CcidClassDescriptor(s);
    Bytes golden =
        H("36 21 10 01 00 01 02 00 00 00 A0 0F 00 00 A0 0F 00 00 00 00 2A 00 00 00 2A 00 00 00 "
          "FE 00 00 00 00 00 00 00 00 00 00 00 30 00 01 00 0F 01 00 00 FF FF 00 00 00 01");
    EXPECT_EQ(Hex(d), Hex(golden));
    s.level = kLevelExtendedApdu;
    s.maxMessage = 1024;
    d = CcidClassDescriptor(s);
    // Only bytes 40 to 47 are checked; bytes 44 to 47 hold 1024 little-endian as 00 04 00 00, the
    // offsets raw_client reads as features and maxmsg.
    EXPECT_EQ(Hex(Bytes(d.begin() + 40, d.begin() + 48)), Hex(H("30 00 04 00 00 04 00 00")));
}

TEST(UsbDescriptors, ConfigurationShapes)
{
    struct Case {
        const char* settings[2][2];
        size_t totalLength;
        uint8_t interfaces;
    };
    // Each total is 9 for the configuration, 9 per interface, the class descriptor (54 full, 40
    // short, none when missing) and 21 for three 7-byte endpoints; other-first adds an interface
    // with one endpoint ahead of the reader's.
    const Case cases[] = {
        {{{"level", "tpdu"}, {"classdesc", "full"}}, 9 + 9 + 54 + 21, 1},
        {{{"classdesc", "missing"}, {"iface", "ccid"}}, 9 + 9 + 21, 1},
        {{{"classdesc", "short"}, {"iface", "ccid"}}, 9 + 9 + 40 + 21, 1},
        {{{"iface", "other-first"}, {"level", "extended"}}, 9 + 9 + 7 + 9 + 54 + 21, 2},
        {{{"iface", "none"}, {"level", "tpdu"}}, 9 + 9 + 21, 1},
    };
    for (const Case& c : cases) {
        ReaderShape s;
        for (auto& kv : c.settings) ASSERT_EQ(s.Set(kv[0], kv[1]), "");
        Bytes config = ConfigurationDescriptor(s);
        SCOPED_TRACE(s.Describe());
        EXPECT_EQ(config.size(), c.totalLength);
        // Bytes 2 and 3 give the total length little-endian and must agree with the real size;
        // byte 4 is the interface count.
        EXPECT_EQ(size_t(config[2] | config[3] << 8), c.totalLength);
        EXPECT_EQ(config[4], c.interfaces);
    }
    Bytes device = DeviceDescriptor(ReaderShape{});
    // Bytes 8 to 11 hold vendor and product IDs little-endian; the vendor 0x3A7D is the one
    // raw_client's stress command counts.
    EXPECT_EQ(Hex(Bytes(device.begin() + 8, device.begin() + 12)), Hex(H("7D 3A 01 51")));
    EXPECT_EQ(device[17], 1);  // one configuration
    ReaderShape bad;
    // Refused values give a non-empty message, as for every setter here.
    EXPECT_NE(bad.Set("level", "fast"), "");
    EXPECT_NE(bad.Set("maxmsg", "12"), "");
}

}  // namespace
}  // namespace zemu
