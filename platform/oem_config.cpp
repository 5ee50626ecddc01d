// The OEM configuration record: built-in defaults, then the environment
// settings applied once. Values read from the environment are never printed.
#include "platform/oem_config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qx {
namespace {

// Values in the field order of OemConfig. Being constexpr, they are ready before any dynamic
// initialisation, and DefaultOemConfig hands them out untouched.
constexpr OemConfig kDefaults = {
    "5F0A7C2D-91B4-4E63-A8D7-3C6B2E904F18",
    "Varnstone PKCS#11 Library.",
    "Quorvex Technologies Co., Ltd.",
    "aRuneZarq",
    8,
    255,
    8,
    255,
    {0x51, 0x58, 0x5A, 0x01},
    {0xEB, 0x3D, 0xAF, 0x76, 0x18, 0xE0, 0xF3, 0x06, 0x9B, 0xE1, 0xE0, 0x8B, 0x2E, 0x1F, 0xE6, 0xA2},
    {0x16, 0xF6, 0x3D, 0x23, 0xB4, 0xE8, 0x97, 0xDC, 0xE2, 0x02, 0xEC, 0xF4, 0x51, 0xD4, 0x31, 0x71},
    {0xED, 0xC7, 0x3F, 0xC5, 0x80, 0xD8, 0x37, 0xB4},
    {0x5E, 0x5C, 0x0D, 0x24, 0x94, 0x36, 0x8B, 0xC9, 0x4E, 0x7F, 0x11, 0xF5, 0x20, 0x61, 0xDA, 0x9C},
    3000,
};

// Accepts both letter cases; -1 marks any other character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces out only when the setting is exactly 2 * size hex digits.
void OverrideBytes(const char* variable, uint8_t* out, size_t size)
{
    const char* text = std::getenv(variable);
    // The text must have exactly 2 * size characters: QX_OEM_ID fills 4 bytes, so it needs 8
    // digits. value holds up to 32 bytes, and the largest field overridden here has 16.
    if (text == nullptr || std::strlen(text) != 2 * size) return;
    uint8_t value[32];
    for (size_t i = 0; i < size; ++i) {
        int high = HexDigit(text[2 * i]);
        int low = HexDigit(text[2 * i + 1]);
        // Bytes are parsed into a local array first, so one bad digit leaves the field unchanged.
        if (high < 0 || low < 0) return;
        value[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(out, value, size);
}

void OverrideConfigId(char* out, size_t field)
{
    const char* text = std::getenv("QX_CONFIG_ID");
    if (text == nullptr) return;
    size_t length = std::strlen(text);
    // An empty setting or one of 40 or more characters is rejected, so the field keeps its
    // terminating zero (at most 39 characters).
    if (length == 0 || length >= field) return;
    for (size_t i = 0; i < length; ++i) {
        if (!std::isprint(static_cast<unsigned char>(text[i]))) return;
    }
    // Clears the whole field, so no tail of a longer default remains after the new text.
    std::memset(out, 0, field);
    std::memcpy(out, text, length);
}

void OverrideNumber(const char* variable, uint32_t* out, unsigned long low, unsigned long high)
{
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    // strtoul skips leading blanks and wraps a leading minus: "-5" becomes a huge value that the
    // range check rejects. The *end check refuses trailing characters such as "100ms".
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value < low || value > high) return;
    *out = static_cast<uint32_t>(value);
}

OemConfig Build()
{
    // MainRandom, the texts and the PIN limits have no environment override and always keep their
    // defaults.
    OemConfig config = kDefaults;
    OverrideConfigId(config.configId, sizeof(config.configId));
    OverrideBytes("QX_OEM_ID", config.oemId, sizeof(config.oemId));
    OverrideBytes("QX_INIT_KEY_ENC", config.INIT_KEYenc, sizeof(config.INIT_KEYenc));
    OverrideBytes("QX_INIT_KEY_MAC", config.INIT_KEYmac, sizeof(config.INIT_KEYmac));
    OverrideBytes("QX_INIT_USER_AUTH", config.initUserAuthenticator, sizeof(config.initUserAuthenticator));
    OverrideNumber("QX_NOTIFY_ACK_TIMEOUT_MS", &config.notifyAckTimeoutMs, 50, 60000);
    return config;
}

const OemConfig& Instance()
{
    // Built once, on the first call; the language makes that construction thread-safe.
    static const OemConfig config = Build();
    return config;
}

}  // namespace

const OemConfig& DefaultOemConfig() { return kDefaults; }

// Each access through g_Config goes through Instance, so the first use from any place builds the
// record.
const OemConfig* OemConfigRef::operator->() const { return &Instance(); }
const OemConfig& OemConfigRef::operator*() const { return Instance(); }

const OemConfigRef g_Config;

}  // namespace qx
