// The token against the emulated token, client and daemon in their own
// processes: the connection on every channel profile, refused keys and OEM
// identifiers, the buffer size, and the file commands and their chunking on
// the card's transcript.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/token/emulator_fixture.h"

namespace qxtest {
namespace {

// One channel profile: the emulator's sm= value, then the client's expected "sm", "kind" and
// "fips" answers as text. kind is nullptr for the plain card, so its check is skipped.
struct ProfileRow {
    const char* sm;
    const char* smFlag;
    const char* kind;  // only meaningful with secure messaging
    const char* fips;
};

TEST(TokenOnEmulator, ConnectionAndFileCommandsOnEveryProfile)
{
    const ProfileRow rows[] = {
        {"none", "0", nullptr, "0"}, {"3des", "1", "2", "0"}, {"aes", "1", "1", "0"}, {"aes-fips", "1", "1", "1"}};
    // Each profile starts its own emulator, so one profile's transcript holds none of another's
    // commands.
    for (const ProfileRow& r : rows) {
        SCOPED_TRACE(r.sm);
        Emulator emu(std::string("bus=1,sm=") + r.sm + "," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        auto v = emu.Client({"connect", "001"});
        EXPECT_EQ("0", v["exit"]);
        EXPECT_EQ("0", v["connect"]);
        EXPECT_EQ(r.smFlag, v["sm"]);
        if (r.kind != nullptr) {
            EXPECT_EQ(r.kind, v["kind"]);
        }
        EXPECT_EQ(r.fips, v["fips"]);
        EXPECT_EQ("1024", v["buf"]);
        // The first command is GET CHALLENGE with Le 00, used as a probe. A secure-messaging card
        // answers it 6985 and the plain card 9000. Only a secure profile adds exactly one
        // INITIALIZE UPDATE and one EXTERNAL AUTHENTICATE. Every command after the probe must end
        // 9000.
        const auto opening = emu.Commands();
        ASSERT_FALSE(opening.empty());
        EXPECT_EQ("0084000000", opening[0].wire) << "the probe";
        EXPECT_EQ(r.smFlag[0] == '1' ? "6985" : "9000", opening[0].sw);
        EXPECT_EQ(r.smFlag[0] == '1' ? 1 : 0, CountNote(opening, "INITIALIZE UPDATE"));
        EXPECT_EQ(r.smFlag[0] == '1' ? 1 : 0, CountNote(opening, "EXTERNAL AUTHENTICATE"));
        for (size_t i = 1; i < opening.size(); ++i)
            EXPECT_EQ("9000", opening[i].sw) << opening[i].wire << " " << opening[i].note;

        // The "files" client command reports one status per step, each expected "0". "same" says
        // the read-back matched what was written, "filesize" is 2000, and "fids" lists the file
        // identifiers, each followed by a space.
        auto f = emu.Client({"files", "001"});
        EXPECT_EQ("0", f["exit"]);
        for (const char* key : {"select-adf", "create", "write", "read", "size", "create2", "recreate", "list",
                                "delete", "delete-missing", "delete-slot"})
            EXPECT_EQ("0", f[key]) << key;
        EXPECT_EQ("1", f["same"]);
        EXPECT_EQ("2000", f["filesize"]);
        EXPECT_EQ("7002 7001 ", f["fids"]);
    }
}

TEST(TokenOnEmulator, WrongStaticKeysFailEveryCommand)
{
    // The default OEM identifier is kept and both static keys are set to a value the test treats
    // as wrong. Connecting then returns 5 and each later command 30, which are CKR_GENERAL_ERROR
    // and CKR_DEVICE_ERROR in hex.
    Emulator emu("bus=1,sm=aes,oem=" + Hex(qx::DefaultOemConfig().oemId, 4) +
                 ",enc-key=00112233445566778899AABBCCDDEEFF,mac-key=00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(emu.Ok());
    EXPECT_EQ("5", emu.Client({"connect", "001"})["connect"]);
    // The "command" client call reports two attempts, "command" and "again", so the refusal must
    // repeat on the second command rather than happen once.
    auto v = emu.Client({"command", "001"});
    EXPECT_EQ("30", v["command"]);
    EXPECT_EQ("30", v["again"]);
    EXPECT_EQ(0, CountNote(emu.Commands(), "EXTERNAL AUTHENTICATE")) << "the card's cryptogram is refused first";
}

TEST(TokenOnEmulator, ForeignOemIdentifierFailsEveryCommandButInitialisation)
{
    const qx::OemConfig& c = qx::DefaultOemConfig();
    for (const char* sm : {"none", "aes"}) {
        SCOPED_TRACE(sm);
        // The keys are the default initialisation keys from the OEM configuration, so only the
        // identifier differs. The "pki" call still answers 0, because initialisation is the path
        // that accepts it.
        Emulator emu(std::string("bus=1,sm=") + sm + ",oem=00000000,enc-key=" + Hex(c.INIT_KEYenc, 16) +
                     ",mac-key=" + Hex(c.INIT_KEYmac, 16));
        ASSERT_TRUE(emu.Ok());
        EXPECT_EQ("5", emu.Client({"connect", "001"})["connect"]);
        auto v = emu.Client({"command", "001"});
        EXPECT_EQ("30", v["command"]);
        EXPECT_EQ("30", v["again"]);
        EXPECT_EQ("0", emu.Client({"pki", "001"})["command"]);
    }
}

// READ or UPDATE BINARY of the plain card, as (offset, length) from the wire.
std::vector<std::pair<unsigned, unsigned>> Moves(const std::vector<Apdu>& cmds, const std::string& ins)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const auto& c : cmds) {
        // Wire is hex text: CLA at 0, INS at 2, P1P2 at 4 taken as the offset, then one length
        // byte at 8. A zero length byte means the extended form, with two length bytes at 10. For
        // example, "00D6006400" followed by "0338" gives offset 0x64 = 100 and length 0x338 = 824.
        // Commands shorter than five bytes are skipped.
        if (c.wire.size() < 10 || c.wire.substr(2, 2) != ins) continue;
        const unsigned offset = std::stoul(c.wire.substr(4, 4), nullptr, 16);
        unsigned n = std::stoul(c.wire.substr(8, 2), nullptr, 16);
        if (n == 0) n = std::stoul(c.wire.substr(10, 4), nullptr, 16);
        out.push_back({offset, n});
    }
    return out;
}

TEST(TokenOnEmulator, ChunkingFollowsTheBufferSizeAndTheReader)
{
    using MoveList = std::vector<std::pair<unsigned, unsigned>>;
    // The reader string for the emulator (bus, product id, buffer size), whether a reader list
    // naming that product is installed, the expected "buf" answer, and the expected moves.
    struct Row {
        const char* what;
        std::string reader;
        bool listOther;
        const char* buf;
        MoveList expected;
    } rows[] = {
        {"1 KB buffer", "bus=1,pid=0x5101,buffer-kb=1", false, "1024", {{100, 824}, {924, 824}, {1748, 252}}},
        {"4 KB buffer", "bus=1,pid=0x5104,buffer-kb=4", false, "4096", {{100, 1900}}},
        {"other reader",
         "bus=1,pid=0x6000,buffer-kb=4",
         true,
         "4096",
         {{100, 239}, {339, 239}, {578, 239}, {817, 239}, {1056, 239}, {1295, 239}, {1534, 239}, {1773, 227}}},
    };
    // Every row moves the same 1900 bytes, from offset 100 up to the 2000-byte file size. A 1 KB
    // buffer splits them into 824 + 824 + 252, a 4 KB buffer moves them in one, and the listed
    // other reader takes seven moves of 239 plus 227, despite its 4 KB buffer.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Emulator emu(r.reader + ",sm=none," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        harness::Env env;
        if (r.listOther) {
            // The list is written into the emulator's directory and reaches only the client,
            // through QX_READER_LIST. It names product 0x6000 as "other".
            const std::string list = emu.Dir() + "/readers.plist";
            std::ofstream(list) << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>ifdVendorID</key><array><string>0x3a7d</string></array>"
                                   "<key>ifdProductID</key><array><string>0x6000</string></array>"
                                   "<key>ifdFriendlyName</key><array><string>other</string></array>"
                                   "</dict></plist>\n";
            env["QX_READER_LIST"] = list;
        }
        EXPECT_EQ(r.buf, emu.Client({"connect", "001"}, env)["buf"]);
        // Clearing after connecting leaves only the files command's APDUs to compare.
        emu.ClearTranscript();
        auto f = emu.Client({"files", "001"}, env);
        EXPECT_EQ("0", f["read"]);
        EXPECT_EQ("1", f["same"]);
        const auto cmds = emu.Commands();
        // Writes (UPDATE BINARY, D6) and reads (READ BINARY, B0) must split identically.
        EXPECT_EQ(r.expected, Moves(cmds, "D6"));
        EXPECT_EQ(r.expected, Moves(cmds, "B0"));
    }
}

TEST(TokenOnEmulator, FileCommandTranscript)
{
    Emulator emu("bus=1,sm=none," + ModuleSecrets());
    ASSERT_TRUE(emu.Ok());
    emu.Client({"connect", "001"});
    emu.ClearTranscript();
    emu.Client({"files", "001"});
    std::vector<std::string> seen;
    // Each APDU is reduced to its CLA and INS plus the status word, as in "00E0/6985".
    for (const auto& c : emu.Commands()) seen.push_back(c.wire.substr(0, 4) + "/" + c.sw);
    // Re-creating 7001: refused as existing, deleted, created again.
    const std::vector<std::string> recreate = {"00E0/6985", "00E4/9000", "00E0/9000"};
    // std::search requires the three entries to be adjacent and in this order.
    EXPECT_NE(std::search(seen.begin(), seen.end(), recreate.begin(), recreate.end()), seen.end());
    // Listing in the plain class; the missing file's delete answers 6A82 (success); the key slot sends nothing.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "8034/9000"), seen.end());
    EXPECT_EQ("00E4/6A82", seen.back());

    emu.ClearTranscript();
    EXPECT_EQ("0", emu.Client({"random", "001", "40"})["random"]);
    std::vector<std::string> challenges;
    for (const auto& c : emu.Commands())
        if (c.wire.substr(0, 4) == "0084") challenges.push_back(c.wire);
    EXPECT_EQ((std::vector<std::string>{"0084000000", "0084000010", "0084000010", "0084000008"}), challenges)
        << "the connection's probe, then 16, 16 and 8 bytes";
}

// GET CHALLENGE replies as the card sent them (transcript), data only, in order.
std::vector<std::string> ChallengeReplies(Emulator& emu)
{
    std::vector<std::string> replies;
    bool challenge = false;
    // Transcript lines read "kind pid handle hex". Each "apdu" line records whether it was GET
    // CHALLENGE. Each "resp" line that follows one yields its hex with the last four digits, the
    // status word, removed. Responses of fewer than four digits are skipped.
    for (const std::string& line : emu.Transcript()) {
        std::stringstream w(line);
        std::string kind, pid, handle, hex;
        w >> kind >> pid >> handle >> hex;
        if (kind == "apdu")
            challenge = hex.substr(0, 4) == "0084";
        else if (kind == "resp" && challenge && hex.size() >= 4)
            replies.push_back(hex.substr(0, hex.size() - 4));
    }
    return replies;
}

// Random bytes are the card's, exactly; a card that answers GET CHALLENGE with
// fewer bytes than asked gives a device error, never a half-filled success.
TEST(TokenOnEmulator, RandomBytesAreTheCardsAndShortRepliesFail)
{
    Emulator emu("bus=1,sm=none," + ModuleSecrets());
    ASSERT_TRUE(emu.Ok());
    emu.Client({"connect", "001"});
    emu.ClearTranscript();
    auto v = emu.Client({"random", "001", "40"});
    ASSERT_EQ("0", v["random"]);
    const std::vector<std::string> replies = ChallengeReplies(emu);
    ASSERT_EQ(4u, replies.size()) << "the connection's probe, then 16, 16 and 8 bytes";
    // replies[0] answers the probe. The other three, concatenated, must equal the returned hex: 40
    // bytes written as 80 digits.
    EXPECT_EQ(replies[1] + replies[2] + replies[3], v["bytes"]);
    EXPECT_EQ(80u, v["bytes"].size());

    const struct {
        const char* shortBy;
        const char* length;
    } rows[] = {{"1", "40"}, {"8", "8"}, {"4", "20"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.shortBy) + " short of " + r.length);
        emu.Control(std::string("card-fault short-challenge ") + r.shortBy);
        EXPECT_EQ("30", emu.Client({"random", "001", r.length})["random"]) << "CKR_DEVICE_ERROR";
    }
    // Switching the fault off on the same emulator restores a normal 40-byte request.
    emu.Control("card-fault short-challenge off");
    EXPECT_EQ("0", emu.Client({"random", "001", "40"})["random"]);
}

// The key agreement with the card's own implementation: an agreed key
// encrypts, a wrong confirmation refuses the write, a card without the
// command keeps the plain path.
TEST(TokenOnEmulator, KeyAgreementWithTheCard)
{
    struct Row {
        const char* mode;
        const char* prepare;
        const char* state;  // ShareKeyState: 0 none, 1 ready, 2 refused, 3 tampered
        const char* changed;
    } rows[] = {{"normal", "0", "1", "1"}, {"wrong", "30", "3", "0"}, {"refuse", "0", "2", "0"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        Emulator emu("bus=1,sm=none," + ModuleSecrets());
        ASSERT_TRUE(emu.Ok());
        emu.Control(std::string("card-fault share-key ") + r.mode);
        auto v = emu.Client({"sharekey", "001"});
        EXPECT_EQ(r.prepare, v["prepare"]);
        EXPECT_EQ(r.state, v["state"]);
        EXPECT_EQ(r.changed, v["changed"]);
    }
}

}  // namespace
}  // namespace qxtest
