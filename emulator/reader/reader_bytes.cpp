// Hex text for transcripts and control commands.
#include "emulator/reader/reader_bytes.h"

namespace zemu {

// Writes two uppercase digits per byte, high nibble first (0x3A gives "3A"). n of 0 gives an empty
// string.
std::string HexString(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// high holds a pending first digit. Blanks and colons are skipped anywhere, even between a byte's
// two digits, so "A B" gives 0xAB. On failure out is left partly filled.
bool ParseHexBytes(const std::string& text, Bytes& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        int v = HexValue(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

}  // namespace zemu
