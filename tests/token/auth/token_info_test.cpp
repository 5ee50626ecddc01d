// Token information against the emulated card: GetTokenInfo fields, the
// version byte cases, label cut and padding, flags and time-out round trips
// with the file's byte layout, the model text, and a token-information file
// that cannot be read.
#include <cstring>

#include "platform/oem_config.h"
#include "tests/token/auth/card_device.h"

namespace qxauth {
namespace {

// Copies exactly n bytes of a fixed-width CK_TOKEN_INFO field, which carries no terminating NUL,
// so trailing blanks stay and the comparison checks the padding as well as the text.
std::string Field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Pads with spaces to width n; callers pass only strings no longer than n, since n - s.size() is
// unsigned.
std::string Padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST_F(AuthTest, TokenInfoFieldsFromFileCardAndConfiguration)
{
    zemu::PersonalisationSpec spec;
    spec.label = "Team token";
    // The label comes from the personalisation, the memory size from the card profile, and model
    // and PIN lengths from the global configuration.
    Start(false, spec, [](zemu::CardProfile& p) { p.memoryKb = 64; });
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded("Team token", 32));
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Varnstone", 32));
    // strnlen caps the model at 16 bytes because the configured text need not end within the
    // field.
    const std::string model(qx::g_Config->tokenModel, strnlen(qx::g_Config->tokenModel, 16));
    EXPECT_EQ(Field(info.model, 16), Padded(model, 16));
    // Sixteen upper-case hex digits of the first eight serial bytes, plus room for the NUL that
    // snprintf writes and Field leaves out.
    char serial[17];
    const Bytes& s = card->Profile().serial;
    std::snprintf(serial, sizeof serial, "%02X%02X%02X%02X%02X%02X%02X%02X", s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                  s[7]);
    EXPECT_EQ(Field(info.serialNumber, 16), serial);
    EXPECT_EQ(info.flags, CK_FLAGS(0x0088040D));
    EXPECT_EQ(info.ulMaxPinLen, qx::g_Config->userPinMaxLen);
    EXPECT_EQ(info.ulMinPinLen, qx::g_Config->userPinMinLen);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0u);
    EXPECT_EQ(info.ulTotalPublicMemory % 1024, 0u);
    uint32_t freeSize = 0;
    EXPECT_EQ(token->GetFreePublicSize(&freeSize), CKR_OK);
    EXPECT_EQ(info.ulFreePublicMemory, freeSize);
    // utcTime is expected to be sixteen zero bytes, not blanks.
    EXPECT_EQ(Bytes(info.utcTime, info.utcTime + 16), Bytes(16, 0));
}

// v and w are written to bytes 12 and 13 of the card's data83; major and minor are the expected
// hardware version, which the firmware version must equal.
struct VersionRow {
    uint8_t v, w, major, minor;
};

TEST_F(AuthTest, VersionBytesGiveHardwareAndFirmwareVersion)
{
    // With w zero, 0x21 gives 2.1 and 0x01 gives 1.0, but 0x01 with w 5 gives 0.1, so the second
    // byte changes the result.
    for (const VersionRow& row : {VersionRow{0x21, 0x00, 2, 1}, VersionRow{0x01, 0x00, 1, 0},
                                  VersionRow{0x01, 0x05, 0, 1}, VersionRow{0x35, 0x07, 3, 5}}) {
        Start(false, {}, [&](zemu::CardProfile& p) {
            // resize keeps existing bytes and zero-fills up to 32, so indexes 12 and 13 exist.
            p.data83.resize(32, 0);
            p.data83[12] = row.v;
            p.data83[13] = row.w;
        });
        CK_TOKEN_INFO info;
        ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
        EXPECT_EQ(info.hardwareVersion.major, row.major) << int(row.v);
        EXPECT_EQ(info.hardwareVersion.minor, row.minor) << int(row.v);
        EXPECT_EQ(info.firmwareVersion.major, row.major);
        EXPECT_EQ(info.firmwareVersion.minor, row.minor);
        // Drops the token before the next row starts the card again.
        token.reset();
    }
}

TEST_F(AuthTest, LabelFlagsAndTimeOutKeepTheFileLayout)
{
    Start();
    // Forty characters go in and only the first 32 bytes reach the file, as the expected bytes
    // show.
    EXPECT_EQ(token->SetTokenInfoLabel("A label of forty characters, cut at 32!!"), CKR_OK);
    // 300000 is 0x000493E0, stored little-endian as E0 93 04 00; the flag 0x12345678 is likewise
    // stored as 78 56 34 12.
    EXPECT_EQ(token->SetTimeOut(300000), CKR_OK);
    EXPECT_EQ(token->SetTokenInfoFlag(0x12345678), CKR_OK);
    // Bytes on the card, written from the layout: label, flags LE, time-out LE, tail.
    EXPECT_EQ(AppFile(0x2460)->content,
              zemu::HexBytes("41206C6162656C206F6620666F72747920636861726163746572732C20637574 78563412 E0930400 "
                             "0000000000000000"));
    uint32_t v = 0;
    EXPECT_EQ(token->GetTimeOut(&v), CKR_OK);
    EXPECT_EQ(v, 300000u);
    EXPECT_EQ(token->GetTokenInfoFlag(&v), CKR_OK);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(token->SetTokenInfoLabel("short"), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded("short", 32));
    // A null label is refused rather than stored as empty.
    EXPECT_EQ(token->SetTokenInfoLabel(nullptr), CKR_ARGUMENTS_BAD);

    uint8_t model[16];
    // Both a 5-byte buffer and a null buffer give the too-small result; 16 bytes are enough.
    EXPECT_EQ(token->GetTokenModel(model, 5), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(token->GetTokenModel(nullptr, 16), qx::QXR_BUFFER_TOO_SMALL);
    ASSERT_EQ(token->GetTokenModel(model, 16), CKR_OK);
    EXPECT_EQ(Field(model, 16), Field(info.model, 16));

    // 32 label bytes, 4 flag bytes, 4 time-out bytes and 8 tail bytes make 48; byte 32 is the
    // first flag byte.
    Bytes record(48, 0x20);
    record[32] = 0x0D;
    // One byte short of the 48-byte layout is refused; the full record is then written unchanged.
    EXPECT_EQ(token->SetTokenInfo(record.data(), 47), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->SetTokenInfo(record.data(), 48), CKR_OK);
    EXPECT_EQ(AppFile(0x2460)->content, record);
}

TEST_F(AuthTest, UnreadableTokenInfoFailsTheLogInAndWritesNothing)
{
    Start(false, {}, [](zemu::CardProfile& p) { p.enforcement = zemu::Enforcement::Off; });
    // The card file behind "tkinfdir"/"tokeninfo" is gone; the table still names it.
    ASSERT_EQ(token->DeleteFile(0x2460), CKR_OK);
    uint32_t flags = 0;
    EXPECT_NE(token->GetTokenInfoFlag(&flags), CKR_OK);
    // Commands sent after this mark are counted by instruction byte, so the checks see only this
    // log-in's traffic.
    const size_t mark = Mark();
    const CK_RV rv = LogIn(qx::kUserPinRef, "12345678");
    EXPECT_NE(rv, CKR_OK);
    EXPECT_FALSE(token->IsLogIn());
    EXPECT_FALSE(Auth()->UserAuthenticated());
    EXPECT_EQ(Count(mark, 0xD6), 0);
    EXPECT_EQ(Count(mark, 0xE0), 0);
    // A wrong PIN is no better: the failure to read is reported, nothing written.
    EXPECT_NE(LogIn(qx::kUserPinRef, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Count(mark, 0xD6), 0);
    CK_TOKEN_INFO info;
    // Filling with 0xAB makes any write into the structure visible after the failing call.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_NE(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.label[0], 0xAB);  // untouched on failure
}

}  // namespace
}  // namespace qxauth
