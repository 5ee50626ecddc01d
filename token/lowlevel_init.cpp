// Low-level initialisation: erases the card and builds everything the
// module expects on a token, from the MF down to the token-information file.
#include <cstring>
#include <string>
#include <vector>

// The file system and store are reached only through their abstract
// interfaces (header-only): the token links nothing of the layers above.
#include "common/fs/ifile_system.h"
#include "common/obj_store/istore.h"
#include "platform/oem_config.h"
#include "platform/pin_hash.h"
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
constexpr uint8_t kMaxTries = 15;

// Token-information record written by the initialisation.
constexpr size_t kInfoSize = 48;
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
constexpr uint32_t kFileTableBytes = 1500;

// Key kinds of the card's key files.
constexpr uint8_t kKindChannelEnc = 1;
constexpr uint8_t kKindChannelMac = 2;
constexpr uint8_t kKindPin = 4;
constexpr uint8_t kKindSecret = 5;
constexpr uint8_t kUserPinId = 1;
constexpr uint8_t kSoPinId = 2;

// Access-rule words of the file-system objects: directory condition 1,
// file conditions 1 and 3, and the token-information rule (user and
// everyone read/write, SO read/write).
constexpr uint16_t kDirRule = 0x0000;
constexpr uint16_t kEveryoneReadUserWriteRule = 0xD000;
constexpr uint16_t kEveryoneReadAdminWriteRule = 0x9300;
constexpr uint16_t kTokenInfoRule = 0xDB00;

constexpr char kCardGuid[] = "2D71C0E8-6A3F-4b19-B5E2-07C4D9A86E31";

// The module's built-in RSA keys for file A000 (the 1024-bit pair is the
// one the card digest service installs).
constexpr uint8_t kBuiltIn1024Modulus[128] = {
    0xAF, 0x78, 0x77, 0xD1, 0x2F, 0x2C, 0x53, 0xD0, 0x09, 0x7C, 0xD6, 0x5A, 0x68, 0xDC, 0xC1, 0x2A,
    0x73, 0x71, 0x13, 0xE5, 0x3E, 0x01, 0xDD, 0xB0, 0x8F, 0x52, 0x0D, 0xAF, 0x6D, 0x8F, 0x16, 0x33,
    0xBA, 0xDC, 0x2D, 0x9E, 0x57, 0xE9, 0xA1, 0x17, 0x32, 0x9E, 0x5A, 0x9D, 0x3C, 0x31, 0x64, 0x98,
    0x4C, 0x8A, 0xB8, 0xEA, 0xBB, 0xCC, 0x6D, 0xAE, 0x4B, 0xA5, 0xAF, 0xDC, 0xA2, 0x51, 0x3A, 0xE1,
    0xA4, 0x93, 0xD5, 0x4B, 0x9A, 0x98, 0xBC, 0xCC, 0x13, 0x5F, 0x3F, 0xE9, 0xAD, 0x73, 0xAC, 0xE5,
    0x8D, 0x10, 0x9D, 0x67, 0x8B, 0x9D, 0x46, 0x89, 0x73, 0x55, 0x21, 0xD4, 0x7E, 0xCD, 0xDF, 0x67,
    0xA9, 0xDD, 0x30, 0x4D, 0x9B, 0xD6, 0x65, 0xE3, 0x22, 0xAD, 0x48, 0xB2, 0x4D, 0xA2, 0xBF, 0x49,
    0xDD, 0x4F, 0xCB, 0x1E, 0x7A, 0x31, 0xD6, 0x10, 0x65, 0x3B, 0xD8, 0x31, 0xA3, 0x65, 0xD8, 0x17};
constexpr uint8_t kBuiltIn1024PrivateExponent[128] = {
    0x0D, 0x02, 0x76, 0x87, 0xB8, 0xE2, 0xA5, 0x78, 0x28, 0x2B, 0xEC, 0x4C, 0x99, 0xB7, 0xBC, 0x4E,
    0xA4, 0x6E, 0x7E, 0xD6, 0x21, 0x49, 0xCC, 0x20, 0xFA, 0x0F, 0x50, 0x5A, 0x70, 0x5A, 0x0A, 0x80,
    0x5D, 0x5B, 0x53, 0xBA, 0x88, 0xB4, 0x16, 0xB0, 0x7C, 0x9D, 0x47, 0x04, 0x9F, 0x60, 0xDE, 0x1F,
    0x78, 0x95, 0x54, 0x6E, 0x7A, 0xEC, 0x06, 0x39, 0xC4, 0xFC, 0x0C, 0xD4, 0xE3, 0xE7, 0xF7, 0xE0,
    0x81, 0x80, 0xA2, 0xE2, 0xF5, 0x5C, 0x2B, 0x02, 0x8F, 0x95, 0x9C, 0x40, 0x1D, 0x38, 0x43, 0xEB,
    0x2C, 0x72, 0x63, 0xD8, 0x16, 0x2B, 0x4D, 0xEC, 0xBB, 0xBF, 0x39, 0xD0, 0x32, 0x2C, 0xDB, 0xF8,
    0x78, 0x6D, 0x8F, 0x7D, 0x0D, 0x74, 0x7A, 0x2A, 0x37, 0xD4, 0x29, 0x81, 0x2E, 0x97, 0x89, 0x83,
    0x49, 0x8E, 0xCB, 0xFB, 0xCB, 0x64, 0x9C, 0x24, 0xD7, 0x03, 0xDB, 0x6A, 0xB3, 0x7C, 0x04, 0x91};
constexpr uint8_t kBuiltIn2048Modulus[256] = {
    0xBA, 0x4D, 0xDD, 0x97, 0x36, 0x46, 0x89, 0x3D, 0x2A, 0x18, 0x34, 0x5E, 0xC6, 0xFD, 0xFD, 0x1E,
    0xDD, 0xE7, 0xF8, 0x8B, 0x2B, 0xE9, 0x2B, 0x66, 0x2D, 0x48, 0x39, 0x80, 0x8B, 0x77, 0xE2, 0x85,
    0x5E, 0x94, 0xFE, 0xCD, 0x9B, 0x65, 0x3F, 0x4B, 0x9C, 0x65, 0x1F, 0x48, 0x34, 0x0B, 0x72, 0x3F,
    0xA8, 0x3B, 0xE8, 0x13, 0x77, 0x87, 0xEB, 0xDB, 0xCD, 0x6B, 0x54, 0xE5, 0x37, 0x6D, 0xD7, 0xBB,
    0xAD, 0x8C, 0x37, 0x25, 0xA6, 0x94, 0x0E, 0xDC, 0xDA, 0x54, 0xC1, 0x52, 0x71, 0xB3, 0x6B, 0x16,
    0xAB, 0x8A, 0xF1, 0xC8, 0xAF, 0x6D, 0x07, 0x98, 0xB0, 0xDD, 0x9F, 0x9E, 0xE0, 0xD2, 0xEC, 0xD0,
    0x6C, 0x1B, 0xAB, 0x00, 0x77, 0xC7, 0xE0, 0x02, 0x1E, 0x7B, 0xD2, 0x08, 0xDC, 0xCE, 0x72, 0x38,
    0x5B, 0x45, 0x83, 0xFF, 0x5F, 0x8B, 0x00, 0xE2, 0x1F, 0x24, 0x19, 0x54, 0xA0, 0x9E, 0x5D, 0x4C,
    0xE5, 0x59, 0xE7, 0x13, 0xAD, 0x18, 0x85, 0xDC, 0x0A, 0xA4, 0xC4, 0xB6, 0x43, 0x75, 0x46, 0xB0,
    0x7A, 0x03, 0x77, 0xF0, 0xEA, 0xB8, 0x90, 0xAA, 0x38, 0x08, 0xC8, 0xA4, 0x03, 0x5D, 0x8F, 0xFD,
    0x3F, 0x82, 0x8B, 0x6B, 0xAE, 0xF0, 0x40, 0xFF, 0x14, 0xA4, 0x09, 0xA7, 0xE8, 0xA2, 0x76, 0x98,
    0x4C, 0xD0, 0x01, 0x40, 0x66, 0x5A, 0xC5, 0x35, 0xC3, 0x8A, 0x23, 0x20, 0xED, 0x47, 0x1A, 0x7F,
    0xCA, 0x4E, 0x11, 0x05, 0x2C, 0xC5, 0x02, 0xD3, 0x0C, 0x43, 0xD2, 0xE7, 0xEA, 0x85, 0xF7, 0x56,
    0xF4, 0xA8, 0xAC, 0x02, 0x4E, 0x3C, 0x03, 0x45, 0xFE, 0xFF, 0x70, 0x3E, 0x66, 0x40, 0xDC, 0x3B,
    0x9F, 0xD1, 0xA7, 0x88, 0x8F, 0x4D, 0x3A, 0x73, 0x3C, 0x47, 0x62, 0x5D, 0x57, 0x8C, 0x52, 0x74,
    0x3A, 0xD3, 0xA5, 0x87, 0xA9, 0x98, 0x92, 0xF9, 0xF3, 0x0D, 0xDC, 0xDD, 0x3E, 0xFF, 0x97, 0xE3};
constexpr uint8_t kBuiltIn2048PrivateExponent[256] = {
    0x0E, 0x8F, 0x9A, 0x68, 0xEB, 0x46, 0xE2, 0x60, 0x0E, 0x43, 0xB1, 0x08, 0x27, 0xFB, 0xB4, 0x46,
    0x59, 0x7D, 0x51, 0x64, 0x28, 0x8C, 0xED, 0xFA, 0xEB, 0x96, 0xC5, 0xAE, 0x6C, 0x78, 0x1F, 0x68,
    0xB6, 0xC6, 0x8F, 0x64, 0x53, 0x7D, 0x10, 0xD0, 0x35, 0xE0, 0xD8, 0xC1, 0x39, 0xC1, 0x71, 0x44,
    0x54, 0xBF, 0x9B, 0x39, 0x0B, 0x9D, 0x15, 0xCB, 0xEA, 0x9C, 0xB5, 0x18, 0x6B, 0x2C, 0xCC, 0x71,
    0x30, 0x89, 0xBB, 0xCA, 0x57, 0x60, 0x22, 0xB4, 0x93, 0xE3, 0x39, 0x99, 0x84, 0xD0, 0x75, 0xE7,
    0x62, 0x30, 0x97, 0x0A, 0xCD, 0x31, 0xDE, 0x27, 0xA0, 0x1F, 0x2F, 0x8E, 0xBE, 0x84, 0xA3, 0x19,
    0xFB, 0xC6, 0x6D, 0x26, 0xE4, 0x0B, 0x12, 0x50, 0xD2, 0xC0, 0x1B, 0xB4, 0xDC, 0x9E, 0x78, 0x0D,
    0x3B, 0xE3, 0xA2, 0xD8, 0x43, 0xF2, 0x91, 0xCC, 0x45, 0x37, 0x25, 0x91, 0xAD, 0xDC, 0xB8, 0x19,
    0x9C, 0x7D, 0x74, 0x96, 0x84, 0xCE, 0x75, 0xF1, 0x68, 0xFB, 0xB0, 0x46, 0x42, 0x29, 0x2B, 0x6C,
    0xE8, 0x12, 0x3A, 0xEE, 0xBD, 0x0B, 0x67, 0xE0, 0x87, 0x87, 0xCA, 0x9E, 0x1D, 0x35, 0x08, 0x1D,
    0xC9, 0x7B, 0x2A, 0x46, 0x9C, 0x3F, 0xD8, 0xF4, 0x5B, 0xE6, 0x67, 0x44, 0xE1, 0x9D, 0xD8, 0x7A,
    0x3A, 0xB6, 0x4F, 0x4B, 0x6B, 0xBD, 0xE7, 0x2E, 0x7A, 0x3D, 0x47, 0xA2, 0x0B, 0xFD, 0xC7, 0x75,
    0x96, 0x42, 0x75, 0x92, 0x0B, 0x29, 0x5C, 0x71, 0x0A, 0x9B, 0x44, 0x6E, 0xEB, 0xA0, 0xDF, 0x63,
    0x43, 0xFD, 0xD2, 0xE2, 0x76, 0x0B, 0xA2, 0x40, 0x8D, 0x87, 0xB4, 0x96, 0xC4, 0x49, 0x69, 0xA7,
    0x47, 0x48, 0xE0, 0x4B, 0x8C, 0xE6, 0x75, 0x98, 0x21, 0x43, 0xCC, 0xB5, 0x16, 0xFD, 0xEC, 0xBD,
    0x6A, 0x6B, 0x70, 0xC8, 0x18, 0x72, 0xDF, 0x82, 0x24, 0xC7, 0x33, 0x2C, 0x09, 0x24, 0x12, 0x45};

struct InitArgs {
    const char* label;
    const char* soPin;
    const char* userPin;
    uint8_t soTries;
    uint8_t userTries;
    uint8_t extra[kInfoExtraSize];
};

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
    if (!a.label || !a.soPin || !a.userPin || a.label[0] == 0) return CKR_ARGUMENTS_BAD;
    const size_t so = std::strlen(a.soPin), user = std::strlen(a.userPin);
    if (so < g_Config->soPinMinLen || so > g_Config->soPinMaxLen) return CKR_ARGUMENTS_BAD;
    if (user < g_Config->userPinMinLen || user > g_Config->userPinMaxLen) return CKR_ARGUMENTS_BAD;
    if (a.soTries < 1 || a.soTries > kMaxTries || a.userTries < 1 || a.userTries > kMaxTries)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

int HexValue(char c)
{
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
        if (text[i] == '-') continue;
        const int v = HexValue(text[i]);
        if (v < 0 || n >= 32) return false;
        if (n % 2 == 0) out[n / 2] = static_cast<uint8_t>(v << 4);
        else out[n / 2] |= static_cast<uint8_t>(v);
        ++n;
    }
    return n == 32;
}

CK_RV cmdSetHardGUID(CTokenZarq& token, const std::string& text)
{
    if (text.size() != 36) return CKR_ARGUMENTS_BAD;
    uint8_t t[16];
    if (!GuidTextBytes(text, t)) return CKR_GENERAL_ERROR;
    const uint8_t guid[16] = {t[3], t[2], t[1], t[0], t[5], t[4], t[7], t[6],
                              t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
    std::vector<uint8_t> data = {0x30, 0x2F, 0x02, 0x01, 0x00, 0x16, 0x04, 0x4D, 0x53, 0x46, 0x54,
                                 0x30, 0x24, 0x04, 0x10};
    data.insert(data.end(), guid, guid + 16);
    data.insert(data.end(), {0x04, 0x10});
    for (uint8_t b : guid) data.push_back(static_cast<uint8_t>(~b));
    APDU apdu(0x00, 0xDA, 0x7F, 0x68, static_cast<uint32_t>(data.size()), data.data(), 0);
    return CardResult(token.im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

CK_RV InstallChannelKeys(CTokenZarq& token)
{
    CK_RV rv = token.cmdInstallSecretKey(kKindChannelEnc, 0, 0x90, 0x90, g_Config->INIT_KEYenc, 16, 0, 0);
    if (rv == CKR_OK) rv = token.cmdInstallSecretKey(kKindChannelMac, 0, 0x90, 0x90, g_Config->INIT_KEYmac, 16, 0, 0);
    return rv;
}

CK_RV InstallPin(CTokenZarq& token, uint8_t id, uint8_t a2, const char* pin, uint8_t tries)
{
    std::vector<uint8_t> hash = GetPinHash(reinterpret_cast<const uint8_t*>(pin), std::strlen(pin));
    if (hash.size() != kPinHashLength) return CKR_GENERAL_ERROR;
    const CK_RV rv = token.cmdInstallSecretKey(kKindPin, id, 0x90, a2, hash.data(), static_cast<uint32_t>(hash.size()),
                                               static_cast<uint8_t>(tries << 4 | tries), 0);
    std::fill(hash.begin(), hash.end(), 0);
    return rv;
}

CK_RV CreateCardObjects(CTokenZarq& token, const InitArgs& a, const uint8_t version[32])
{
    uint8_t name[16] = {};
    std::memcpy(name, "1PAY.SYS.DDF01", 14);
    CK_RV rv = token.cmdCreateDF(kFidMF, name, 16, 0x90, 0x90, 0x90);
    if (rv != CKR_OK) return rv;

    uint8_t versionFile[15];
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
    if ((rv = InstallChannelKeys(token)) != CKR_OK) return rv;

    if ((rv = InstallPin(token, kUserPinId, 0x96, a.userPin, a.userTries)) != CKR_OK) return rv;
    if ((rv = InstallPin(token, kSoPinId, 0xB8, a.soPin, a.soTries)) != CKR_OK) return rv;
    const uint8_t tries[2] = {a.userTries, a.soTries};
    if ((rv = token.CreateFile(kFidPinTries, sizeof tries, 0x90, 0x96, 0x96)) != CKR_OK) return rv;
    if ((rv = token.WriteBinary(kFidPinTries, 0, tries, sizeof tries)) != CKR_OK) return rv;

    const uint8_t zeros[32] = {};
    for (uint8_t id = 0x11; id <= 0x1B; ++id)
        if ((rv = token.cmdInstallSecretKey(kKindSecret, id, 0xB6, 0xB6, zeros, 32, 0, 0)) != CKR_OK) return rv;
    for (uint8_t id = 0x01; id <= 0x0B; ++id)
        if ((rv = token.cmdInstallSecretKey(kKindSecret, id, 0xB6, 0xB6, zeros, 24, 0, 0)) != CKR_OK) return rv;

    const bool big = token.FipsKdf();
    const uint16_t bits = big ? 2048 : 1024;
    if ((rv = token.cmdCreateAsymKeyPriFile(kFidHashKey, 1, bits, 0x96, 0x90, 0xBF)) != CKR_OK) return rv;
    const std::vector<uint8_t> modulus = big ? std::vector<uint8_t>(kBuiltIn2048Modulus, kBuiltIn2048Modulus + 256)
                                             : std::vector<uint8_t>(kBuiltIn1024Modulus, kBuiltIn1024Modulus + 128);
    std::vector<uint8_t> d = big ? std::vector<uint8_t>(kBuiltIn2048PrivateExponent, kBuiltIn2048PrivateExponent + 256)
                                 : std::vector<uint8_t>(kBuiltIn1024PrivateExponent, kBuiltIn1024PrivateExponent + 128);
    rv = token.RSAWritePrvKey(kFidHashKey, modulus, d, {0x00, 0x01, 0x00, 0x01}, false);
    std::fill(d.begin(), d.end(), 0);
    if (rv != CKR_OK) return rv;
    return cmdSetHardGUID(token, kCardGuid);
}

CK_RV CreateFileSystemObjects(CTokenZarq& token, IFileSystem& fs)
{
    uint32_t cookie = 0;
    const tagTEMPACL dirAcl(kDirRule);
    CK_RV rv;
    for (const char* dir : {"mscp", "pkcs11", "internal"})
        if ((rv = fs.CreateDirectory(dir, dirAcl, cookie)) != CKR_OK) return rv;
    if ((rv = fs.CreateFile("mscp", "cmapfile", 0, 3072, tagTEMPACL(kEveryoneReadUserWriteRule), cookie)) != CKR_OK)
        return rv;
    if ((rv = fs.CreateFile("internal", "containermap", 1024, 1024, tagTEMPACL(kEveryoneReadUserWriteRule), cookie)) !=
        CKR_OK)
        return rv;
    if ((rv = fs.CreateFile("", "cardid", 16, 16, tagTEMPACL(kEveryoneReadAdminWriteRule), cookie)) != CKR_OK) return rv;
    if ((rv = fs.CreateDirectory("tkinfdir", dirAcl, cookie)) != CKR_OK) return rv;
    if ((rv = fs.CreateFile("tkinfdir", "tokeninfo", 48, 48,
                            tagTEMPACL(kTokenInfoRule), cookie)) != CKR_OK)
        return rv;

    uint8_t guid[16];
    GuidTextBytes(kCardGuid, guid);
    uint8_t cardId[16];
    if (token.GetSerialNumber(cardId) != CKR_OK) std::memcpy(cardId, guid, 8);
    std::memcpy(cardId + 8, guid + 8, 8);
    return fs.WriteFile("", "cardid", 0, cardId, sizeof cardId, cookie);
}

CK_RV PkiInit(CTokenZarq& token, const InitArgs& a)
{
    CK_RV rv = CheckArgs(a);
    if (rv != CKR_OK) return rv;
    if (token.isBioActive() && (rv = token.doClearFinger()) != CKR_OK) return rv;
    if (token.SelectFile(kFidMF) == CKR_OK && (rv = token.DeleteFile(kFidMF)) != CKR_OK) return rv;
    token.SetUserLoggedIn(false);
    token.SetSoLoggedIn(false);
    if (token.SmOn() && (rv = token.GetInitKey(g_Config->INIT_KEYenc, g_Config->INIT_KEYmac)) != CKR_OK) return rv;

    uint8_t version[32] = {};
    uint32_t length = sizeof version;
    if ((rv = token.cmdGetData(kTagVersion, version, &length)) != CKR_OK) return rv;
    if ((rv = CreateCardObjects(token, a, version)) != CKR_OK) return rv;

    IStore* store = token.GetStore();
    if (!store) return CKR_GENERAL_ERROR;
    if ((rv = store->CheckUpdate(true)) != CKR_OK) return rv;
    IFileSystem* fs = token.GetFileSystem();
    if (!fs) return CKR_GENERAL_ERROR;
    if ((rv = CreateFileSystemObjects(token, *fs)) != CKR_OK) return rv;

    uint8_t info[kInfoSize] = {};
    std::memset(info, ' ', kInfoLabelSize);
    std::memcpy(info, a.label, std::min(std::strlen(a.label), kInfoLabelSize));
    for (int i = 0; i < 4; ++i) info[kInfoFlagsAt + i] = static_cast<uint8_t>(kInitFlags >> (8 * i));
    std::memset(info + kInfoTimeOutAt, 0, 4);
    std::memcpy(info + kInfoExtraInfoAt, a.extra, kInfoExtraSize);
    if ((rv = token.SetTokenInfo(info, sizeof info)) != CKR_OK) return rv;

    if ((rv = store->CheckUpdate(false)) != CKR_OK) return rv;
    if ((rv = token.SelectFile(kFidMF)) != CKR_OK) return rv;
    return token.SelectFile(kFidADF);
}

}  // namespace

CK_RV CTokenZarq::LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record)
{
    if (!record) return CKR_GENERAL_ERROR;
    const InitArgs args = ReadRecord(record);
    SetInPkiInit(true);
    const CK_RV rv = PkiInit(*this, args);
    SetInPkiInit(false);
    return rv;
}

}  // namespace qx
