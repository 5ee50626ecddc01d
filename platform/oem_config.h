// The OEM configuration record: per-build settings compiled into the module
// (identifier naming the cross-process objects, texts, PIN limits, channel
// secrets), each overridable once at load by an environment setting.
#pragma once

#include <cstdint>

namespace qx {

struct OemConfig {
    // Names the notifier objects, the key table and each token's file cache.
    char configId[40];
    // CK_INFO texts (zero-terminated within their fields).
    char libraryDescription[32];
    char manufacturer[33];
    // CK_TOKEN_INFO model of a token without the fingerprint function.
    char tokenModel[17];
    uint32_t userPinMinLen;
    uint32_t userPinMaxLen;
    uint32_t soPinMinLen;
    uint32_t soPinMaxLen;
    // A token must report these 4 bytes (GET DATA 81, bytes 0-3).
    uint8_t oemId[4];
    // Static secure-channel keys, and the host challenge the token also holds
    // (never sent: each channel opening takes a fresh random one).
    uint8_t INIT_KEYenc[16];
    uint8_t INIT_KEYmac[16];
    uint8_t MainRandom[8];
    // Value C_InitToken gives the user authenticator.
    uint8_t initUserAuthenticator[16];
    // Upper bound of a notification sender's wait for all acknowledgements.
    uint32_t notifyAckTimeoutMs;
};

// Environment settings read once, at the record's first use (a test may set
// them before that, even from a static initialiser). An invalid value is
// ignored and the built-in default kept; values are never logged.
//   QX_CONFIG_ID               text, 1..39 printable characters
//   QX_OEM_ID                  8 hex digits
//   QX_INIT_KEY_ENC            32 hex digits
//   QX_INIT_KEY_MAC            32 hex digits
//   QX_INIT_USER_AUTH          32 hex digits
//   QX_NOTIFY_ACK_TIMEOUT_MS   decimal, 50..60000

// The record's built-in defaults, without any environment setting applied.
const OemConfig& DefaultOemConfig();

// Access to the process-wide record: g_Config->configId and so on. The record
// is built on first use (safe from any static initialiser) and never changes.
struct OemConfigRef {
    const OemConfig* operator->() const;
    const OemConfig& operator*() const;
};
extern const OemConfigRef g_Config;

}  // namespace qx
