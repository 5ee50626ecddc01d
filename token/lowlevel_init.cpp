// Low-level initialisation: erases the card and builds everything the
// module expects on a token, from the MF down to the token-information file.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

// The file system and the store are reached through the functions their
// layers register (token_file_access.h, the collaborator makers): nothing
// of the layers above is included here.
#include "platform/oem_config.h"
#include "platform/pin_hash.h"
#include "token/builtin_rsa_key.h"
#include "token/itoken.h"
#include "token/token_file_access.h"
#include "token/token_zarq.h"

namespace qx {

namespace {

// Fields of the packed initialisation record, by byte offset.
constexpr size_t kLabelPtrAt = 2;
constexpr size_t kSoPinPtrAt = 18;
constexpr size_t kUserPinPtrAt = 26;
constexpr size_t kSoTriesAt = 34;
constexpr size_t kUserTriesAt = 35;
constexpr size_t kInfoExtraAt = 63;
constexpr size_t kInfoExtraSize = 8;
// The try count is packed twice into one byte by InstallPin, one nibble each, so 15 is the largest
// count it can hold.
constexpr uint8_t kMaxTries = 15;

// Token-information record written by the initialisation.
constexpr size_t kInfoSize = 48;
// Layout of the 48 bytes: label at 0..31, flags at 32..35, time-out at 36..39, extra info at
// 40..47.
constexpr size_t kInfoLabelSize = 32;
constexpr size_t kInfoFlagsAt = 32;
constexpr size_t kInfoTimeOutAt = 36;
constexpr size_t kInfoExtraInfoAt = 40;
constexpr uint32_t kInitFlags = 0x88040D;

constexpr uint16_t kFidVersionFile = 0x2F01;
constexpr uint16_t kFidMfKeys = 0x3F01;
constexpr uint16_t kFidAdfKeys = 0x3F02;
constexpr uint16_t kFidPinTries = 0x9F00;
constexpr uint16_t kFidHashKey = 0xA000;
// The token table is created at this size and filled with zeros, so the store's first full refresh
// sees an empty table.
constexpr uint32_t kFileTableBytes = 1500;

// Key kinds of the card's key files.
constexpr uint8_t kKindChannelEnc = 1;
constexpr uint8_t kKindChannelMac = 2;
constexpr uint8_t kKindPin = 4;
constexpr uint8_t kKindSecret = 5;
// The tries file stores the user count first, then the SO count, in this id order.
constexpr uint8_t kUserPinId = 1;
constexpr uint8_t kSoPinId = 2;

// Access-rule words of the file-system objects: directory condition 1,
// file conditions 1 and 3, and the token-information rule (user and
// everyone read/write, SO read/write).
constexpr uint16_t kDirRule = 0x0000;
constexpr uint16_t kEveryoneReadUserWriteRule = 0xD000;
constexpr uint16_t kEveryoneReadAdminWriteRule = 0x9300;
constexpr uint16_t kTokenInfoRule = 0xDB00;

// This one GUID is written to the card by cmdSetHardGUID and also supplies the last 8 bytes of the
// cardid file.
constexpr char kCardGuid[] = "2D71C0E8-6A3F-4b19-B5E2-07C4D9A86E31";

// The three strings are borrowed pointers taken from the caller's record, so the record's strings
// must outlive the initialisation.
struct InitArgs {
    const char* label;
    const char* soPin;
    const char* userPin;
    uint8_t soTries;
    uint8_t userTries;
    uint8_t extra[kInfoExtraSize];
};

// The record is read by byte offset with memcpy, so none of its fields needs to be aligned in the
// caller's memory.
InitArgs ReadRecord(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record)
{
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(record);
    InitArgs a{};
    std::memcpy(&a.label, raw + kLabelPtrAt, sizeof(a.label));
    std::memcpy(&a.soPin, raw + kSoPinPtrAt, sizeof(a.soPin));
    std::memcpy(&a.userPin, raw + kUserPinPtrAt, sizeof(a.userPin));
    a.soTries = raw[kSoTriesAt];
    a.userTries = raw[kUserTriesAt];
    std::memcpy(a.extra, raw + kInfoExtraAt, kInfoExtraSize);
    return a;
}

// Everything is checked before the first command: a refused record leaves
// the card as it was.
CK_RV CheckArgs(const InitArgs& a)
{
    // An empty label is refused as well as a missing one, because the token-information label
    // would otherwise be all padding.
    if (!a.label || !a.soPin || !a.userPin || a.label[0] == 0) return CKR_ARGUMENTS_BAD;
    const size_t so = std::strlen(a.soPin), user = std::strlen(a.userPin);
    if (so < g_Config->soPinMinLen || so > g_Config->soPinMaxLen) return CKR_ARGUMENTS_BAD;
    if (user < g_Config->userPinMinLen || user > g_Config->userPinMaxLen) return CKR_ARGUMENTS_BAD;
    // Both counts must fall in 1..15. A value of 0 or 16 returns CKR_ARGUMENTS_BAD before the card
    // is touched.
    if (a.soTries < 1 || a.soTries > kMaxTries || a.userTries < 1 || a.userTries > kMaxTries) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

int HexValue(char c)
{
    // For example, 'b' gives 11; any non-hex character gives -1, which GuidTextBytes treats as
    // failure.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The GUID text as 16 bytes in text order; false unless 32 hex digits.
bool GuidTextBytes(const std::string& text, uint8_t out[16])
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes are skipped wherever they stand, so only the count of hex digits is checked.
        // Digits pair high nibble first: "AB" gives 0xA0, then 0xAB.
        if (text[i] == '-') continue;
        const int v = HexValue(text[i]);
        // The n >= 32 test stops a 33rd digit before it can write past out[15].
        if (v < 0 || n >= 32) return false;
        if (n % 2 == 0)
            out[n / 2] = static_cast<uint8_t>(v << 4);
        else
            out[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    return n == 32;
}

CK_RV cmdSetHardGUID(CTokenZarq& token, const std::string& text)
{
    // The 36 characters are 32 hex digits plus four dashes; any other length is refused before
    // parsing.
    if (text.size() != 36) return CKR_ARGUMENTS_BAD;
    uint8_t t[16];
    if (!GuidTextBytes(text, t)) return CKR_GENERAL_ERROR;
    // The first 4 bytes are reversed and the next two 2-byte groups are each swapped; the last 8
    // stay in text order.
    const uint8_t guid[16] = {t[3], t[2], t[1],  t[0],  t[5],  t[4],  t[7],  t[6],
                              t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
    std::vector<uint8_t> data = {0x30, 0x2F, 0x02, 0x01, 0x00, 0x16, 0x04, 0x4D,
                                 0x53, 0x46, 0x54, 0x30, 0x24, 0x04, 0x10};
    data.insert(data.end(), guid, guid + 16);
    data.insert(data.end(), {0x04, 0x10});
    // The record ends with the 16 GUID bytes again, each one inverted.
    for (uint8_t b : guid) data.push_back(static_cast<uint8_t>(~b));
    APDU apdu(0x00, 0xDA, 0x7F, 0x68, static_cast<uint32_t>(data.size()), data.data(), 0);
    return CardResult(token.im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

CK_RV InstallChannelKeys(CTokenZarq& token)
{
    // The encryption key is installed before the MAC key, and the second install is tried only if
    // the first succeeds.
    CK_RV rv = token.cmdInstallSecretKey(kKindChannelEnc, 0, 0x90, 0x90, g_Config->INIT_KEYenc, 16, 0, 0);
    if (rv == CKR_OK) rv = token.cmdInstallSecretKey(kKindChannelMac, 0, 0x90, 0x90, g_Config->INIT_KEYmac, 16, 0, 0);
    return rv;
}

CK_RV InstallPin(CTokenZarq& token, uint8_t id, uint8_t a2, const char* pin, uint8_t tries)
{
    std::vector<uint8_t> hash = GetPinHash(reinterpret_cast<const uint8_t*>(pin), std::strlen(pin));
    // A hash of any other length is refused before anything is sent to the card.
    if (hash.size() != kPinHashLength) return CKR_GENERAL_ERROR;
    const CK_RV rv = token.cmdInstallSecretKey(kKindPin, id, 0x90, a2, hash.data(), static_cast<uint32_t>(hash.size()),
                                               static_cast<uint8_t>(tries << 4 | tries), 0);
    // The hash copy is zeroed whether or not the install succeeded.
    std::fill(hash.begin(), hash.end(), 0);
    return rv;
}

CK_RV CreateCardObjects(CTokenZarq& token, const InitArgs& a, const uint8_t version[32])
{
    uint8_t name[16] = {};
    std::memcpy(name, "1PAY.SYS.DDF01", 14);
    // Every step below stops at the first failure and returns its code, leaving the card partly
    // built.
    CK_RV rv = token.cmdCreateDF(kFidMF, name, 16, 0x90, 0x90, 0x90);
    if (rv != CKR_OK) return rv;

    uint8_t versionFile[15];
    // Version bytes 7..17 (11 bytes) are followed by the 4-byte OEM id, giving a 15-byte file.
    std::memcpy(versionFile, version + 7, 11);
    std::memcpy(versionFile + 11, g_Config->oemId, 4);
    if ((rv = token.CreateFile(kFidVersionFile, sizeof versionFile, 0x90, 0x90, 0x90)) != CKR_OK) return rv;
    if ((rv = token.WriteBinary(kFidVersionFile, 0, versionFile, sizeof versionFile)) != CKR_OK) return rv;
    if ((rv = token.cmdCreateSecretFile(kFidMfKeys, 0x10, 0x90, 0x9F)) != CKR_OK) return rv;
    if ((rv = InstallChannelKeys(token)) != CKR_OK) return rv;

    std::memset(name, 0, sizeof name);
    std::memcpy(name, "VARNSTONE-QXPK", 14);
    if ((rv = token.cmdCreateDF(kFidADF, name, 127, 0x90, 0x96, 0x96)) != CKR_OK) return rv;
    const std::vector<uint8_t> table(kFileTableBytes, 0);
    if ((rv = token.CreateFile(kFidTokenTable, kFileTableBytes, 0x90, 0x96, 0x96)) != CKR_OK) return rv;
    if ((rv = token.WriteBinary(kFidTokenTable, 0, table.data(), kFileTableBytes)) != CKR_OK) return rv;
    if ((rv = token.cmdCreateSecretFile(kFidAdfKeys, 0x60, 0x90, 0x9F)) != CKR_OK) return rv;
    // The channel keys are installed again, this time after the ADF's key file has been created.
    if ((rv = InstallChannelKeys(token)) != CKR_OK) return rv;

    // The user PIN is installed before the SO PIN. Each gets its own hashed value and try count.
    if ((rv = InstallPin(token, kUserPinId, 0x96, a.userPin, a.userTries)) != CKR_OK) return rv;
    if ((rv = InstallPin(token, kSoPinId, 0xB8, a.soPin, a.soTries)) != CKR_OK) return rv;
    const uint8_t tries[2] = {a.userTries, a.soTries};
    if ((rv = token.CreateFile(kFidPinTries, sizeof tries, 0x90, 0x96, 0x96)) != CKR_OK) return rv;
    if ((rv = token.WriteBinary(kFidPinTries, 0, tries, sizeof tries)) != CKR_OK) return rv;

    const uint8_t zeros[32] = {};
    // Ids 0x11..0x1B (11 keys) are installed as 32 zero bytes, and ids 0x01..0x0B (11 keys) as 24
    // zero bytes.
    for (uint8_t id = 0x11; id <= 0x1B; ++id)
        if ((rv = token.cmdInstallSecretKey(kKindSecret, id, 0xB6, 0xB6, zeros, 32, 0, 0)) != CKR_OK) return rv;
    for (uint8_t id = 0x01; id <= 0x0B; ++id)
        if ((rv = token.cmdInstallSecretKey(kKindSecret, id, 0xB6, 0xB6, zeros, 24, 0, 0)) != CKR_OK) return rv;

    const bool big = token.FipsKdf();
    // FipsKdf selects both the key-file size and which built-in key is written: 2048 or 1024 bits.
    const uint16_t bits = big ? 2048 : 1024;
    if ((rv = token.cmdCreateAsymKeyPriFile(kFidHashKey, 1, bits, 0x96, 0x90, 0xBF)) != CKR_OK) return rv;
    const BuiltInRsaKey& key = big ? kBuiltInRsa2048 : kBuiltInRsa1024;
    const std::vector<uint8_t> modulus(key.modulus, key.modulus + key.length);
    std::vector<uint8_t> d(key.privateExponent, key.privateExponent + key.length);
    rv = token.RSAWritePrvKey(kFidHashKey, modulus, d,
                              {std::begin(kBuiltInRsaPublicExponent), std::end(kBuiltInRsaPublicExponent)}, false);
    // The private exponent copy is zeroed before the result is checked, so it is cleared on
    // failure too.
    std::fill(d.begin(), d.end(), 0);
    if (rv != CKR_OK) return rv;
    return cmdSetHardGUID(token, kCardGuid);
}

CK_RV CreateFileSystemObjects(CTokenZarq& token, IFileSystem* fs)
{
    const TokenFileAccess& access = GetTokenFileAccess();
    // Missing file access functions or a missing file system fail with CKR_GENERAL_ERROR before
    // any object is created.
    if (!fs || !access.createDirectory || !access.createFile || !access.write) return CKR_GENERAL_ERROR;
    CK_RV rv;
    for (const char* dir : {"mscp", "pkcs11", "internal"})
        if ((rv = access.createDirectory(fs, dir, kDirRule)) != CKR_OK) return rv;
    if ((rv = access.createFile(fs, "mscp", "cmapfile", 0, 3072, kEveryoneReadUserWriteRule)) != CKR_OK) return rv;
    if ((rv = access.createFile(fs, "internal", "containermap", 1024, 1024, kEveryoneReadUserWriteRule)) != CKR_OK)
        return rv;
    if ((rv = access.createFile(fs, "", "cardid", 16, 16, kEveryoneReadAdminWriteRule)) != CKR_OK) return rv;
    if ((rv = access.createDirectory(fs, "tkinfdir", kDirRule)) != CKR_OK) return rv;
    if ((rv = access.createFile(fs, "tkinfdir", "tokeninfo", 48, 48, kTokenInfoRule)) != CKR_OK) return rv;

    uint8_t guid[16];
    GuidTextBytes(kCardGuid, guid);
    uint8_t cardId[16];
    // If the serial cannot be read, the first 8 GUID bytes stand in for it. Either way, bytes
    // 8..15 come from the GUID.
    if (token.GetSerialNumber(cardId) != CKR_OK) std::memcpy(cardId, guid, 8);
    std::memcpy(cardId + 8, guid + 8, 8);
    return access.write(fs, "", "cardid", 0, cardId, sizeof cardId);
}

// Refreshes the token's store (`full`: reloads its file table).
CK_RV RefreshStore(IStore* store, bool full)
{
    const auto& refresh = GetTokenCollaboratorMakers().refreshStore;
    // A missing store or missing refresh function is reported as CKR_GENERAL_ERROR.
    if (!store || !refresh) return CKR_GENERAL_ERROR;
    return refresh(store, full);
}

CK_RV PkiInit(CTokenZarq& token, const InitArgs& a)
{
    CK_RV rv = CheckArgs(a);
    if (rv != CKR_OK) return rv;
    if (token.isBioActive() && (rv = token.doClearFinger()) != CKR_OK) return rv;
    // The MF is deleted only if it can be selected, so a blank card goes straight on. A failed
    // delete stops the run.
    if (token.SelectFile(kFidMF) == CKR_OK && (rv = token.DeleteFile(kFidMF)) != CKR_OK) return rv;
    // Both log-in states are cleared because the PINs they were based on are about to be replaced.
    token.SetUserLoggedIn(false);
    token.SetSoLoggedIn(false);
    if (token.SmOn() && (rv = token.GetInitKey(g_Config->INIT_KEYenc, g_Config->INIT_KEYmac)) != CKR_OK) return rv;

    uint8_t version[32] = {};
    uint32_t length = sizeof version;
    if ((rv = token.cmdGetData(kTagVersion, version, &length)) != CKR_OK) return rv;
    if ((rv = CreateCardObjects(token, a, version)) != CKR_OK) return rv;

    IStore* store = token.GetStore();
    // The full refresh makes the store reload the zeroed token table just created, which must
    // happen before the file system objects are added.
    if ((rv = RefreshStore(store, true)) != CKR_OK) return rv;
    if ((rv = CreateFileSystemObjects(token, token.GetFileSystem())) != CKR_OK) return rv;

    uint8_t info[kInfoSize] = {};
    // The label is padded with spaces to 32 bytes and cut at 32. A 40-character label keeps its
    // first 32.
    std::memset(info, ' ', kInfoLabelSize);
    std::memcpy(info, a.label, std::min(std::strlen(a.label), kInfoLabelSize));
    // The flag word is stored least significant byte first.
    for (int i = 0; i < 4; ++i) info[kInfoFlagsAt + i] = static_cast<uint8_t>(kInitFlags >> (8 * i));
    std::memset(info + kInfoTimeOutAt, 0, 4);
    std::memcpy(info + kInfoExtraInfoAt, a.extra, kInfoExtraSize);
    if ((rv = token.SetTokenInfo(info, sizeof info)) != CKR_OK) return rv;

    if ((rv = RefreshStore(store, false)) != CKR_OK) return rv;
    // MF is selected before ADF, so the ADF is left as the current file.
    if ((rv = token.SelectFile(kFidMF)) != CKR_OK) return rv;
    return token.SelectFile(kFidADF);
}

}  // namespace

CK_RV CTokenZarq::LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record)
{
    if (!record) return CKR_GENERAL_ERROR;
    const InitArgs args = ReadRecord(record);
    // The in-initialisation mark is set only for the run and cleared on every return path of
    // PkiInit.
    SetInPkiInit(true);
    const CK_RV rv = PkiInit(*this, args);
    SetInPkiInit(false);
    return rv;
}

}  // namespace qx
