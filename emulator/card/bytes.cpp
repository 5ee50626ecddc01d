// Byte-buffer helpers of the card model.
#include "emulator/card/bytes.h"

#include <openssl/crypto.h>

namespace zemu {

// Each byte becomes two uppercase digits, high nibble first, so {0x0A, 0xFF} gives "0AFF"; an
// empty buffer gives an empty string.
std::string ToHex(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s.push_back(kDigits[v >> 4]);
        s.push_back(kDigits[v & 15]);
    }
    return s;
}

// Returns the value 0..15 of one hex digit, or -1 for any other character so FromHex can reject
// the text.
static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& text, Bytes* out)
{
    Bytes b;
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\n') continue;
        int d = HexDigit(c);
        if (d < 0) return false;
        // hi holds a pending high nibble, -1 when none; a byte is pushed only when its low digit
        // arrives, so separators may even fall between the two digits of one byte.
        if (hi < 0) {
            hi = d;
        } else {
            b.push_back(uint8_t(hi << 4 | d));
            hi = -1;
        }
    }
    // A leftover high nibble means an odd digit count; out is assigned only after the whole text
    // parsed, so it keeps its old contents on failure.
    if (hi >= 0) return false;
    *out = std::move(b);
    return true;
}

Bytes HexBytes(const std::string& text)
{
    Bytes b;
    if (!FromHex(text, &b)) b.clear();
    return b;
}

void Wipe(Bytes& b)
{
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store;
    // clear then leaves the buffer empty.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace zemu
