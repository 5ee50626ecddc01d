// The reader device over a scripted USB stack: bring-up transcript, slot
// status table, CCID framing and chaining, APDU status handling, handle
// hygiene, and the T=1 state shared by several device objects of one reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/monitor/libusb_dev.h"
#include "common/monitor/t1_shared.h"
#include "platform/share_mem.h"
#include "tests/common/monitor/fake_usb.h"

using namespace qxtest;

namespace {

// The status word 90 00 that every default card handler answers with; tests append it to bodies
// with Cat to build full replies.
const Bytes kOk = {0x90, 0x00};
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

Bytes Msg(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Reads a little-endian 32-bit value starting at byte `at`; the tests call it at offset 1, where a
// CCID message keeps its dwLength.
uint32_t Le32(const Bytes& m, size_t at)
{
    return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 | uint32_t(m[at + 3]) << 24;
}

// Strips the 10-byte CCID header, leaving the payload; e.g. a 15-byte message yields its last 5
// bytes.
Bytes Data(const Bytes& msg) { return Bytes(msg.begin() + 10, msg.end()); }

// Bytes counting up from `from` and wrapping at 256, so a misplaced or duplicated slice shows up
// as a wrong value; Filled(3, 0xFE) gives FE FF 00.
Bytes Filled(size_t n, uint8_t from = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One reader and one device object on it.
class Device : public ::testing::Test {
protected:
    // Each call adds a fresh fake reader on `bus` and replaces `dev`; the responder routes
    // exchanges through `exchange` and power-ons to `card.PowerUp`, and reports `slotStatus` on
    // status queries.
    void Make(uint32_t features = kFeaturesTpdu, uint32_t maxMessage = 271, const std::string& bus = "001")
    {
        reader = &usb.AddReader(bus, "002", features, maxMessage);
        // The lambdas capture this, so changing `exchange` or `slotStatus` later in a test affects
        // the running responder.
        reader->responder = BringUpResponder([this](FakeReader& r, const Bytes& msg) { exchange(r, msg); },
                                             [this] { card.PowerUp(); }, &slotStatus);
        card.apdu = [this](const Bytes& apdu) { return apduHandler(apdu); };
        dev.reset(new qx::libusb_dev_t(reader->Name(), reader->devRec, &usb));
    }
    // A TPDU reader passes blocks to the T=1 card; other levels to `exchange`.
    void UseT1Card()
    {
        // The block is decoded and answered by T1Card, which keeps its own sequence numbers, so a
        // host-side T=1 mismatch surfaces as a failed exchange.
        exchange = [this](FakeReader& r, const Bytes& msg) {
            Bytes block = Data(msg);
            // A T=1 block is a 3-byte prologue whose third byte is the information length, then
            // that many bytes, then one check byte.
            block.resize(3 + block[2] + 1);  // drop the padding
            r.Reply(DataBlock(msg, card.OnBlock(block)));
        };
    }
    // Brings the reader up and then forgets that traffic, so a test's `written` and `Calls()` show
    // only what follows.
    void BringUp()
    {
        ASSERT_EQ(dev->getReaderCardStatus(), 0u);
        reader->written.clear();
        usb.ClearCalls();
    }
    // `resp` starts at `cap` bytes and is cut to the returned length on success, or emptied on any
    // failure, so tests compare it directly.
    uint32_t Send(const Bytes& cmd, Bytes* resp, uint8_t* sw1, uint8_t* sw2, uint32_t cap = 4096)
    {
        resp->assign(cap, 0);
        uint32_t len = cap;
        uint32_t r = dev->Transmit(cmd.data(), uint32_t(cmd.size()), resp->data(), &len, sw1, sw2);
        resp->resize(r == 0 ? len : 0);
        return r;
    }

    FakeUsb usb;
    FakeReader* reader = nullptr;
    uint8_t slotStatus = 0;
    T1Card card;
    // Defaults to answering every APDU with 90 00; tests that count executions swap in their own
    // handler.
    std::function<Bytes(const Bytes&)> apduHandler = [](const Bytes&) { return kOk; };
    std::function<void(FakeReader&, const Bytes&)> exchange;
    std::unique_ptr<qx::libusb_dev_t> dev;
};

TEST_F(Device, BringUpTranscriptIsExact)
{
    Make();
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    // Bring-up opens, resets, detaches the kernel driver and claims interface 0, in that order and
    // nothing more.
    EXPECT_EQ(usb.Calls(), (std::vector<std::string>{"open 002:001", "reset", "detach 0", "claim 0"}));
    // Golden CCID messages: type, dwLength LE, slot, bSeq, three bytes, data.
    std::vector<Bytes> expected = {
        Msg({0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        Msg({0x63, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
        Msg({0x62, 0, 0, 0, 0, 0, 2, 1, 0, 0}),
        Msg({0x6F, 4, 0, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0x11, 0x95, 0x7B}),
        Msg({0x61, 7, 0, 0, 0, 0, 4, 1, 0, 0, 0x95, 0x10, 0x00, 0x9F, 0x00, 0xFE, 0x00}),
        Msg({0x6F, 5, 0, 0, 0, 0, 5, 0, 0, 0, 0x00, 0xC1, 0x01, 0xFE, 0x3E}),
    };
    EXPECT_EQ(reader->written, expected);
    EXPECT_EQ(dev->Reader().ifc_num, 0);
    EXPECT_EQ(dev->Reader().bulk_out, 0x01);
    EXPECT_EQ(dev->Reader().bulk_in, 0x82);
    EXPECT_EQ(dev->Reader().intr_ep, 0x83);
    // The parsed class-descriptor fields must reflect what the fake reader advertises: endpoints,
    // features and message limit.
    EXPECT_EQ(dev->Reader().features, int(kFeaturesTpdu));
    EXPECT_EQ(dev->Reader().max_msg_len, 271);
    EXPECT_STREQ(dev->Reader().identity, "001:002");

    // A later status query is one slot-status message.
    reader->written.clear();
    // Once up, a status query must not repeat bring-up: only one message is written and its type
    // is 0x65.
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    ASSERT_EQ(reader->written.size(), 1u);
    EXPECT_EQ(reader->written[0][0], 0x65);
}

TEST_F(Device, InactiveCardIsPoweredAgainWithoutReopening)
{
    Make();
    BringUp();
    // A nonzero slot status makes the device power-cycle the card over the already open handle, so
    // the calls list stays empty.
    slotStatus = 1;
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    std::vector<uint8_t> types;
    for (auto& m : reader->written) types.push_back(m[0]);
    // The repeated 0x65 entries are status queries issued before and around the power cycle; the
    // tail matches the bring-up transcript after its first message.
    EXPECT_EQ(types, (std::vector<uint8_t>{0x65, 0x65, 0x65, 0x65, 0x63, 0x62, 0x6F, 0x61, 0x6F}));
    EXPECT_TRUE(usb.Calls().empty());
}

struct StatusCase {
    uint8_t status;
    uint8_t error;
    uint32_t result;
};

class SlotStatusTable : public Device, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SlotStatusTable, StatusQueryOfBroughtUpReader)
{
    Make();
    BringUp();
    const StatusCase c = GetParam();
    // Only status queries are answered, with the case's bStatus and bError; 0 means usable, 5
    // means not.
    reader->responder = [c](FakeReader& r, const Bytes& msg) {
        if (msg[0] == 0x65) r.Reply(SlotStatus(msg, c.status, c.error));
    };
    EXPECT_EQ(dev->getReaderCardStatus(), c.result);
}

// bStatus is compared whole: 0x41 and 0x42 read as ready; bError FE is a mute card.
INSTANTIATE_TEST_SUITE_P(Table, SlotStatusTable,
                         ::testing::Values(StatusCase{0x00, 0x00, 0}, StatusCase{0x41, 0x00, 0},
                                           StatusCase{0x42, 0x00, 0}, StatusCase{0x02, 0x00, 5},
                                           StatusCase{0x00, 0xFE, 5}, StatusCase{0x41, 0xFE, 5}));

TEST_F(Device, ExchangeStartsWithOneSlotStatus)
{
    Make();
    UseT1Card();
    BringUp();
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    // Even with the reader already up, each exchange costs one status query before the data block.
    ASSERT_EQ(reader->written.size(), 2u);
    EXPECT_EQ(reader->written[0][0], 0x65);
    EXPECT_EQ(Data(reader->written[1]), T1Block(0x00, kChallenge));
    EXPECT_EQ(sw1, 0x90);
    EXPECT_EQ(sw2, 0x00);
}

struct PadCase {
    size_t dataLen;
    size_t messageLen;
    uint32_t dwLength;
};

class Padding : public Device, public ::testing::WithParamInterface<PadCase> {};

TEST_P(Padding, ExchangeBlockIsPaddedToMultipleOf64)
{
    // An extended-level reader with a large message limit, so these lengths go in one unchained
    // block.
    Make(kFeaturesExtended, 2122);
    exchange = [](FakeReader& r, const Bytes& msg) { r.Reply(DataBlock(msg, kOk)); };
    BringUp();
    const PadCase c = GetParam();
    Bytes cmd = Filled(c.dataLen, 1);
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(cmd, &resp, &sw1, &sw2), 0u);
    const Bytes& m = reader->written.back();
    EXPECT_EQ(m.size(), c.messageLen);
    EXPECT_EQ(Le32(m, 1), c.dwLength);
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 10 + c.dataLen), cmd);
    // Every byte after the command's own data must be zero, whatever the message length.
    EXPECT_TRUE(std::all_of(m.begin() + 10 + c.dataLen, m.end(), [](uint8_t b) { return b == 0; }));
}

// Worked cases: 5 data bytes give a 15-byte message with no padding and 54 give exactly 64; 55
// would give 65, so the message grows to 128 and dwLength to 118, counting the zero fill; 119
// would give 129 and grows to 192.
INSTANTIATE_TEST_SUITE_P(Table, Padding,
                         ::testing::Values(PadCase{5, 15, 5}, PadCase{53, 63, 53}, PadCase{54, 64, 54},
                                           PadCase{55, 128, 118}, PadCase{118, 128, 118}, PadCase{119, 192, 182}));

// Extended-APDU reader with dwMaxCCIDMessageLength 320: parts of 310 bytes.
class Chaining : public Device {
protected:
    void SetUp() override
    {
        // With dwMaxCCIDMessageLength 320 and a 10-byte header, each chained part carries at most
        // 310 data bytes.
        Make(kFeaturesExtended, 320);
        exchange = [this](FakeReader& r, const Bytes& msg) {
            // The level parameter is read little-endian from the two last header bytes, and every
            // block's level is recorded in order for the assertions.
            uint16_t level = uint16_t(msg[8] | msg[9] << 8);
            levels.push_back(level);
            // Non-final command parts are answered with an empty block whose chain value is 0x10.
            if (level == 0x0001 || level == 0x0003) {
                r.Reply(DataBlock(msg, {}, 0, 0x10));
                return;
            }
            // A 0x10 block from the host asks for the next response part; the last one goes out
            // with chain value 0x02, any other with 0x03.
            if (level == 0x0010) {
                Bytes part = responseParts.front();
                responseParts.erase(responseParts.begin());
                r.Reply(DataBlock(msg, part, 0, responseParts.empty() ? 0x02 : 0x03));
                return;
            }
            // A final or unchained command gets the whole reply at once when there is at most one
            // queued part, else the first part with chain value 0x01.
            if (responseParts.size() <= 1) {
                r.Reply(DataBlock(msg, responseParts.empty() ? kOk : responseParts[0]));
                responseParts.clear();
                return;
            }
            Bytes part = responseParts.front();
            responseParts.erase(responseParts.begin());
            r.Reply(DataBlock(msg, part, 0, 0x01));
        };
        BringUp();
    }
    std::vector<uint16_t> levels;
    std::vector<Bytes> responseParts;
};

TEST_F(Chaining, CommandOfPartSizeGoesInOneBlock)
{
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(Filled(310), &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x0000}));
    // 310 data bytes plus the header fill exactly 320, the limit, so no chaining is used.
    EXPECT_EQ(reader->written.back().size(), 320u);
}

TEST_F(Chaining, OneByteMoreGoesInTwoBlocks)
{
    Bytes resp;
    uint8_t sw1, sw2;
    Bytes cmd = Filled(311);
    ASSERT_EQ(Send(cmd, &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x0001, 0x0002}));
    ASSERT_EQ(reader->written.size(), 3u);
    EXPECT_EQ(Data(reader->written[1]), Bytes(cmd.begin(), cmd.begin() + 310));
    EXPECT_EQ(Data(reader->written[2]), Bytes(cmd.begin() + 310, cmd.end()));
}

TEST_F(Chaining, LongCommandHasMiddleParts)
{
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(Filled(700), &resp, &sw1, &sw2), 0u);
    // 700 bytes split as 310, 310 and 80: a first, a middle and a last part.
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x0001, 0x0003, 0x0002}));
}

TEST_F(Chaining, ChainedResponseIsReassembledThroughContinuation)
{
    Bytes body = Filled(600, 7);
    Bytes full = Cat(body, kOk);
    // 602 bytes (600 body plus 90 00) split into 310 and 292, so the device must ask once for the
    // continuation with an empty block.
    responseParts = {Bytes(full.begin(), full.begin() + 310), Bytes(full.begin() + 310, full.end())};
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x0000, 0x0010}));
    EXPECT_EQ(Data(reader->written.back()), Bytes{});
    // The reassembled 602 bytes are split into the 600-byte body and the status word.
    EXPECT_EQ(resp, body);
    EXPECT_EQ(sw1, 0x90);
}

TEST_F(Chaining, DataAfterNonLastPartFailsTheExchange)
{
    exchange = [](FakeReader& r, const Bytes& msg) { r.Reply(DataBlock(msg, {0x01}, 0, 0x10)); };
    Bytes resp;
    uint8_t sw1, sw2;
    // The fake answers the first part of a 400-byte command with data despite chain value 0x10;
    // the exchange must fail with 0x30.
    EXPECT_EQ(Send(Filled(400), &resp, &sw1, &sw2), 0x30u);
}

// Replies handed back as they are, for the status-word rules.
class Replies : public Device {
protected:
    void SetUp() override
    {
        Make(kFeaturesExtended, 2122);
        // Each command's payload is recorded and answered with the next queued reply, in order;
        // the queue must hold enough replies for the test.
        exchange = [this](FakeReader& r, const Bytes& msg) {
            sent.push_back(Data(msg));
            Bytes reply = replies.front();
            replies.erase(replies.begin());
            r.Reply(DataBlock(msg, reply));
        };
        BringUp();
    }
    std::vector<Bytes> replies;
    std::vector<Bytes> sent;
};

TEST_F(Replies, LongReplyDropsTrailing61xx)
{
    Bytes body = Filled(296, 3);
    // A 300-byte reply: 296-byte body, 90 00, then a trailing 61 00, which is dropped and does not
    // trigger GET RESPONSE.
    replies = {Cat(body, {0x90, 0x00, 0x61, 0x00})};
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(resp, body);
    EXPECT_EQ(sw1, 0x90);
    EXPECT_EQ(sw2, 0x00);
}

TEST_F(Replies, ShortReplyWith61xxAsksGetResponseWhoseReplyReplaces)
{
    // Here the reply is 200 bytes ending in 61 00; the device sends GET RESPONSE with Le 00 and
    // returns only that second reply's body and status.
    replies = {Cat(Filled(196), {0x90, 0x00, 0x61, 0x00}), Cat(Filled(10, 0x40), kOk)};
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 5), Bytes({0x00, 0xC0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(resp, Filled(10, 0x40));
    EXPECT_EQ(sw1, 0x90);
}

TEST_F(Replies, ResponseBeyondCapacityFailsAndLeaves9000)
{
    replies = {Cat(Filled(40), kOk)};
    Bytes resp;
    uint8_t sw1 = 0, sw2 = 0;
    // 40 body bytes do not fit a 39-byte buffer: the call fails with 0x30, yet sw1 and sw2 still
    // carry 90 00.
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2, 39), 0x30u);
    EXPECT_EQ(sw1, 0x90);
    EXPECT_EQ(sw2, 0x00);
}

TEST_F(Replies, ReplyShorterThanStatusWordFails)
{
    // A one-byte reply has no room for two status bytes.
    replies = {{0x90}};
    Bytes resp;
    uint8_t sw1, sw2;
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);
}

TEST_F(Replies, NullResponseBufferGivesStatusOnly)
{
    replies = {kOk};
    uint8_t sw1 = 0, sw2 = 0;
    // Both the response buffer and its length may be null when only the status word is wanted.
    EXPECT_EQ(dev->Transmit(kChallenge.data(), 5, nullptr, nullptr, &sw1, &sw2), 0u);
    EXPECT_EQ(sw1, 0x90);
}

// Raw reader replies for the read-loop rules.
class ReadLoop : public Device {
protected:
    void SetUp() override
    {
        Make(kFeaturesExtended, 2122);
        // Every scripted reply is queued at once in response to one command, so the tests control
        // what the device finds waiting to be read.
        exchange = [this](FakeReader& r, const Bytes& msg) {
            for (auto& make : script) r.Reply(make(msg));
        };
        BringUp();
    }
    std::vector<std::function<Bytes(const Bytes&)>> script;
};

TEST_F(ReadLoop, StaleReplyIsDiscarded)
{
    script = {[](const Bytes& msg) {
                  Bytes stale = msg;
                  // A reply whose sequence byte (offset 6) is one behind the command's is treated
                  // as left over and skipped; the next matching reply is used.
                  stale[6] = uint8_t(msg[6] - 1);
                  return DataBlock(stale, {0x6A, 0x82});
              },
              [](const Bytes& msg) { return DataBlock(msg, kOk); }};
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(sw1, 0x90);
}

TEST_F(ReadLoop, TimeExtensionsAreWaitedThroughUpToTheirBound)
{
    // A reader that never stops asking for more time ends the exchange with
    // a device error rather than holding the caller for ever.
    const struct {
        int extensions;
        uint32_t result;
    } cases[] = {{1, 0}, {qx::CCID_MAX_TIME_EXTENSIONS, 0}, {qx::CCID_MAX_TIME_EXTENSIONS + 1, 0x30}};
    for (const auto& c : cases) {
        // Status 0x80 is the third argument of DataBlock; each such reply carries no data.
        script.assign(size_t(c.extensions), [](const Bytes& msg) { return DataBlock(msg, {}, 0x80); });
        script.push_back([](const Bytes& msg) { return DataBlock(msg, kOk); });
        Bytes resp;
        uint8_t sw1, sw2;
        EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), c.result) << c.extensions << " extensions";
        // A failed case stops reading early, so replies it left queued are dropped before the next
        // case.
        reader->replies.clear();
    }
}

TEST_F(ReadLoop, FailedCommandStatusEndsTheRead)
{
    // A good reply queued behind the failure must not be taken.
    script = {[](const Bytes& msg) { return DataBlock(msg, {}, 0x40); },
              [](const Bytes& msg) { return DataBlock(msg, kOk); }};
    Bytes resp;
    uint8_t sw1, sw2;
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);
    // The good reply behind the failure is still queued, proving the read stopped at the failed
    // status.
    EXPECT_EQ(reader->replies.size(), 1u);
}

TEST_F(ReadLoop, ReplyLengthMismatchFails)
{
    script = {[](const Bytes& msg) {
        Bytes r = DataBlock(msg, kOk);
        // The header's low length byte says 4 while only 2 data bytes follow.
        r[1] = 4;  // dwLength says more than was sent
        return r;
    }};
    Bytes resp;
    uint8_t sw1, sw2;
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);
}

TEST_F(Device, BusyWriteIsRetriedOnceAfterReclaiming)
{
    Make(kFeaturesExtended, 2122);
    exchange = [](FakeReader& r, const Bytes& msg) { r.Reply(DataBlock(msg, kOk)); };
    BringUp();
    Bytes resp;
    uint8_t sw1, sw2;
    reader->writeErrors = {0, -16};  // slot status passes, the exchange block is refused once
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    // Recovery after the refused write is one detach and claim, then a single retry, which
    // succeeds.
    EXPECT_EQ(usb.Calls(), (std::vector<std::string>{"detach 0", "claim 0"}));

    reader->writeErrors = {0, -16, -16};
    // A second refusal right after the retry ends the exchange with 0x30.
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);
}

TEST_F(Device, ShortApduAndCharacterReadersFailEveryExchange)
{
    for (uint32_t features : {kFeaturesShortApdu, kFeaturesCharacter}) {
        // Distinct device addresses keep these readers apart from each other and from the
        // fixture's reader.
        FakeReader& r = usb.AddReader("002", features == kFeaturesShortApdu ? "003" : "004", features);
        r.responder = BringUpResponder(nullptr);
        qx::libusb_dev_t d(r.Name(), r.devRec, &usb);
        ASSERT_EQ(d.getReaderCardStatus(), 0u);
        r.written.clear();
        uint8_t sw1 = 0, sw2 = 0;
        // These reader levels are refused before any data block is written, though sw1 still reads
        // 0x90.
        EXPECT_EQ(d.Transmit(kChallenge.data(), 5, nullptr, nullptr, &sw1, &sw2), 0x30u);
        EXPECT_EQ(sw1, 0x90);
        ASSERT_EQ(r.written.size(), 1u);  // the slot status only
    }
}

TEST_F(Device, ClassDescriptorShorterThan48IsRefused)
{
    Make();
    // One byte short of 48 is enough to refuse bring-up before any USB call.
    reader->SetClassDescriptorLength(47);
    EXPECT_EQ(dev->getReaderCardStatus(), 5u);
    EXPECT_TRUE(usb.Calls().empty());
}

TEST_F(Device, NoSmartCardInterfaceIsNeverBroughtUp)
{
    Make();
    reader->RemoveSmartCardInterface();
    EXPECT_EQ(dev->getReaderCardStatus(), 5u);
    // The failure repeats on every poll, still without opening the device.
    EXPECT_EQ(dev->getReaderCardStatus(), 5u);
    EXPECT_TRUE(usb.Calls().empty());
}

TEST_F(Device, SmartCardInterfaceIsFoundAfterAnother)
{
    Make();
    reader->AddOtherInterfaceFirst();
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    // Index 3 is the claim in the open, reset, detach, claim sequence; the smart-card interface
    // here is number 1.
    EXPECT_EQ(usb.Calls()[3], "claim 1");
}

TEST_F(Device, DestructionReleasesAndClosesTheHandle)
{
    Make();
    BringUp();
    EXPECT_EQ(usb.OpenHandles(), 1);
    dev.reset();
    // Destroying a brought-up device releases the claimed interface and then closes the handle.
    EXPECT_EQ(usb.Calls(), (std::vector<std::string>{"release 0", "close"}));
    EXPECT_EQ(usb.OpenHandles(), 0);
}

TEST_F(Device, FailedBringUpClosesTheHandle)
{
    Make();
    // A mute card: power-on is never answered.
    reader->responder = [](FakeReader& r, const Bytes& msg) {
        // Status and power-off queries get a status of 1, but power-on gets no reply, so bring-up
        // cannot finish.
        if (msg[0] == 0x65 || msg[0] == 0x63) r.Reply(SlotStatus(msg, 1));
    };
    // Repeated polls with fresh objects must each leave no handle open, so leaks would accumulate
    // here.
    for (int poll = 0; poll < 3; ++poll) {
        qx::libusb_dev_t d(reader->Name(), reader->devRec, &usb);
        EXPECT_EQ(d.getReaderCardStatus(), 5u);
        EXPECT_EQ(usb.OpenHandles(), 0);
    }
    // A failing claim is a second bring-up failure path that must also close the handle.
    usb.failClaim = true;
    qx::libusb_dev_t d(reader->Name(), reader->devRec, &usb);
    EXPECT_EQ(d.getReaderCardStatus(), 5u);
    EXPECT_EQ(usb.OpenHandles(), 0);
}

TEST_F(Device, DeadT1LinkIsBroughtUpAtNextStatusPoll)
{
    Make();
    UseT1Card();
    BringUp();
    // The card answers garbage until the link dies.
    auto good = exchange;
    // Answering every block with this fixed reply makes the device give up on the link.
    exchange = [](FakeReader& r, const Bytes& msg) { r.Reply(DataBlock(msg, {0x00, 0x00, 0x00, 0x55})); };
    Bytes resp;
    uint8_t sw1, sw2;
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);
    EXPECT_EQ(dev->Reader().t1.state, qx::T1_DEAD);
    exchange = good;
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0x30u);  // dead until powered up

    reader->written.clear();
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    std::vector<uint8_t> types;
    for (auto& m : reader->written) types.push_back(m[0]);
    // The status poll sees the dead link and power-cycles the card; the list matches the earlier
    // inactive-card case but with a single status query first.
    EXPECT_EQ(types, (std::vector<uint8_t>{0x65, 0x65, 0x63, 0x62, 0x6F, 0x61, 0x6F}));
    EXPECT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
}

TEST_F(Device, LockIsSharedByObjectsOfOneReader)
{
    Make();
    // A second object on the same reader, created without bringing it up.
    qx::libusb_dev_t other(reader->Name(), reader->devRec, &usb);
    ASSERT_EQ(dev->Lock(), 0u);
    std::atomic<bool> got{false};
    std::thread t([&] {
        other.Lock();
        got = true;
        other.Unlock();
    });
    // 100 ms gives the thread time to reach Lock; it must still be blocked while `dev` holds the
    // lock.
    usleep(100 * 1000);
    EXPECT_FALSE(got.load());
    dev->Unlock();
    t.join();
    EXPECT_TRUE(got.load());
}

TEST_F(Device, IdentityRules)
{
    Make();
    qx::libusb_dev_t same(reader->Name(), reader->devRec, &usb);
    FakeReader& r2 = usb.AddReader("001", "003");
    qx::libusb_dev_t other(r2.Name(), r2.devRec, &usb);
    EXPECT_TRUE(dev->IsSameAs(static_cast<qx::qx_dev_t*>(&same)));
    EXPECT_FALSE(dev->IsSameAs(static_cast<qx::qx_dev_t*>(&other)));
    EXPECT_FALSE(dev->IsSameAs(static_cast<qx::qx_dev_t*>(nullptr)));
    EXPECT_FALSE(dev->IsSameAs(static_cast<const qx::pcsc_dev_t*>(nullptr)));
    // The name puts the fixture's address "002" before its bus "001", whereas Reader().identity in
    // the transcript test reads "001:002".
    EXPECT_EQ(dev->GetName(), "002:001");
    std::string copy = dev->GetReaderName();
    // GetReaderName yields a separate string: changing it leaves GetName untouched.
    copy[0] = 'x';
    EXPECT_EQ(dev->GetName(), "002:001");
    EXPECT_EQ(dev->GetVID(), 0x3A7D);
    EXPECT_EQ(dev->GetPID(), 0x5101);

    struct Matcher : qx::IDevMatcher {
        const qx::libusb_dev_t* seen = nullptr;
        // Match hands the device itself to the matcher's Init and returns what Init returns.
        bool Init(const qx::libusb_dev_t* d) override
        {
            seen = d;
            return true;
        }
    } matcher;
    EXPECT_TRUE(dev->Match(&matcher));
    EXPECT_EQ(matcher.seen, dev.get());
}

// Two device objects of one reader stand for two processes: each brings the
// card up (resetting its T=1 state) and exchanges in turn. The card is strict
// about sequence numbers, so any disagreement shows as a failure or a command
// executed twice.
TEST_F(Device, T1StateIsSharedBetweenUsersOfOneReader)
{
    Make();
    UseT1Card();
    int counter = 0;
    // Each executed APDU answers with a running count, so out[0] shows how many commands the card
    // has run before it.
    apduHandler = [&counter](const Bytes&) { return Bytes{uint8_t(counter++), 0x90, 0x00}; };
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);

    qx::libusb_dev_t other(reader->Name(), reader->devRec, &usb);
    // Commands are counted in `commands`; after the first Send it holds one entry, matching the
    // counter value 1 expected next.
    ASSERT_EQ(other.getReaderCardStatus(), 0u);  // powers the card up: card T=1 back to 0/0
    // Short and chained (70-byte) commands in turn from both users.
    std::vector<Bytes> commands = {kChallenge};
    Bytes chained = Cat({0x80, 0xE2, 0x00, 0x00, 65}, Filled(65, 0x20));
    for (int i = 0; i < 6; ++i) {
        for (qx::libusb_dev_t* d : {dev.get(), &other}) {
            // The two users always send different kinds at the same i, and each alternates from
            // round to round.
            const Bytes& cmd = (i + (d == dev.get())) % 2 ? chained : kChallenge;
            uint8_t out[8];
            uint32_t len = sizeof(out);
            ASSERT_EQ(d->Transmit(cmd.data(), uint32_t(cmd.size()), out, &len, &sw1, &sw2), 0u) << i;
            ASSERT_EQ(len, 1u);
            // Any lost command makes the count lag and any doubled one makes it jump.
            EXPECT_EQ(out[0], uint8_t(commands.size()));
            commands.push_back(cmd);
        }
    }
    EXPECT_EQ(card.executed, commands);  // none lost, doubled or truncated
}

// Another user's power-up is reported by the outermost lock of this user from
// its next lock until its next exchange; never before its first exchange.
TEST_F(Device, LockReportsAPowerUpSinceThisUsersLastExchange)
{
    Make();
    UseT1Card();
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    qx::libusb_dev_t other(reader->Name(), reader->devRec, &usb);
    ASSERT_EQ(other.getReaderCardStatus(), 0u);  // powers the card up again
    // This user has exchanged nothing yet, so the power-up by `other` is not reported.
    ASSERT_EQ(dev->Lock(), qx::QX_DEV_OK);       // nothing exchanged yet: nothing to repair
    dev->Unlock();

    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    ASSERT_EQ(dev->Lock(), qx::QX_DEV_OK);
    dev->Unlock();

    // Forcing a nonzero slot status makes `other` power the card up again after this user's
    // exchange.
    slotStatus = 1;  // the card lost power; the other user brings it up
    ASSERT_EQ(other.getReaderCardStatus(), 0u);
    slotStatus = 0;
    for (int i = 0; i < 2; ++i) {
        // The report repeats on each outermost Lock, through two rounds, until this user
        // exchanges.
        ASSERT_EQ(dev->Lock(), qx::QX_DEV_CARD_RESET) << i;
        // Only the outermost Lock reports; the nested one returns QX_DEV_OK.
        EXPECT_EQ(dev->Lock(), qx::QX_DEV_OK) << i;  // nested: the repair's own commands
        dev->Unlock();
        dev->Unlock();
    }
    // The user's own exchange (its repair) settles it.
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    EXPECT_EQ(dev->Lock(), qx::QX_DEV_OK);
    dev->Unlock();
}

}  // namespace

namespace {

// A user that died between loading and storing the shared T=1 state leaves the
// card's state unknown: the next exchange powers the card up first.
TEST_F(Device, UnfinishedExchangeOfAnotherUserPowersTheCardUp)
{
    Make();
    UseT1Card();
    BringUp();
    // Loading the shared state under the reader's name without storing it marks an exchange as
    // started and never finished.
    qx::T1SharedState crashed(reader->Name());
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    ASSERT_TRUE(crashed.Load(&t1));  // and never stores
    Bytes resp;
    uint8_t sw1, sw2;
    ASSERT_EQ(Send(kChallenge, &resp, &sw1, &sw2), 0u);
    std::vector<uint8_t> types;
    for (auto& m : reader->written) types.push_back(m[0]);
    // The exchange begins with a power cycle matching the bring-up transcript after its status
    // query, then sends its own block; the card runs the command once.
    EXPECT_EQ(types, (std::vector<uint8_t>{0x65, 0x63, 0x62, 0x6F, 0x61, 0x6F, 0x6F}));
    EXPECT_EQ(card.executed.size(), 1u);
}

// Without the shared segment (here: a smaller segment of that name is in the
// way) each exchange starts with a resynchronisation, so users still agree.
TEST_F(Device, WithoutSharedStateEachExchangeResynchronises)
{
    qx::CShareMem blocker;
    // The segment name is the prefix plus the reader name "002:009"; an 8-byte segment already
    // holding that name keeps the reader from using the shared state.
    ASSERT_EQ(blocker.Create(std::string(qx::T1_SHARED_PREFIX) + "002:009", 8), 0u);
    // Bus "009" gives this reader the name the blocker occupies.
    Make(kFeaturesTpdu, 271, "009");
    UseT1Card();
    ASSERT_EQ(dev->getReaderCardStatus(), 0u);
    qx::libusb_dev_t other(reader->Name(), reader->devRec, &usb);
    ASSERT_EQ(other.getReaderCardStatus(), 0u);
    Bytes chained = Cat({0x80, 0xE2, 0x00, 0x00, 65}, Filled(65, 0x20));
    std::vector<Bytes> commands;
    for (int i = 0; i < 4; ++i) {
        for (qx::libusb_dev_t* d : {dev.get(), &other}) {
            reader->written.clear();
            uint8_t sw1, sw2;
            ASSERT_EQ(d->Transmit(chained.data(), uint32_t(chained.size()), nullptr, nullptr, &sw1, &sw2), 0u);
            // The first block after the status query is the T=1 block built from 0xC0, the
            // resynchronisation the comment above describes, for every exchange from either user.
            EXPECT_EQ(Data(reader->written[1]), T1Block(0xC0));
            commands.push_back(chained);
        }
    }
    EXPECT_EQ(card.executed, commands);
    // The blocker segment is removed so the name does not stay taken for other tests.
    blocker.Destroy();
}

}  // namespace
