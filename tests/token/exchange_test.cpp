// The connection and channel opening on every profile (known answers from
// the independent vectors), the exchange's repairs with injected status
// words, the connection checks, the capacity of every copy, and the token
// object itself (device ownership, locking, mechanisms, log-out).
#include <cstring>

#include "channel_vectors.h"
#include "platform/process_mutex.h"
#include "tests/token/token_fixture.h"
#include "token/iauth_manager.h"

namespace qxtest {
namespace {

// Copies n bytes starting at p into a Bytes vector, so raw arrays can be compared with EXPECT_EQ.
Bytes B(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// One secure profile with its known answers: the expected EXTERNAL AUTHENTICATE and each wrapped
// command in the order sent, plus the data the READ must return.
struct ProfileCase {
    Profile profile;
    const char* name;
    uint8_t cipherKind;
    bool fips;
    Bytes extAuth, getData84, selectAdf, getData81, select1234, read, readData;
};

// Builds a ProfileCase from the arrays named k<P>ExtAuth, k<P>CmdGetData84 and so on, through
// token pasting. #P supplies the trace name, and each sizeof keeps the array's full length.
#define QX_CASE(P, kind, fips)                                                                                      \
    ProfileCase                                                                                                     \
    {                                                                                                               \
        Profile::P, #P, kind, fips, B(k##P##ExtAuth, sizeof(k##P##ExtAuth)),                                        \
            B(k##P##CmdGetData84, sizeof(k##P##CmdGetData84)), B(k##P##CmdSelectAdf, sizeof(k##P##CmdSelectAdf)),   \
            B(k##P##CmdGetData81, sizeof(k##P##CmdGetData81)), B(k##P##CmdSelect1234, sizeof(k##P##CmdSelect1234)), \
            B(k##P##CmdRead, sizeof(k##P##CmdRead)), B(k##P##ReadData, sizeof(k##P##ReadData))                      \
    }

std::vector<ProfileCase> SecureProfiles()
{
    // Cipher kind 2 for 3DES and 1 for both AES profiles. Only AesFips expects the FIPS key
    // derivation.
    return {QX_CASE(Des3, 2, false), QX_CASE(Aes, 1, false), QX_CASE(AesFips, 1, true)};
}

TEST_F(TokenTest, ChannelOpeningAndWrappingMatchKnownAnswersOnEveryProfile)
{
    for (const ProfileCase& p : SecureProfiles()) {
        SCOPED_TRACE(p.name);
        Start(p.profile);
        uint8_t data[0x20] = {};
        // There is no explicit connect. The read of 32 bytes at offset 0x40 from file 1234 sets up
        // the connection and the channel itself, so device->sent holds the whole opening: probe,
        // GET DATA 0186, INITIALIZE UPDATE with the fixed host challenge, then the profile's
        // vectors.
        ASSERT_EQ(CKR_OK, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
        EXPECT_EQ(p.readData, B(data, sizeof(data)));
        const std::vector<Bytes> expected = {
            Hex("0084000000"), Hex("00CA018600"), Hex("8050000008") + Hex(kHostChallengeHex),
            p.extAuth,         p.getData84,       p.selectAdf,
            p.getData81,       p.select1234,      p.read};
        EXPECT_EQ(expected, device->sent);
        EXPECT_TRUE(token->SmOn());
        EXPECT_EQ(p.cipherKind, token->CipherKind());
        EXPECT_EQ(p.fips, token->FipsKdf());
        EXPECT_EQ(1024u, token->BufSize());
    }
}

TEST_F(TokenTest, PlainTokenOpensWithoutChannel)
{
    Start(Profile::Plain);
    const uint8_t kindBefore = token->CipherKind();
    ASSERT_EQ(CKR_OK, token->SelectFile(0x5D17));
    // The plain card gets no INITIALIZE UPDATE. GET DATA 0184 replaces 0186, and SELECT of 5D17
    // appears twice, before and after GET DATA 0181.
    const std::vector<Bytes> expected = {Hex("0084000000"), Hex("00CA018400"), Hex("00A40000025D17"), Hex("00CA018100"),
                                         Hex("00A40000025D17")};
    EXPECT_EQ(expected, device->sent);
    EXPECT_FALSE(token->SmOn());
    // CipherKind keeps whatever value it held before the connection.
    EXPECT_EQ(kindBefore, token->CipherKind());
    EXPECT_FALSE(token->FipsKdf());
}

TEST_F(TokenTest, ChannelParameterPositions)
{
    // Each case changes one byte of the card's 86 parameters before connecting. Byte 14 set away
    // from 84 leaves smOn at its start value with one opening. Byte 16 set to 0 turns secure
    // messaging off, with no INITIALIZE UPDATE.
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        bool smOn;
        int openings;
    } cases[] = {
        {"byte 14 not 84: smOn keeps its start value", 14, 0x00, true, 1},
        {"84 with value 0: no secure messaging", 16, 0x00, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(Profile::Aes);
        card->params86 = B(kAesParams86, sizeof(kAesParams86));
        card->params86[c.at] = c.value;
        ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
        EXPECT_EQ(c.smOn, token->SmOn());
        EXPECT_EQ(c.openings, card->initializeUpdates);
    }
    Start(Profile::Aes);
    card->params86 = B(kAesParams86, sizeof(kAesParams86));
    // Byte 31 set to 01 marks a fingerprint token.
    card->params86[31] = 0x01;
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    EXPECT_TRUE(token->IsFingerprintToken());
}

TEST_F(TokenTest, ReplayedCardAnswerIsRefusedUnderRandomHostChallenge)
{
    // The card's scripted answer fits only the fixed host challenge, so under random challenges
    // its cryptogram cannot verify. Connecting fails with CKR_GENERAL_ERROR, and later commands
    // fail with CKR_DEVICE_ERROR.
    randomHostChallenge = true;
    Start(Profile::Aes);
    EXPECT_EQ(CKR_GENERAL_ERROR, token->ConnectAndSetenv());
    Start(Profile::Aes);
    EXPECT_EQ(CKR_DEVICE_ERROR, token->SelectFile(0x5D17));
    EXPECT_EQ(CKR_DEVICE_ERROR, token->SelectFile(0x5D17));
    // The two commands made two openings. Each sent a fresh challenge, different from the other
    // one and from the fixed one.
    ASSERT_EQ(2u, card->hostChallenges.size());
    EXPECT_NE(card->hostChallenges[0], card->hostChallenges[1]);
    EXPECT_NE(Hex(kHostChallengeHex), card->hostChallenges[0]);
    EXPECT_EQ(0, card->externalAuthenticates) << "no EXTERNAL AUTHENTICATE to an unproven card";
}

TEST_F(TokenTest, WrongStaticKeysFailEveryCommand)
{
    Start(Profile::Des3);
    card->wrongCryptogram = true;
    // Connecting directly reports CKR_GENERAL_ERROR, while an ordinary command reports
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(CKR_GENERAL_ERROR, token->ConnectAndSetenv());
    Start(Profile::Des3);
    card->wrongCryptogram = true;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CKR_DEVICE_ERROR, token->SelectFile(0x5D17));
    EXPECT_FALSE(token->IsConnected());
    EXPECT_EQ(3, card->initializeUpdates) << "each command tries the whole opening again";
    EXPECT_EQ(0, card->externalAuthenticates);
}

TEST_F(TokenTest, ForeignOemIdentifierFailsEveryCommandExceptDuringInitialisation)
{
    Start(Profile::Plain);
    // Inverting the first byte of the card identifier record gives the foreign OEM identifier this
    // test needs.
    card->cardId[0] ^= 0xFF;
    EXPECT_EQ(CKR_GENERAL_ERROR, token->ConnectAndSetenv());
    Start(Profile::Plain);
    card->cardId[0] ^= 0xFF;
    EXPECT_EQ(CKR_DEVICE_ERROR, token->SelectFile(0x5D17));
    EXPECT_EQ(CKR_DEVICE_ERROR, token->SelectFile(0x5D17));
    // SetInPkiInit(true) lets the same card through. It is cleared again afterwards so the token
    // is left outside initialisation.
    token->SetInPkiInit(true);
    EXPECT_EQ(CKR_OK, token->SelectFile(0x5D17));
    token->SetInPkiInit(false);
}

TEST_F(TokenTest, BufferSizeByte)
{
    // Among these buffer size bytes, 0 and 1 give 1024, and only 4 and 8 give 4096.
    const std::pair<uint8_t, uint32_t> table[] = {{1, 1024}, {4, 4096}, {0, 1024}, {8, 4096}};
    for (const auto& row : table) {
        Start(Profile::Plain);
        card->bufferKb = row.first;
        ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
        EXPECT_EQ(row.second, token->BufSize()) << int(row.first);
    }
}

// ---- repairs ----

class RepairTest : public TokenTest {
protected:
    // One READ BINARY of 32 bytes at 0x40 from file 1234 on an open AES channel.
    CK_RV Read()
    {
        uint8_t data[0x20];
        // The mark is taken just before the read, so Count and Headers see only this read and its
        // repairs.
        mark = Mark();
        return token->ReadBinary(0x1234, data, 0x40, sizeof(data));
    }
    void Open()
    {
        Start(Profile::Aes);
        ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
        // Openings are counted from here, so the connection's own opening is not a reopening.
        openingsBefore = card->initializeUpdates;
    }
    int Reopenings() const { return card->initializeUpdates - openingsBefore; }
    size_t mark = 0;
    int openingsBefore = 0;
};

TEST_F(RepairTest, BrokenChannelIsReopenedAtMostThreeTimes)
{
    struct Row {
        int injected;
        CK_RV result;
        int reopenings;
        int reads;
    } rows[] = {{1, CKR_OK, 1, 2}, {2, CKR_OK, 2, 3}, {3, CKR_OK, 3, 4}, {4, CKR_DEVICE_ERROR, 3, 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.injected);
        Open();
        card->Inject(0xB0, 0x6988, r.injected);
        EXPECT_EQ(r.result, Read());
        EXPECT_EQ(r.reopenings, Reopenings());
        EXPECT_EQ(r.reads, Count(mark, 0xB0));
    }
}

TEST_F(RepairTest, LostSelectionIsRepairedOnce)
{
    Open();
    // One 6985 on READ: the channel is reopened once and the READ is sent again. The headers read
    // SELECT, READ, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE, SELECT, READ.
    card->Inject(0xB0, 0x6985, 1);
    EXPECT_EQ(CKR_OK, Read());
    EXPECT_EQ(1, Reopenings());
    EXPECT_EQ(2, Count(mark, 0xB0));
    // READ, then the re-selection (channel and ADF), then READ again.
    EXPECT_EQ((std::vector<std::string>{"0CA4", "0CB0", "8050", "8482", "0CA4", "0CB0"}), Headers(mark));

    Open();
    // A second 6985 in the same call is not repaired again and comes back as QXR_FILE_EXISTS.
    card->Inject(0xB0, 0x6985, 2);
    EXPECT_EQ(qx::QXR_FILE_EXISTS, Read());
    EXPECT_EQ(1, Reopenings());
    EXPECT_EQ(2, Count(mark, 0xB0));
}

TEST_F(RepairTest, RepeatAnswerReselectsWithoutResending)
{
    Open();
    // After 9403 the channel is reopened and the file and application re-selected, but the READ is
    // not resent, so the call ends in CKR_DEVICE_ERROR.
    card->Inject(0xB0, 0x9403, 1);
    EXPECT_EQ(CKR_DEVICE_ERROR, Read());
    EXPECT_EQ(1, Reopenings());
    EXPECT_EQ(1, Count(mark, 0xB0));
    EXPECT_EQ(2, Count(mark, 0xA4)) << "the file, then the application";
}

TEST_F(RepairTest, WithoutSecureMessagingNothingIsRepaired)
{
    Start(Profile::Plain);
    // On the plain card, 6985 maps to QXR_FILE_EXISTS after a single READ, and 6988 maps to
    // CKR_DEVICE_ERROR, with no retry.
    card->files[0x1234] = Bytes(0x100, 0);
    card->Inject(0xB0, 0x6985, 1);
    uint8_t data[0x20];
    const size_t m = Mark();
    EXPECT_EQ(qx::QXR_FILE_EXISTS, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
    EXPECT_EQ(1, Count(m, 0xB0));
    card->Inject(0xB0, 0x6988, 1);
    EXPECT_EQ(CKR_DEVICE_ERROR, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
}

// Auth manager stub: ReAuthenticate increments a counter owned by the fixture and returns the
// fixed result. Every other method returns 0.
class CountingAuth : public qx::IAuthManager {
public:
    explicit CountingAuth(int* calls, CK_RV result) : calls_(calls), result_(result) {}
    CK_RV ReAuthenticate() override
    {
        ++*calls_;
        return result_;
    }
    CK_RV GetRefByP11Type(CK_USER_TYPE, uint32_t*) override { return 0; }
    CK_RV GetRefByMiniDriverID(uint32_t, uint32_t*) override { return 0; }
    CK_RV GetChallenge(uint8_t*, CK_ULONG) override { return 0; }
    CK_RV ForgetChallenge() override { return 0; }
    CK_RV Authenticate(uint32_t, const uint8_t*, CK_ULONG, uint32_t) override { return 0; }
    CK_RV CancelAuthenticate() override { return 0; }
    CK_RV AuthenticateChallenge(uint32_t, const uint8_t*, CK_ULONG) override { return 0; }
    CK_RV SetLoginFlag(uint8_t) override { return 0; }
    CK_RV Deauthenticate(uint32_t) override { return 0; }
    CK_RV ChangeAuthenticator(uint32_t, const uint8_t*, CK_ULONG, const uint8_t*, CK_ULONG) override { return 0; }
    CK_RV UnblockAuthenticator(uint32_t, const uint8_t*, CK_ULONG) override { return 0; }
    CK_RV GetAuthInfo(uint32_t, qx::AuthInfo*) override { return 0; }
    CK_RV GetAuthMaxTries(uint32_t, uint32_t*) override { return 0; }
    CK_RV GetAuthLeftTries(uint32_t, uint32_t*) override { return 0; }
    CK_RV GetCacheUPinSha1(uint8_t*, uint32_t*) override { return 0; }
    CK_RV GetCachedPin(uint8_t*, uint32_t*) override { return 0; }
    CK_RV SetTries(uint32_t, uint8_t, uint8_t) override { return 0; }

private:
    int* calls_;
    CK_RV result_;
};

class ReAuthTest : public RepairTest {
protected:
    void TearDown() override
    {
        // The collaborator maker is global, so it is cleared before the base teardown to keep the
        // counting manager out of later tests.
        qx::GetTokenCollaboratorMakers().authManager = nullptr;
        RepairTest::TearDown();
    }
    void UseAuth(CK_RV result)
    {
        // The maker captures this, so each CountingAuth it makes counts into the fixture's calls
        // and returns the chosen result.
        qx::GetTokenCollaboratorMakers().authManager = [this, result](qx::IToken*) {
            return std::unique_ptr<qx::IAuthManager>(new CountingAuth(&calls, result));
        };
    }
    int calls = 0;
};

TEST_F(ReAuthTest, LostLogInIsRestoredOncePerCall)
{
    UseAuth(CKR_OK);
    Open();
    // Re-authentication is tried only for a user the token records as logged in.
    token->SetUserLoggedIn(true);
    card->Inject(0xB0, 0x6982, 1);
    EXPECT_EQ(CKR_OK, Read());
    EXPECT_EQ(1, calls);
    EXPECT_EQ(2, Count(mark, 0xB0));

    calls = 0;
    card->Inject(0xB0, 0x6982, 2);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Read());
    EXPECT_EQ(1, calls) << "a second 69 82 in the same call is returned";
    EXPECT_EQ(2, Count(mark, 0xB0));
}

TEST_F(ReAuthTest, LoggedOutOrFailedReAuthenticationReturnsTheStatus)
{
    UseAuth(CKR_OK);
    Open();
    // With no user logged in, 6982 returns CKR_USER_NOT_LOGGED_IN without calling ReAuthenticate.
    card->Inject(0xB0, 0x6982, 1);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Read());
    EXPECT_EQ(0, calls);

    UseAuth(CKR_PIN_INCORRECT);
    token->SetUserLoggedIn(true);
    // When ReAuthenticate fails, the READ is not resent and the call returns
    // CKR_USER_NOT_LOGGED_IN.
    card->Inject(0xB0, 0x6982, 1);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Read());
    EXPECT_EQ(1, Count(mark, 0xB0));
}

TEST_F(RepairTest, DeviceFailureIsADeviceError)
{
    // A card that stops answering (lost power, pulled out) is no bad argument.
    Open();
    card->FailDevice(0xB0);
    EXPECT_EQ(CKR_DEVICE_ERROR, Read());
}

TEST_F(RepairTest, PowerCycledCardIsRekeyedAndReselected)
{
    Open();
    // Expected headers: the first wrapped SELECT meets the lost channel. Then come INITIALIZE
    // UPDATE and EXTERNAL AUTHENTICATE, two SELECTs, and the READ.
    card->channelLost = true;  // another process reset the card
    EXPECT_EQ(CKR_OK, Read());
    EXPECT_EQ(1, Reopenings());
    EXPECT_EQ((std::vector<std::string>{"0CA4", "8050", "8482", "0CA4", "0CA4", "0CB0"}), Headers(mark));
    EXPECT_EQ(CKR_OK, Read()) << "and the next command needs nothing more";
    EXPECT_EQ(1, Reopenings());
}

// A power-up by someone else that only the device lock reports (no channel
// would tell): the next command re-selects the application first, and an
// uninitialised card, whose application cannot be selected, is opened afresh.
TEST_F(RepairTest, PowerUpReportedByTheDeviceLockIsRepairedBeforeTheCommand)
{
    for (bool selectable : {true, false}) {
        SCOPED_TRACE(selectable ? "application" : "no application");
        Start(Profile::Plain);
        card->files[0x1234] = Bytes(0x100, 0);
        ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
        uint8_t data[0x20];
        size_t m = Mark();
        ASSERT_EQ(CKR_OK, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
        const std::vector<std::string> plainRead = Headers(m);

        // powerUpPending makes the device lock report a power-up. In the unselectable case SELECT
        // answers 6A82 once, so the token opens afresh and a probe appears.
        device->powerUpPending = true;
        if (!selectable) card->Inject(0xA4, 0x6A82, 1);
        m = Mark();
        EXPECT_EQ(CKR_OK, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
        std::vector<std::string> repaired = Headers(m);
        ASSERT_GE(repaired.size(), plainRead.size());
        // The repaired call must end with exactly the plain read's headers, so the repair only
        // adds commands in front.
        EXPECT_EQ(plainRead, std::vector<std::string>(repaired.end() - long(plainRead.size()), repaired.end()));
        EXPECT_EQ("00A4", repaired.front()) << "the application first";
        EXPECT_EQ(selectable ? 0 : 1, Count(m, 0x84)) << "a fresh opening starts with its probe";

        m = Mark();
        EXPECT_EQ(CKR_OK, token->ReadBinary(0x1234, data, 0x40, sizeof(data)));
        EXPECT_EQ(plainRead, Headers(m)) << "reported once";
    }
}

// ---- copies into the caller's buffers ----

TEST_F(TokenTest, ResponsesNeverOverrunTheCallersBuffer)
{
    Start(Profile::Plain);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    qx::APDU getData(0x00, 0xCA, 0x01, 0x81, 0, nullptr, 0);
    uint8_t small[16];
    uint32_t length = sizeof(small);
    // The 32-byte GET DATA 0181 reply does not fit 16 bytes: the call returns kExchangeBadCommand
    // and sets length to 0. A 32-byte buffer then gets the whole reply.
    EXPECT_EQ(qx::kExchangeBadCommand, token->im_TransmitAPDU(getData, small, &length, true));
    EXPECT_EQ(0u, length);

    uint8_t exact[32];
    length = sizeof(exact);
    EXPECT_EQ(qx::SW_OK, token->im_TransmitAPDU(getData, exact, &length, true));
    EXPECT_EQ(32u, length);

    qx::APDU missing(0x00, 0xA4, 0x00, 0x00, 2, Hex("7777").data(), 0);
    length = sizeof(exact);
    EXPECT_EQ(qx::SW_FILE_NOT_FOUND, token->im_TransmitAPDU(missing, exact, &length, true));
    EXPECT_EQ(0u, length) << "no data to read after a failure";

    // GET DATA cuts a longer reply to the caller's buffer.
    card->cardId.resize(40, 0xEE);
    uint8_t cut[32];
    // The identifier record is padded to 40 bytes with EE. GET DATA cuts the reply to the 32-byte
    // buffer and still returns CKR_OK.
    EXPECT_EQ(CKR_OK, token->cmdGetData(qx::kTagCardId, cut, uint32_t(sizeof(cut))));
}

TEST_F(TokenTest, ShortCardIdRecordGivesNoSerial)
{
    Start(Profile::Plain);
    uint8_t serial[8];
    ASSERT_EQ(CKR_OK, token->GetSerialNumber(serial));
    EXPECT_EQ(B(kSerial, 8), B(serial, 8));
    // An 11-byte card identifier record yields no 8-byte serial, and the token then has no file
    // cache.
    card->cardId.resize(11);
    EXPECT_EQ(CKR_DEVICE_ERROR, token->GetSerialNumber(serial));
    EXPECT_EQ(nullptr, token->GetFileCache());
}

TEST_F(TokenTest, SecureReplyTooLongForTheCallerIsRefused)
{
    Start(Profile::Aes);
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    // Le 0x20 asks for 32 bytes. On the secure channel a 31-byte buffer is refused the same way as
    // on the plain card.
    qx::APDU read(0x00, 0xB0, 0x00, 0x40, 0, nullptr, 0x20);
    uint8_t small[31];
    uint32_t length = sizeof(small);
    EXPECT_EQ(qx::kExchangeBadCommand, token->im_TransmitAPDU(read, small, &length, false));
    EXPECT_EQ(0u, length);
}

// ---- token object ----

TEST_F(TokenTest, FactoryRefusesOtherVendorsAndKeepsTheDevice)
{
    auto* other = new ScriptedDevice("002:001");
    qx::CTokenZarq t;
    // Vendor 0x1234 is refused and the token keeps no device, so the test deletes the device
    // itself.
    EXPECT_FALSE(t.InitWithDevice(other, 0x1234, 0x5101));
    EXPECT_EQ(nullptr, t.GetDev());
    delete other;
    EXPECT_EQ(nullptr, qx::TokenFactory::CreateToken(nullptr));
}

TEST_F(TokenTest, ShortChunksByProductId)
{
    const std::pair<uint16_t, bool> table[] = {
        {0x5101, false}, {0x5104, false}, {0x5109, false}, {0x5102, true}, {0x0001, true}};
    for (const auto& row : table) {
        Start(Profile::Plain, row.first);
        EXPECT_EQ(row.second, token->ShortChunks()) << std::hex << row.first;
    }
}

TEST_F(TokenTest, LogoutByReference)
{
    Start(Profile::Plain);
    const uint8_t hash[24] = {1, 2, 3};
    struct Row {
        uint32_t reference;
        bool user, so;
    } rows[] = {{0x401, false, false}, {0x402, true, false}, {0x403, true, true}};
    // Every reference clears the cached PIN. With only the user then counting, 0x401 has logged
    // the user out, while 0x402 and 0x403 kept the user. With only the SO logged in, 0x401 and
    // 0x402 log the SO out and 0x403 keeps the SO.
    for (const Row& r : rows) {
        token->SetUserLoggedIn(true);
        token->SetSoLoggedIn(true);
        token->CacheUPin(hash, sizeof(hash));
        token->Logout(r.reference);
        uint8_t out[24];
        uint32_t length = 99;
        token->GetCachedPin(out, &length);
        EXPECT_EQ(0u, length) << std::hex << r.reference;
        token->SetSoLoggedIn(false);
        EXPECT_EQ(r.user, token->IsLogIn()) << std::hex << r.reference;
        token->SetUserLoggedIn(false);
        token->SetSoLoggedIn(true);
        token->Logout(r.reference);
        EXPECT_EQ(r.so, token->IsLogIn()) << std::hex << r.reference;
    }
}

TEST_F(TokenTest, MechanismListCountIsClampedToTheReplyAndTheTable)
{
    Start(Profile::Plain);
    // The reply is a 2-byte big-endian count followed by present 12-byte records. Each record
    // holds the big-endian type 0x100+i and eight fixed bytes.
    auto records = [](size_t count, size_t present) {
        Bytes r = {uint8_t(count >> 8), uint8_t(count)};
        for (size_t i = 0; i < present; ++i) {
            const uint32_t type = 0x100 + uint32_t(i);
            r.insert(r.end(), {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type), 0, 0, 0,
                               0x0F, 0, 0, 0, 1});
        }
        return r;
    };
    Bytes reply = records(50, 3);  // claims 50, carries 3
    auto handler = device->handler;
    // Answers GET DATA with P2 85 from reply and hands every other command to the previous
    // handler. reply is captured by reference, so reassigning it later changes the answer.
    device->handler = [&](const Bytes& c) {
        if (c.size() > 3 && c[1] == 0xCA && c[3] == 0x85) return Reply{reply};
        return handler(c);
    };
    uint32_t list[200];
    uint32_t count = 200;
    ASSERT_EQ(CKR_OK, token->GetMechanismHW(list, &count));
    // The claimed 50 is cut to the 3 records present, types 0x100 to 0x102. That is why 0x103 is
    // not supported below.
    EXPECT_EQ(3u, count);
    count = 3;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, token->GetMechanismHW(list, &count)) << "an exactly sized list is refused";
    EXPECT_TRUE(token->IsHardwareSupportAlg(0x102));
    EXPECT_FALSE(token->IsHardwareSupportAlg(0x103));
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, token->GetMechanismList(nullptr, &n));
    EXPECT_EQ(3u, n);
    CK_MECHANISM_TYPE types[3];
    n = 2;
    // QXR_BUFFER_TOO_SMALL still writes the needed count, 3, back into n.
    EXPECT_EQ(qx::QXR_BUFFER_TOO_SMALL, token->GetMechanismList(types, &n));
    EXPECT_EQ(3u, n);

    Start(Profile::Plain);
    // 170 records are both claimed and present, so only the 128-entry table limits the count.
    reply = records(170, 170);  // more than the 128-entry table
    handler = device->handler;
    device->handler = [&](const Bytes& c) {
        if (c.size() > 3 && c[1] == 0xCA && c[3] == 0x85) return Reply{reply};
        return handler(c);
    };
    count = 200;
    ASSERT_EQ(CKR_OK, token->GetMechanismHW(list, &count));
    EXPECT_EQ(128u, count);
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

// A device that counts its own destruction.
class CountedDevice : public ScriptedDevice {
public:
    // Increments the caller's counter when destroyed, so the test can see which devices were
    // deleted and when.
    CountedDevice(const char* name, int* deleted) : ScriptedDevice(name), deleted_(deleted) {}
    ~CountedDevice() override { ++*deleted_; }

private:
    int* deleted_;
};

TEST(TokenBase, DeviceOwnershipAndTemporaryDevices)
{
    // The expected total of three deletions is the first device, deleted by SetDev, the second,
    // deleted by the token's destructor, and temp, destroyed at the end of its own scope.
    int deleted = 0;
    {
        qx::CTokenZarq t;
        EXPECT_EQ("", t.GetSymbolLink());
        EXPECT_EQ(nullptr, t.PopTempDev());
        uint8_t pin[24];
        uint32_t length = 99;
        t.GetCachedPin(pin, &length);
        EXPECT_EQ(0u, length);

        t.SetDev(new CountedDevice("005:002", &deleted));
        EXPECT_EQ("005:002", t.GetSymbolLink());
        t.SetDev(new CountedDevice("006:002", &deleted));
        EXPECT_EQ(1, deleted) << "the first device went with SetDev";

        // temp lives on the stack; the token only borrows it between PushTempDev and PopTempDev.
        CountedDevice temp("007:002", &deleted);
        qx::qx_dev_t* own = t.GetDev();
        t.PushTempDev(&temp);
        EXPECT_EQ(&temp, t.GetDev());
        EXPECT_EQ("006:002", t.GetSymbolLink()) << "the identity stays the token's own device";
        EXPECT_EQ(&temp, t.PopTempDev());
        EXPECT_EQ(own, t.GetDev());

        ScriptedDevice same("006:002"), other("006:003");
        EXPECT_TRUE(t.IsSame(&same));
        EXPECT_FALSE(t.IsSame(&other));
        EXPECT_FALSE(t.IsSame(nullptr));
    }
    EXPECT_EQ(3, deleted) << "the token deletes its own device, never the temporary one";
}

TEST(TokenBase, CachedPinHashIsCutToItsField)
{
    qx::CTokenZarq t;
    uint8_t longHash[30];
    // The bytes run from 1 to 30, so the output shows exactly where the cut falls: 24 bytes
    // copied, out[24] left at 0.
    for (int i = 0; i < 30; ++i) longHash[i] = uint8_t(i + 1);
    t.CacheUPin(longHash, sizeof(longHash));
    uint8_t out[30] = {};
    uint32_t length = 0;
    t.GetCacheUPinSha1(out, &length);
    EXPECT_EQ(24u, length);
    EXPECT_EQ(Bytes(longHash, longHash + 24), Bytes(out, out + 24));
    EXPECT_EQ(0, out[24]);
}

TEST(TokenBase, AtrComparisonUnderMask)
{
    const uint8_t a[] = {0x3B, 0x88, 0x80, 0x01}, b[] = {0x3B, 0x89, 0x80, 0x02};
    const uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF}, some[] = {0xFF, 0xF0, 0xFF, 0x00};
    // Under mask some, byte 1 compares 0x80 with 0x80 and byte 3 is masked out, so the ATRs are
    // equal. Under mask all, the first difference, 0x88 against 0x89, gives -1, and swapping the
    // arguments gives 1.
    EXPECT_EQ(0, qx::IToken::ComPareAtr(a, b, 4, some));
    EXPECT_EQ(-1, qx::IToken::ComPareAtr(a, b, 4, all));
    EXPECT_EQ(1, qx::IToken::ComPareAtr(b, a, 4, all));
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

class LockingDevice : public ScriptedDevice {
public:
    using ScriptedDevice::ScriptedDevice;
    // Lock returns lockResult unchanged, and Unlock counts its calls, so a test can fail the
    // device lock and check whether it is released.
    uint32_t Lock() override { return lockResult; }
    uint32_t Unlock() override
    {
        ++unlocks;
        return 0;
    }
    uint32_t lockResult = 0;
    int unlocks = 0;
};

TEST(TokenLock, TokenMutexIsSharedByNameAndNeverLeftHeld)
{
    // The mutex name is the fixed prefix followed by the device's symbolic link, so both tokens on
    // "009:001" share it.
    const std::string name = std::string("aRuneZarq_pcsc_mutex_") + "009:001";
    auto* device = new LockingDevice("009:001");
    qx::CTokenZarq first;
    ASSERT_TRUE(first.InitWithDevice(device, qx::kZarqVendorId, 0x5101));
    qx::CTokenZarq second;  // the same reader seen again: opens the existing mutex
    ASSERT_TRUE(second.InitWithDevice(new LockingDevice("009:001"), qx::kZarqVendorId, 0x5101));

    // The observer opens the named mutex separately. TryLock returns 0 when it takes the lock, so
    // a nonzero result means the token holds it.
    qx::CProcessMutex observer;
    ASSERT_EQ(0u, observer.Open(name));
    ASSERT_EQ(CKR_OK, first.Lock());
    EXPECT_NE(0u, observer.TryLock()) << "held by the first token";
    ASSERT_EQ(CKR_OK, first.Unlock());
    ASSERT_EQ(0u, observer.TryLock());
    observer.Unlock();

    // Lock passes the device's failure code back unchanged.
    device->lockResult = 5;
    device->unlocks = 0;
    EXPECT_EQ(CK_RV(5), first.Lock());
    EXPECT_EQ(0, device->unlocks) << "a device lock that failed is not released";
    EXPECT_EQ(0u, observer.TryLock()) << "the token mutex is released after the failure";
    observer.Unlock();

    // A token never given a device has neither mutex nor device, so Lock cannot succeed.
    qx::CTokenZarq none;
    EXPECT_NE(CKR_OK, none.Lock()) << "no mutex and no device";
}

}  // namespace
}  // namespace qxtest
