// The T=1 block protocol against a scripted card: each step gives the block
// the host must send (written from ISO/IEC 7816-3) and the card's reply.
#include <gtest/gtest.h>

#include <cstring>

#include "common/monitor/t1.h"
#include "tests/common/monitor/fake_usb.h"

using qxtest::Bytes;
using qxtest::T1Block;

namespace {

struct Step {
    Bytes expect;  // block the host must send
    Bytes reply;   // card block; none: the transfer fails
    int bwi = 0;   // bBWI the host must use
};

// Plays the card side: each block the host sends is checked against the next step and answered
// with that step's reply, written over the host's buffer.
class ScriptPort : public qx::T1Port {
public:
    explicit ScriptPort(std::vector<Step> steps) : steps_(std::move(steps)) {}
    // Returns the reply length, or -1 for an unscripted block or a step with an empty reply, which
    // the script uses for a failed transfer.
    int XcvBlock(uint8_t* block, size_t len, size_t cap, uint8_t bwi) override
    {
        Bytes sent(block, block + len);
        if (at_ >= steps_.size()) {
            ADD_FAILURE() << "unexpected block " << ::testing::PrintToString(sent);
            return -1;
        }
        const Step& s = steps_[at_++];
        // at_ is already advanced, so step numbers in failure messages count from 1.
        EXPECT_EQ(sent, s.expect) << "step " << at_;
        EXPECT_EQ(bwi, s.bwi) << "step " << at_;
        // The host must offer a 259-byte buffer on every block, whatever its size.
        EXPECT_EQ(cap, 259u);
        if (s.reply.empty()) return -1;
        std::memcpy(block, s.reply.data(), s.reply.size());
        return int(s.reply.size());
    }
    size_t Used() const { return at_; }
    size_t Count() const { return steps_.size(); }

private:
    std::vector<Step> steps_;
    size_t at_ = 0;
};

// n bytes counting up from `from`, wrapping at 256; Seq(0x40, 100) runs from 0x40 to 0xA3.
Bytes Seq(size_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Flips bits in the last byte, the LRC, so the length stays right but the check fails.
Bytes WithBadLrc(Bytes b)
{
    b.back() ^= 0x55;
    return b;
}

const Bytes kOk = {0x90, 0x00};

// One table row: the command APDU, the scripted exchange, and the expected length, response and
// state after t1_transceive.
struct T1Case {
    const char* name;
    Bytes command;
    std::vector<Step> steps;
    int result;  // expected response length, or -1
    Bytes response;
    int finalState;
};

class T1Table : public ::testing::TestWithParam<T1Case> {};

// Every scripted step must be used, so sending fewer blocks than scripted fails just as sending
// more does.
TEST_P(T1Table, HostSendsExactlyTheBlocksOfTheProtocol)
{
    const T1Case& c = GetParam();
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    ScriptPort port(c.steps);
    uint8_t reply[512];
    int n = qx::t1_transceive(&t1, 0, c.command.data(), c.command.size(), reply, sizeof(reply), &port);
    EXPECT_EQ(n, c.result);
    if (n >= 0) {
        EXPECT_EQ(Bytes(reply, reply + n), c.response);
    }
    EXPECT_EQ(port.Used(), port.Count());
    EXPECT_EQ(t1.state, c.finalState);
}

// 70 bytes, which at the block size the first case expects go as 32, 32 and 6.
const Bytes k70 = Seq(0, 70);
// 100 bytes; after the first 32, an IFS request of 0x80 lets the other 68 go in one block.
const Bytes k100 = Seq(0x40, 100);
const Bytes kApdu = {0x00, 0x84, 0x00, 0x00, 0x08};

// Reading the PCBs: host I-blocks alternate N(S) 0x00 and 0x40, with 0x20 added while more follow.
// R-blocks 0x80 and 0x90 acknowledge, while 0x81 and 0x82 report errors. Blocks starting with C
// are S-requests and those with E their responses. In the WTX case the card asks for 3: the host's
// response block goes out with bwi 3, and the following R-block is back at 0. In
// FourthResyncKillsTheLink, three failed resynchronisation requests end in -1 and T1_DEAD.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, T1Table,
    ::testing::Values(T1Case{"ChainedCommand32_32_6",
                             k70,
                             {{T1Block(0x20, Seq(0, 32)), T1Block(0x90)},
                              {T1Block(0x60, Seq(32, 32)), T1Block(0x80)},
                              {T1Block(0x00, Seq(64, 6)), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"ReplyOverTwoBlocksIsAcknowledged",
                             kApdu,
                             {{T1Block(0x00, kApdu), T1Block(0x20, Seq(0xA0, 8))}, {T1Block(0x90), T1Block(0x40, kOk)}},
                             10,
                             Cat(Seq(0xA0, 8), kOk),
                             qx::T1_RECEIVING},
                      T1Case{"IfsRequestRaisesBlockSize",
                             k100,
                             {{T1Block(0x20, Seq(0x40, 32)), T1Block(0xC1, {0x80})},
                              {T1Block(0xE1, {0x80}), T1Block(0x90)},
                              {T1Block(0x40, Seq(0x60, 68)), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"IfsZeroResynchronises",
                             kApdu,
                             {{T1Block(0x00, kApdu), T1Block(0xC1, {0x00})},
                              {T1Block(0xC0), T1Block(0xE0)},
                              {T1Block(0x00, kApdu), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"WtxGoesOutInNextBlockOnly",
                             kApdu,
                             {{T1Block(0x00, kApdu), T1Block(0xC3, {0x03})},
                              {T1Block(0xE3, {0x03}), T1Block(0x20, {0x11}), 3},
                              {T1Block(0x90), T1Block(0x40, kOk), 0}},
                             3,
                             Cat({0x11}, kOk),
                             qx::T1_RECEIVING},
                      T1Case{"BadLrcTwiceThenResync",
                             kApdu,
                             {{T1Block(0x00, kApdu), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0x81), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0x81), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0xC0), T1Block(0xE0)},
                              {T1Block(0x00, kApdu), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"FourthResyncKillsTheLink",
                             kApdu,
                             {{T1Block(0x00, kApdu), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0x81), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0x81), WithBadLrc(T1Block(0x00, kOk))},
                              {T1Block(0xC0), WithBadLrc(T1Block(0xE0))},
                              {T1Block(0xC0), WithBadLrc(T1Block(0xE0))},
                              {T1Block(0xC0), WithBadLrc(T1Block(0xE0))}},
                             -1,
                             {},
                             qx::T1_DEAD},
                      T1Case{"ResyncResumesFromFirstUnacknowledgedByte",
                             k70,
                             {{T1Block(0x20, Seq(0, 32)), T1Block(0x90)},
                              {T1Block(0x60, Seq(32, 32)), T1Block(0xC0)},
                              {T1Block(0xC0), T1Block(0xE0)},
                              {T1Block(0x20, Seq(32, 32)), T1Block(0x90)},
                              {T1Block(0x40, Seq(64, 6)), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"BadNadAnsweredWithOtherError",
                             kApdu,
                             {{T1Block(0x00, kApdu), Bytes{0x21, 0x00, 0x02, 0x90, 0x00, 0x21 ^ 0x02 ^ 0x90}},
                              {T1Block(0x82), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"WrongCardSequenceAskedAgain",
                             kApdu,
                             {{T1Block(0x00, kApdu), T1Block(0x40, kOk)}, {T1Block(0x82), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"CardAbortIsAnswered",
                             kApdu,
                             {{T1Block(0x00, kApdu), T1Block(0xC2)}, {T1Block(0xE2), T1Block(0x00, kOk)}},
                             2,
                             kOk,
                             qx::T1_RECEIVING},
                      T1Case{"TransferFailureKillsTheLink", kApdu, {{T1Block(0x00, kApdu), {}}}, -1, {}, qx::T1_DEAD}),
    [](const ::testing::TestParamInfo<T1Case>& info) { return std::string(info.param.name); });

// A dead state refuses at once with no block sent; only t1_init brings the link back.
TEST(T1, DeadLinkFailsWithoutSendingUntilInitialised)
{
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    t1.state = qx::T1_DEAD;
    ScriptPort none({});
    uint8_t reply[16];
    EXPECT_EQ(qx::t1_transceive(&t1, 0, kApdu.data(), kApdu.size(), reply, sizeof(reply), &none), -1);
    EXPECT_EQ(none.Used(), 0u);
    qx::t1_init(&t1);
    ScriptPort one({{T1Block(0x00, kApdu), T1Block(0x00, kOk)}});
    EXPECT_EQ(qx::t1_transceive(&t1, 0, kApdu.data(), kApdu.size(), reply, sizeof(reply), &one), 2);
}

// The sequence bits persist across calls: host and card both go 0x00, 0x40, 0x00 over three
// exchanges.
TEST(T1, SequenceNumbersCarryOverBetweenExchanges)
{
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    ScriptPort port({{T1Block(0x00, kApdu), T1Block(0x00, kOk)},
                     {T1Block(0x40, kApdu), T1Block(0x40, kOk)},
                     {T1Block(0x00, kApdu), T1Block(0x00, kOk)}});
    uint8_t reply[16];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(qx::t1_transceive(&t1, 0, kApdu.data(), kApdu.size(), reply, sizeof(reply), &port), 2);
}

// The card's 20 bytes do not fit the 8-byte buffer, which ends the link instead of truncating.
TEST(T1, ReplyLargerThanBufferKillsTheLink)
{
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    ScriptPort port({{T1Block(0x00, kApdu), T1Block(0x00, Seq(0, 20))}});
    uint8_t reply[8];
    EXPECT_EQ(qx::t1_transceive(&t1, 0, kApdu.data(), kApdu.size(), reply, sizeof(reply), &port), -1);
    EXPECT_EQ(t1.state, qx::T1_DEAD);
}

// The host echoes the card's 0xFF in its response but stores 254.
TEST(T1, IfsAboveMaximumIsClamped)
{
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    ScriptPort port({{T1Block(0x00, kApdu), T1Block(0xC1, {0xFF})}, {T1Block(0xE1, {0xFF}), T1Block(0x00, kOk)}});
    uint8_t reply[8];
    EXPECT_EQ(qx::t1_transceive(&t1, 0, kApdu.data(), kApdu.size(), reply, sizeof(reply), &port), 2);
    EXPECT_EQ(t1.card_ifs, 254u);
}

TEST(T1, ErrorDetectionCodes)
{
    // LRC: XOR of all bytes. CRC: ISO/IEC 3309, init FFFF, reflected 8408, high byte first.
    uint8_t block[5] = {0x00, 0xC1, 0x01, 0xFE};
    // Each function returns the number of check bytes it appended after the data: one LRC byte at
    // block[4], or two CRC bytes at check[9] and check[10].
    EXPECT_EQ(qx::t1_lrc(block, 4), 1u);
    EXPECT_EQ(block[4], 0x3E);
    uint8_t check[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(qx::t1_crc(check, 9), 2u);
    // CRC-16/X.25 check value without the final complement: ~0x906E.
    EXPECT_EQ(check[9], 0x6F);
    EXPECT_EQ(check[10], 0x91);
}

// The check size follows the chosen code: 2 bytes for CRC, 1 for LRC. Parameter ids 1 and 8 are
// refused with -1.
TEST(T1, SetParamTable)
{
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    EXPECT_EQ(qx::t1_set_param(&t1, qx::T1_PARAM_IFSC, 128), 0);
    EXPECT_EQ(t1.card_ifs, 128u);
    EXPECT_EQ(qx::t1_set_param(&t1, qx::T1_PARAM_CHECKSUM_CRC, 0), 0);
    EXPECT_EQ(t1.edc_size, 2u);
    EXPECT_EQ(qx::t1_set_param(&t1, qx::T1_PARAM_CHECKSUM_LRC, 0), 0);
    EXPECT_EQ(t1.edc_size, 1u);
    EXPECT_EQ(qx::t1_set_param(&t1, 1, 0), -1);
    EXPECT_EQ(qx::t1_set_param(&t1, 8, 0), -1);
}

}  // namespace
