// The T=1 card engine against a scripted host: a rule table of block
// exchanges (chaining both ways, R-block repeats, RESYNCH, IFS, WTX, LRC, N(S)).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulator/reader/t1_card.h"

namespace zemu {
namespace {

// Block text: hex bytes separated by blanks; "LL" is the XOR of the bytes
// before it; "*N" is N bytes counting 00 01 02 ..., "*N+K" counts from K.
Bytes Parse(const std::string& text)
{
    // LL XORs every byte parsed so far, NAD included, so "00 C1 01 FE LL" yields 3E; it therefore
    // belongs at the end of a block.
    Bytes out;
    std::istringstream in(text);
    for (std::string tok; in >> tok;) {
        if (tok == "LL") {
            uint8_t x = 0;
            for (uint8_t b : out) x ^= b;
            out.push_back(x);
        } else if (tok[0] == '*') {
            size_t plus = tok.find('+');
            // substr(1, plus) may run past the '+', but stoi stops at the first non-digit, so
            // "*4+64" gives n = 4 and from = 64 and pushes 40 41 42 43.
            int n = std::stoi(tok.substr(1, plus));
            int from = plus == std::string::npos ? 0 : std::stoi(tok.substr(plus + 1));
            for (int i = 0; i < n; ++i) out.push_back(uint8_t(from + i));
        } else {
            out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
        }
    }
    return out;
}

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

// One host block fed to OnBlock and the exact card block it must produce, both in Parse text.
struct Step {
    const char* host;
    const char* card;
};

struct Rule {
    const char* name;
    T1Card::Options options;
    std::vector<Step> steps;
    std::vector<const char*> commands;  // APDUs the card executed, in order
};

// The card answers INS B0 with P3 counting bytes and 90 00, anything else with 90 00.
Bytes Answer(const Bytes& apdu)
{
    Bytes r;
    if (apdu.size() >= 5 && apdu[1] == 0xB0)
        for (int i = 0; i < apdu[4]; ++i) r.push_back(uint8_t(i));
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

// Rules that pass only some arguments keep the rest at false or 0, the values the plain rules run
// with.
T1Card::Options Opt(bool lenient = false, uint8_t ifs = 0, uint8_t wtx = 0, unsigned badLrc = 0)
{
    T1Card::Options o;
    o.lenientSequence = lenient;
    o.ifsRequest = ifs;
    o.wtxRequest = wtx;
    o.badLrcOnBlock = badLrc;
    return o;
}

const std::vector<Rule>& Rules()
{
    // PCBs follow T=1: 00 and 40 are I-blocks with N(S) 0 and 1, 20 and 60 the same with more to
    // follow, 80 and 90 R-blocks naming N(R) with error codes in the low bits, C0 to C3 S-requests
    // (RESYNCH, IFS, ABORT, WTX) and E0 to E3 their responses; a 0x44 read gives 68 + 2 = 70
    // bytes, sent as 32 + 32 + 6 at the initial IFSD; "" in commands means one empty APDU.
    static const std::vector<Rule> rules = {
        {"plain command, one-block answer",
         Opt(),
         {{"00 00 05 00 B0 00 00 04 LL", "00 00 06 00 01 02 03 90 00 LL"}},
         {"00 B0 00 00 04"}},
        {"IFS request of the bring-up (known answer)", Opt(), {{"00 C1 01 FE 3E", "00 E1 01 FE 1E"}}, {}},
        {"host chaining: each part acknowledged with R(N(R))",
         Opt(),
         {{"00 20 03 00 A4 00 LL", "00 90 00 LL"},
          {"00 60 02 00 02 LL", "00 80 00 LL"},
          {"00 00 02 5D 17 LL", "00 00 02 90 00 LL"}},
         {"00 A4 00 00 02 5D 17"}},
        {"card chaining in IFSD (32) pieces after reset",
         Opt(),
         {{"00 00 05 00 B0 00 00 44 LL", "00 20 20 *32 LL"},
          {"00 90 00 LL", "00 60 20 *32+32 LL"},
          {"00 80 00 LL", "00 00 06 *4+64 90 00 LL"}},
         {"00 B0 00 00 44"}},
        {"R-block naming the block just sent repeats it",
         Opt(),
         {{"00 00 05 00 B0 00 00 44 LL", "00 20 20 *32 LL"},
          {"00 80 00 LL", "00 20 20 *32 LL"},
          {"00 91 00 LL", "00 20 20 *32 LL"},
          {"00 90 00 LL", "00 60 20 *32+32 LL"}},
         {"00 B0 00 00 44"}},
        {"R-block outside a chain repeats the last block",
         Opt(),
         {{"00 00 05 00 B0 00 00 02 LL", "00 00 04 00 01 90 00 LL"}, {"00 82 00 LL", "00 00 04 00 01 90 00 LL"}},
         {"00 B0 00 00 02"}},
        {"R-block before anything was sent: R(other error)", Opt(), {{"00 80 00 LL", "00 82 00 LL"}}, {}},
        {"host IFS request lifts IFSD for the answer",
         Opt(),
         {{"00 C1 01 FE 3E", "00 E1 01 FE 1E"}, {"00 00 05 00 B0 00 00 C8 LL", "00 00 CA *200 90 00 LL"}},
         {"00 B0 00 00 C8"}},
        {"RESYNCH resets both sequence numbers",
         Opt(),
         {{"00 00 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 LL"},
          {"00 C0 00 LL", "00 E0 00 LL"},
          {"00 00 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01", "00 B0 00 00 01"}},
        {"RESYNCH keeps acknowledged command bytes",
         Opt(),
         {{"00 20 03 00 A4 00 LL", "00 90 00 LL"},
          {"00 C0 00 LL", "00 E0 00 LL"},
          {"00 00 04 00 02 5D 17 LL", "00 00 02 90 00 LL"}},
         {"00 A4 00 00 02 5D 17"}},
        {"card WTX request, answer after the host's WTX response",
         Opt(false, 0, 5),
         {{"00 00 05 00 B0 00 00 01 LL", "00 C3 01 05 LL"}, {"00 E3 01 05 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
        {"card IFS request, answer after the host accepts it",
         Opt(false, 0x40),
         {{"00 00 05 00 B0 00 00 01 LL", "00 C1 01 40 LL"}, {"00 E1 01 40 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
        {"host block with a bad LRC: R(parity error)",
         Opt(),
         {{"00 00 05 00 B0 00 00 01 00", "00 81 00 LL"}, {"00 00 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
        {"card block with a bad LRC, repeated whole on R(parity)",
         Opt(false, 0, 0, 1),
         {{"00 00 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 6C"}, {"00 81 00 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
        {"strict N(S): unexpected I-block refused, nothing assembled lost",
         Opt(),
         {{"00 20 03 00 A4 00 LL", "00 90 00 LL"},
          {"00 20 04 00 02 5D 17 LL", "00 92 00 LL"},
          {"00 40 04 00 02 5D 17 LL", "00 00 02 90 00 LL"}},
         {"00 A4 00 00 02 5D 17"}},
        {"lenient N(S): unexpected I-block accepted",
         Opt(true),
         {{"00 40 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
        {"NAD other than 00 and LEN FF are refused",
         Opt(),
         {{"01 00 01 00 LL", "00 82 00 LL"}, {"00 00 FF LL", "00 82 00 LL"}},
         {}},
        {"empty I-block reaches the card as an empty command", Opt(), {{"00 00 00 LL", "00 00 02 90 00 LL"}}, {""}},
        {"ABORT drops a half-sent chain",
         Opt(),
         {{"00 20 03 00 A4 00 LL", "00 90 00 LL"},
          {"00 C2 00 LL", "00 E2 00 LL"},
          {"00 40 05 00 B0 00 00 01 LL", "00 00 03 00 90 00 LL"}},
         {"00 B0 00 00 01"}},
    };
    return rules;
}

TEST(T1CardRules, RuleTableAgainstScriptedHost)
{
    // A new card per rule, so no sequence numbers or IFSD carry over from an earlier rule.
    for (const Rule& rule : Rules()) {
        SCOPED_TRACE(rule.name);
        std::vector<Bytes> executed;
        T1Card card([&](const Bytes& apdu) {
            executed.push_back(apdu);
            return Answer(apdu);
        });
        // Reset first, then the rule's options, so the steps run under exactly those options.
        card.Reset();
        card.options() = rule.options;
        for (size_t i = 0; i < rule.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // Whole blocks are compared, LRC included, so a wrong check byte fails the step as
            // well.
            EXPECT_EQ(Hex(card.OnBlock(Parse(rule.steps[i].host))), Hex(Parse(rule.steps[i].card)));
        }
        // The count must match exactly, so a rule with no commands proves that no APDU reached the
        // card.
        ASSERT_EQ(executed.size(), rule.commands.size());
        for (size_t i = 0; i < executed.size(); ++i) EXPECT_EQ(Hex(executed[i]), Hex(Parse(rule.commands[i])));
    }
}

TEST(T1CardRules, ResetReturnsToPowerOnState)
{
    T1Card card([](const Bytes& apdu) { return Answer(apdu); });
    card.Reset();
    // Raises IFSD to FE before the reset.
    EXPECT_EQ(Hex(card.OnBlock(Parse("00 C1 01 FE 3E"))), Hex(Parse("00 E1 01 FE 1E")));
    EXPECT_EQ(Hex(card.OnBlock(Parse("00 00 05 00 B0 00 00 01 LL"))), Hex(Parse("00 00 03 00 90 00 LL")));
    card.Reset();
    EXPECT_EQ(card.ifsd(), 32u);
    // Sequence numbers are 0 again on both sides.
    EXPECT_EQ(Hex(card.OnBlock(Parse("00 00 05 00 B0 00 00 01 LL"))), Hex(Parse("00 00 03 00 90 00 LL")));
}

TEST(T1CardRules, LrcKnownAnswers)
{
    // 00^C1 = C1, ^01 = C0, ^FE = 3E.
    EXPECT_EQ(t1::Lrc(Parse("00 C1 01 FE").data(), 4), 0x3E);
    EXPECT_EQ(t1::Lrc(Parse("00 E1 01 FE").data(), 4), 0x1E);
    // FF^11 = EE, ^95 = 7B, the check byte of the bring-up PPS.
    EXPECT_EQ(t1::Lrc(Parse("FF 11 95").data(), 3), 0x7B);
}

}  // namespace
}  // namespace zemu
