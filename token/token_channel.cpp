// Opening the connection and the secure channel: the channel parameters,
// INITIALIZE UPDATE with the session-key derivation, EXTERNAL AUTHENTICATE,
// the OEM identifier check and the re-selection of the application.
#include <cstring>

#include "platform/oem_config.h"
#include "token/channel_ciphers.h"
#include "token/iauth_manager.h"
#include "token/random_source.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

// Channel parameters (GET DATA 86), examined at fixed positions.
constexpr uint32_t kChannelParamsSize = 64;
constexpr size_t kParamCipher = 2;  // 80 01 v: 01 AES, else triple DES
constexpr size_t kParamSmTag = 14;  // 84 ..
constexpr size_t kParamSmValue = 16;
constexpr size_t kParamSensorTag = 29;  // 86 ..
constexpr size_t kParamSensorValue = 31;
constexpr size_t kParamFipsObject = 32;  // 87 01 01 with 80 01 01 at 0

constexpr uint32_t kBufferSizeUnit = 1024;
constexpr uint32_t kMaxBufferSize = 4096;

// INITIALIZE UPDATE answer layout.
constexpr size_t kCardChallengeAt = 12;
constexpr size_t kCardChallengeAtFips = 13;
constexpr size_t kCryptogramSize = 8;
constexpr size_t kChallengeSize = 8;

// Derivation constants of the counter-mode CMAC key derivation.
constexpr uint8_t kDeriveCardCryptogram = 0x00;
constexpr uint8_t kDeriveHostCryptogram = 0x01;
constexpr uint8_t kDeriveSessionEnc = 0x04;
constexpr uint8_t kDeriveSessionMac = 0x06;
constexpr uint16_t kBits64 = 0x0040;
constexpr uint16_t kBits128 = 0x0080;

// Derivation data: 11 zero bytes, constant, separator 0, output length in
// bits, counter 1, host challenge, card challenge.
void FipsDerivationData(uint8_t out[32], uint8_t constant, uint16_t bits, const uint8_t host[8], const uint8_t card[8])
{
    std::memset(out, 0, 32);
    out[11] = constant;
    out[13] = uint8_t(bits >> 8);
    out[14] = uint8_t(bits);
    out[15] = 0x01;
    std::memcpy(out + 16, host, 8);
    std::memcpy(out + 24, card, 8);
}

bool FipsCmac(const uint8_t key[16], uint8_t constant, uint16_t bits, const uint8_t host[8], const uint8_t card[8],
              uint8_t out[16])
{
    uint8_t data[32];
    FipsDerivationData(data, constant, bits, host, card);
    return aes128_encrypt_cmac(key, 128, data, sizeof(data), out) == 0;
}

// first || second || 80 || zeros up to 16 + b bytes, CBC with a zero IV
// under the session encryption key; the cryptogram is output bytes 16..23.
bool ClassicCryptogram(const uint8_t encKey[16], uint8_t cipherKind, const uint8_t first[8], const uint8_t second[8],
                       uint8_t out[8])
{
    const size_t b = cipherKind == kCipherAes ? 16 : 8;
    uint8_t input[32] = {}, output[32] = {}, iv[16] = {};
    std::memcpy(input, first, 8);
    std::memcpy(input + 8, second, 8);
    input[16] = 0x80;
    const size_t length = 16 + b;
    const int rc = cipherKind == kCipherAes ? aes128_encrypt_cbc(encKey, 16, iv, input, length, output)
                                            : des3_encrypt_cbc(encKey, 16, iv, input, length, output);
    if (rc != 0) return false;
    std::memcpy(out, output + 16, 8);
    return true;
}

}  // namespace

bool CTokenZarq::NextHostChallenge(uint8_t challenge[8])
{
    // Without random bytes there is no opening rather than a fixed challenge.
    return genrate_random_bytes(challenge, kChallengeSize) == kChallengeSize;
}

CK_RV CTokenZarq::ConnectAndSetenv()
{
    if (!connected) {
        connected = 1;
        oemChecked = 1;
        adfSelected = 0;
        // Whatever the card agreed before is gone with its earlier session.
        ForgetShareKey();

        // Probe: a token that needs secure messaging refuses a plain GET CHALLENGE.
        const uint8_t savedSmOn = smOn;
        smOn = 0;
        APDU probe(0x00, 0x84, 0x00, 0x00, 0, nullptr, 0);
        uint8_t scratch[256];
        uint32_t scratchLength = sizeof(scratch);
        const uint16_t sw = im_TransmitAPDU(probe, scratch, &scratchLength, false);
        if (sw == SW_CONDITIONS) {
            uint8_t params[kChannelParamsSize] = {};
            CK_RV rv = cmdGetData(kTagChannel, params, kChannelParamsSize);
            if (rv != CKR_OK) return rv;
            smOn = savedSmOn;
            const bool aes = params[kParamCipher] == 0x01;
            sm.cipherKind = aes ? kCipherAes : kCipherDes3;
            sm.fipsKdf = params[0] == 0x80 && params[1] == 0x01 && params[2] == 0x01 &&
                                 params[kParamFipsObject] == 0x87 && params[kParamFipsObject + 1] == 0x01 &&
                                 params[kParamFipsObject + 2] == 0x01
                             ? 1
                             : 0;
            if (params[kParamSmTag] == 0x84) smOn = params[kParamSmValue] != 0 ? 1 : 0;
            if (params[kParamSensorTag] == 0x86) isFingerprintToken = params[kParamSensorValue] != 0 ? 1 : 0;
            if (smOn) {
                rv = GetInitKey(g_Config->INIT_KEYenc, g_Config->INIT_KEYmac);
                if (rv != CKR_OK) return rv;
            }
        } else if (sw != SW_OK) {
            return CKR_GENERAL_ERROR;
        }

        uint8_t sizeRecord[32] = {};
        CK_RV rv = cmdGetData(kTagBufferSize, sizeRecord, sizeof(sizeRecord));
        if (rv != CKR_OK) return rv;
        // A card reporting 0 KB keeps the default; more than 4 KB would not fit
        // the exchange's buffers.
        bufSize = sizeRecord[0] * kBufferSizeUnit;
        if (bufSize == 0) bufSize = kBufferSizeUnit;
        if (bufSize > kMaxBufferSize) bufSize = kMaxBufferSize;
        // An uninitialised token has no application yet: the result is not examined.
        SelectFile(kFidADF);
        // An exchange of the opening got no answer: it is given up.
        if (!connected) return CKR_DEVICE_ERROR;
        adfSelected = 1;
        oemChecked = 0;
    }
    if (inPkiInit || oemChecked) return CKR_OK;
    oemChecked = 1;
    uint8_t oemId[4];
    CK_RV rv = GetOEM_ID(oemId);
    if (rv != CKR_OK) return rv;
    return std::memcmp(oemId, g_Config->oemId, sizeof(oemId)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenZarq::GetInitKey(const uint8_t encKey[16], const uint8_t macKey[16])
{
    // A channel opened again means a new card session.
    ForgetShareKey();
    uint8_t response[kMaxResponseSize];
    uint32_t length = sizeof(response);
    CK_RV rv = cmdGenerateInitKey(encKey, macKey, response, &length, sm.cipherKind);
    if (rv != CKR_OK) return rv;
    const size_t at = sm.fipsKdf ? kCardChallengeAtFips : kCardChallengeAt;
    return cmdGetICV_Auth(response + at, sm.cipherKind);
}

CK_RV CTokenZarq::cmdGenerateInitKey(const uint8_t encKey[16], const uint8_t macKey[16], uint8_t* response,
                                     uint32_t* responseLength, uint8_t kind)
{
    if (!NextHostChallenge(hostChallenge)) return CKR_GENERAL_ERROR;
    const uint8_t savedSmOn = smOn;
    smOn = 0;
    APDU apdu(0x80, 0x50, 0x00, 0x00, kChallengeSize, hostChallenge, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, response, responseLength, false);
    smOn = savedSmOn;
    if (sw != SW_OK) return CardResult(sw);

    const bool fips = sm.fipsKdf != 0;
    const size_t challengeAt = fips ? kCardChallengeAtFips : kCardChallengeAt;
    const size_t cryptogramAt = challengeAt + kChallengeSize;
    // An answer too short to hold the challenge and the cryptogram is not from a genuine token.
    if (*responseLength < cryptogramAt + kCryptogramSize) return CKR_GENERAL_ERROR;
    const uint8_t* card = response + challengeAt;
    const uint8_t* cardCryptogram = response + cryptogramAt;

    bool ok;
    uint8_t expected[16];
    if (fips) {
        ok = FipsCmac(encKey, kDeriveSessionEnc, kBits128, hostChallenge, card, sm.sessionEncKey) &&
             FipsCmac(macKey, kDeriveSessionMac, kBits128, hostChallenge, card, sm.sessionMacKey) &&
             FipsCmac(sm.sessionEncKey, kDeriveCardCryptogram, kBits64, hostChallenge, card, expected);
    } else {
        uint8_t derivation[16];
        std::memcpy(derivation, card + 4, 4);
        std::memcpy(derivation + 4, hostChallenge, 4);
        std::memcpy(derivation + 8, card, 4);
        std::memcpy(derivation + 12, hostChallenge + 4, 4);
        if (kind == kCipherAes) {
            ok = aes128_encrypt_ecb(encKey, 16, derivation, 16, sm.sessionEncKey) == 0 &&
                 aes128_encrypt_ecb(macKey, 16, derivation, 16, sm.sessionMacKey) == 0;
        } else {
            ok = des3_encrypt_ecb(encKey, 16, derivation, 16, sm.sessionEncKey) == 0 &&
                 des3_encrypt_ecb(macKey, 16, derivation, 16, sm.sessionMacKey) == 0;
        }
        ok = ok && ClassicCryptogram(sm.sessionEncKey, kind, hostChallenge, card, expected);
    }
    if (!ok) return CKR_GENERAL_ERROR;
    return ConstantTimeEqual(expected, cardCryptogram, kCryptogramSize) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenZarq::cmdGetICV_Auth(const uint8_t cardChallenge[8], uint8_t kind)
{
    const bool fips = sm.fipsKdf != 0;
    uint8_t hostCryptogram[16];
    bool ok =
        fips ? FipsCmac(sm.sessionEncKey, kDeriveHostCryptogram, kBits64, hostChallenge, cardChallenge, hostCryptogram)
             : ClassicCryptogram(sm.sessionEncKey, kind, cardChallenge, hostChallenge, hostCryptogram);
    if (!ok) return CKR_GENERAL_ERROR;

    uint8_t macInput[16] = {0x84, 0x82, 0x03, 0x00, 0x10};
    std::memcpy(macInput + 5, hostCryptogram, kCryptogramSize);
    uint8_t mac[16] = {};
    if (fips) {
        ok = aes128_encrypt_cmac(sm.sessionMacKey, 128, macInput, 13, mac) == 0;
    } else {
        macInput[13] = 0x80;
        uint8_t iv[16] = {}, out[16];
        if (kind == kCipherAes) {
            ok = aes128_encrypt_cbc(sm.sessionMacKey, 16, iv, macInput, 16, out) == 0;
            std::memcpy(mac, out, 8);
        } else {
            ok = des3_encrypt_cbc(sm.sessionMacKey, 16, iv, macInput, 16, out) == 0;
            std::memcpy(mac, out + 8, 8);
        }
    }
    if (!ok) return CKR_GENERAL_ERROR;
    std::memset(sm.icv, 0, sizeof(sm.icv));
    std::memcpy(sm.icv, mac, 8);

    uint8_t data[16];
    std::memcpy(data, hostCryptogram, 8);
    std::memcpy(data + 8, mac, 8);
    const uint8_t savedSmOn = smOn;
    smOn = 0;
    APDU apdu(0x84, 0x82, 0x03, 0x00, sizeof(data), data, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    smOn = savedSmOn;
    return CardResult(sw);
}

CK_RV CTokenZarq::ReSelectADF()
{
    // Called when the card was reset: its share key went with it.
    adfSelected = 0;
    ForgetShareKey();
    if (smOn) {
        CK_RV rv = GetInitKey(g_Config->INIT_KEYenc, g_Config->INIT_KEYmac);
        if (rv != CKR_OK) return rv;
    }
    CK_RV rv = SelectFile(kFidADF);
    if (rv != CKR_OK) return rv;
    if (IsLogIn()) {
        // A temporary manager, as the log-in may have been lost with the channel;
        // its result is not examined: the exchange re-authenticates on 69 82.
        auto& make = GetTokenCollaboratorMakers().authManager;
        if (make) {
            std::unique_ptr<IAuthManager> temporary = make(this);
            if (temporary) temporary->ReAuthenticate();
        }
    }
    adfSelected = 1;
    return CKR_OK;
}

}  // namespace qx
