// Card file commands against the fake card: chunking, templates byte for
// byte, the create-over-existing repair, deletes, listing and random numbers.
#include "tests/token/token_fixture.h"

namespace qxtest {
namespace {

struct Chunk {
    uint32_t offset, length;
};

// Adds to TokenTest a decoder of the logged READ and UPDATE BINARY commands.
class FileTest : public TokenTest {
protected:
    // READ or UPDATE BINARY commands since the mark, as (offset, Le or Lc).
    std::vector<std::pair<uint32_t, uint32_t>> Moves(size_t mark, uint8_t ins)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Bytes& c : Since(mark)) {
            if (c[1] != ins) continue;
            // For B0 the count is a short Le (5-byte command) or the extended Le in bytes 5-6; for
            // D6 a non-zero byte 4 is a short Lc, else the extended Lc in bytes 5-6. E.g. 00 D6 00
            // 64 00 03 38 … gives (100, 824).
            const uint32_t offset = (c[2] << 8) | c[3];
            uint32_t n;
            if (ins == 0xB0)
                n = c.size() == 5 ? c[4] : (c[5] << 8) | c[6];
            else
                n = c[4] != 0 ? c[4] : (c[5] << 8) | c[6];
            out.push_back({offset, n});
        }
        return out;
    }
};

// Each row restarts the fake card with a product id and buffer size, and expects the same chunks
// for writing and reading 1900 bytes at offset 100. With 824-byte chunks the offsets are 100, 924
// and 1748, the last chunk being 1900 − 2·824 = 252; with 239-byte chunks, seven full ones leave
// 227.
TEST_F(FileTest, ReadAndUpdateChunking)
{
    using Moves_ = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Row {
        const char* what;
        uint16_t productId;
        uint8_t bufferKb;
        Moves_ expected;
    } rows[] = {
        {"default 824-byte chunks", 0x5101, 1, {{100, 824}, {924, 824}, {1748, 252}}},
        {"other reader: 239-byte chunks",
         0x5555,
         4,
         {{100, 239}, {339, 239}, {578, 239}, {817, 239}, {1056, 239}, {1295, 239}, {1534, 239}, {1773, 227}}},
        {"4 KB buffer: one command", 0x5109, 4, {{100, 1900}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Start(Profile::Plain, r.productId);
        card->bufferKb = r.bufferKb;
        // 2100 bytes, so the moves' end at 100 + 1900 = 2000 fits in the file.
        card->files[0x1234] = Bytes(2100, 0);
        std::vector<uint8_t> data(1900);
        // i*7 makes each byte depend on its position, so a misplaced chunk changes the bytes read
        // back.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        size_t mark = Mark();
        ASSERT_EQ(CKR_OK, token->WriteBinary(0x1234, 100, data.data(), uint32_t(data.size())));
        EXPECT_EQ(r.expected, Moves(mark, 0xD6));
        std::vector<uint8_t> back(1900);
        mark = Mark();
        ASSERT_EQ(CKR_OK, token->ReadBinary(0x1234, back.data(), 100, uint32_t(back.size())));
        EXPECT_EQ(r.expected, Moves(mark, 0xB0));
        EXPECT_EQ(data, back);
    }
}

TEST_F(FileTest, ReadOfZeroBytesOnlySelectsAndFailuresStopTheRead)
{
    Start(Profile::Plain);
    card->files[0x1234] = Bytes(100, 0);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    size_t mark = Mark();
    // A zero-length read only selects the file; no READ BINARY is sent.
    EXPECT_EQ(CKR_OK, token->ReadBinary(0x1234, nullptr, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"00A4"}), Headers(mark));
    uint8_t buf[2000];
    // Reading 2000 bytes from a 100-byte file: the card's 6B00 becomes CKR_DATA_LEN_RANGE.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, token->ReadBinary(0x1234, buf, 0, 2000)) << "6B00 beyond the end";
    // The card's 6A82 for an unknown FID surfaces as QXR_FILE_NOT_FOUND.
    EXPECT_EQ(qx::QXR_FILE_NOT_FOUND, token->ReadBinary(0x9999, buf, 0, 10));
    mark = Mark();
    // 0xFFF0 + 0x20 passes 0xFFFF, and 0x10000 itself does not fit in 16 bits; both are refused
    // before any command, as the empty log below checks.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->ReadBinary(0x1234, buf, 0xFFF0, 0x20)) << "offsets are 16 bits";
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->WriteBinary(0x1234, 0x10000, buf, 1));
    EXPECT_TRUE(Since(mark).empty());
    uint32_t size = 0;
    // The size comes from the select reply's size tag: 100 here.
    EXPECT_EQ(CKR_OK, token->GetFileSize(0x1234, &size));
    EXPECT_EQ(100u, size);
}

TEST_F(FileTest, CreationTemplatesByteForByte)
{
    Start(Profile::Plain);
    const uint8_t name[16] = {'N', 'A', 'M', 'E', 'N', 'A', 'M', 'E', 'N', 'A', 'M', 'E', 'N', 'A', 'M', 'E'};
    struct Row {
        const char* what;
        std::function<CK_RV()> call;
        std::string data;
    } rows[] = {
        {"transparent EF", [&] { return token->CreateFile(0x7001, 0x0123, 0x90, 0x96, 0xB6); },
         "6216 80020123 82020100 83027001 8608 9096FFB6FFFFFFFF"},
        {"DF", [&] { return token->cmdCreateDF(0x5D17, name, 0x2000, 0x90, 0x96, 0x9F); },
         "6228 82023800 83025D17 8410 4E414D454E414D454E414D454E414D45 85022000 8608 9096FF9FFFFFFFFF"},
        {"key file", [&] { return token->cmdCreateSecretFile(0x0002, 0x60, 0x96, 0x9F); },
         "6215 82021000 83020002 850160 8608 FF96FFFF9FFFFFFF"},
        {"RSA public key file", [&] { return token->cmdCreateAsymKeyPubFile(0x0101, 1, 2048); },
         "621A 82021200 83020101 85020800 8608 90B6B696FFFFFFFF 87020066"},
        {"EC public key file", [&] { return token->cmdCreateAsymKeyPubFile(0x0102, 2, 192); },
         "621A 82021400 83020102 85020100 8608 90B6B696FFFFFFFF 87020066"},
        {"RSA private key file", [&] { return token->cmdCreateAsymKeyPriFile(0x0103, 1, 1024); },
         "6216 82021100 83020103 85020400 8608 FFB6B696FFFFFFFF"},
        {"EC private key file", [&] { return token->cmdCreateAsymKeyPriFile(0x0104, 2, 256); },
         "6216 82021300 83020104 85020100 8608 FFB6B696FFFFFFFF"},
        {"private key file with access bytes",
         [&] { return token->cmdCreateAsymKeyPriFile(0x0105, 1, 2048, 0x96, 0x9F, 0xB8); },
         "6216 82021100 83020105 85020800 8608 FF969FB8FFFFFFFF"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t mark = Mark();
        ASSERT_EQ(CKR_OK, r.call());
        const std::vector<Bytes> sent = Since(mark);
        ASSERT_FALSE(sent.empty());
        // The expected command is 00 E0 00 00, a one-byte Lc, then the template; only the last
        // command is compared, since a select may come before it, and ToHex makes a mismatch show
        // as readable hex.
        const Bytes data = Hex(r.data);
        Bytes expected = Hex("00E00000");
        expected.push_back(uint8_t(data.size()));
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(ToHex(expected), ToHex(sent.back()));
    }
}

TEST_F(FileTest, CreatingAnExistingFileReplacesIt)
{
    Start(Profile::Plain);
    card->files[0x7001] = Bytes(10, 0xAB);
    card->creationOrder.push_back(0x7001);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    const size_t mark = Mark();
    // The card refuses the first create with 6985 because 7001 exists; the token deletes and
    // creates it again, so the old 10 bytes of AB become 32 zero bytes.
    ASSERT_EQ(CKR_OK, token->CreateFile(0x7001, 32, 0x90, 0x96, 0xB6));
    EXPECT_EQ((std::vector<std::string>{"00E0", "00E4", "00E0"}), Headers(mark));
    EXPECT_EQ(Bytes(32, 0), card->files[0x7001]);
}

TEST_F(FileTest, DeleteRules)
{
    Start(Profile::Plain);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    size_t mark = Mark();
    // Deleting FID 0512 sends no command and still reports success.
    EXPECT_EQ(CKR_OK, token->DeleteFile(0x0512)) << "secret-key slot";
    EXPECT_TRUE(Since(mark).empty());
    // A missing file still gets the delete command, and the call succeeds despite the card's 6A82.
    EXPECT_EQ(CKR_OK, token->DeleteFile(0x7777)) << "missing file";
    EXPECT_EQ((std::vector<Bytes>{Hex("00E40000027777")}), Since(mark));
    // One injected 6982 turns the next delete into CKR_USER_NOT_LOGGED_IN.
    card->Inject(0xE4, 0x6982);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, token->DeleteFile(0x7777));
}

TEST_F(FileTest, ListingUsesThePlainClassWithoutSecureMessaging)
{
    Start(Profile::Plain);
    // Created out of FID order, so the listing must follow the card's creation order; the list's
    // former contents 1 to 4 are replaced.
    for (uint16_t fid : {0x7003, 0x7001, 0x7002}) ASSERT_EQ(CKR_OK, token->CreateFile(fid, 8, 0x90, 0x96, 0xB6));
    std::vector<uint16_t> fids = {1, 2, 3, 4};
    const size_t mark = Mark();
    ASSERT_EQ(CKR_OK, token->GetFileList(fids));
    EXPECT_EQ((std::vector<uint16_t>{0x7003, 0x7001, 0x7002}), fids);
    // A single plain 80 34 command with Le 0 carries the whole list.
    EXPECT_EQ((std::vector<Bytes>{Hex("8034000000")}), Since(mark));

    // Under the AES channel the same listing goes out with class 8C, the 0C bits set on 80; the
    // fake card's canned answer makes the result meaningless, so only the class is checked.
    Start(Profile::Aes);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    const size_t m = Mark();
    token->GetFileList(fids);
    ASSERT_FALSE(Since(m).empty());
    EXPECT_EQ(0x8C, Since(m)[0][0]);
}

TEST_F(FileTest, GenerateRandomAsksInSixteenByteSteps)
{
    Start(Profile::Plain);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    struct Row {
        CK_ULONG length;
        std::vector<Bytes> commands;
    } rows[] = {
        {40, {Hex("0084000010"), Hex("0084000010"), Hex("0084000008")}},
        {20, {Hex("0084000010"), Hex("0084000010")}},
        {8, {Hex("0084000008")}},
        {0, {}},
    };
    // 40 bytes ask 16, 16 and 8; 20 bytes ask 16 twice, the second for a 4-byte tail; 8 bytes ask
    // 8; 0 bytes send nothing.
    for (const Row& r : rows) {
        // One extra 0xEE byte past the length detects any write beyond it.
        std::vector<uint8_t> out(r.length + 1, 0xEE);
        const size_t mark = Mark();
        ASSERT_EQ(CKR_OK, token->GenerateRandom(out.data(), r.length));
        EXPECT_EQ(r.commands, Since(mark)) << r.length;
        EXPECT_EQ(0xEE, out[r.length]) << "nothing written past the length";
    }
    // A null output buffer is refused for a non-zero length.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->GenerateRandom(nullptr, 8));
}

// A card that answers 90 00 with fewer bytes than asked has not given the
// random bytes: the call fails instead of passing off what the buffer held.
TEST_F(FileTest, ShortChallengeRepliesAreADeviceError)
{
    struct Row {
        CK_ULONG length;
        int shortAnswer;      // which GET CHALLENGE comes short (0: the first)
        size_t answerLength;  // bytes it carries
        CK_RV expected;
    } rows[] = {
        {16, 0, 15, CKR_DEVICE_ERROR}, {16, 0, 0, CKR_DEVICE_ERROR},
        {40, 1, 8, CKR_DEVICE_ERROR},  // the second whole step
        {40, 2, 7, CKR_DEVICE_ERROR},  // the 8-byte tail
        {20, 1, 4, CKR_DEVICE_ERROR},  // tail asked as 16, of which 4 are used
        {20, 1, 16, CKR_OK},           {8, 0, 8, CKR_OK},
    };
    for (const Row& r : rows) {
        Start(Profile::Plain);
        ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
        // challenges counts GET CHALLENGE commands, so shortAnswer picks which one is cut to
        // answerLength while still answering 9000.
        int challenges = 0;
        auto plain = device->handler;
        device->handler = [&](const Bytes& c) {
            if (c.size() > 1 && c[1] == 0x84 && challenges++ == r.shortAnswer) {
                Reply full = plain(c);
                full.data.resize(r.answerLength);
                return full;
            }
            return plain(c);
        };
        std::vector<uint8_t> out(r.length, 0xEE);
        EXPECT_EQ(r.expected, token->GenerateRandom(out.data(), r.length))
            << r.length << " bytes, answer " << r.shortAnswer << " with " << r.answerLength;
        // Restores the card's own handler before the next row's Start.
        device->handler = plain;
    }
}

TEST_F(FileTest, ContainerMapNeedsTheFileSystem)
{
    Start(Profile::Plain);
    // On a plain card with no files, clearing the container map reports CKR_GENERAL_ERROR.
    EXPECT_EQ(CKR_GENERAL_ERROR, token->ClearContainerMapFile());
}

}  // namespace
}  // namespace qxtest
