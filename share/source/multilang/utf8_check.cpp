// Strict UTF-8 validation of one line of a language file.
#include "share/source/multilang/utf8_check.h"

namespace arune {

// The lead byte sets the number of continuation bytes and the range allowed for the second byte.
// E0 needs A0..BF, which rules out overlong forms; ED stops at 9F, which excludes surrogates; F0
// needs 90..BF; F4 stops at 8F, which caps at U+10FFFF. Lead bytes C0, C1, F5..FF and stray
// continuation bytes fail.
bool IsValidUtf8(std::string_view text)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The bytes left after the lead are counted before any read, so "E2 82" at the end gives 1
        // < 2 and false, not a read past the end.
        if (n - i - 1 < more) return false;
        const unsigned char second = static_cast<unsigned char>(text[i + 1]);
        if (second < lo || second > hi) return false;
        for (size_t k = 2; k <= more; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace arune
