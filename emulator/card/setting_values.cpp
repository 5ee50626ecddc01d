// Strict readings of the numbers and on/off words of settings and commands.
#include "emulator/card/setting_values.h"

#include <limits>

namespace zemu {

namespace {

// Builds the one refusal text every reader returns, for example Refusal("port", "12a", "a decimal
// number from 1 to 9") gives "bad port '12a': a decimal number from 1 to 9". An empty return from
// the readers means success.
std::string Refusal(const std::string& name, const std::string& text, const std::string& allowed)
{
    return "bad " + name + " '" + text + "': " + allowed;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads the digits left to right as n = n * 10 + digit and checks the range only after the whole
// text has passed, so "0" with least 1 is refused just like "x1". The text is kept in the message
// exactly as it was given.
std::string ReadNumber(const std::string& name, const std::string& text, uint64_t least, uint64_t most, uint64_t* out)
{
    const std::string allowed = "a decimal number from " + std::to_string(least) + " to " + std::to_string(most);
    if (text.empty()) return Refusal(name, text, allowed);
    uint64_t n = 0;
    bool tooLarge = false;
    for (char c : text) {
        if (!IsDigit(c)) return Refusal(name, text, allowed);
        const uint64_t digit = uint64_t(c - '0');
        // Past 64 bits the value is out of range, not cut to fit.
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) tooLarge = true;
        if (!tooLarge) n = n * 10 + digit;
    }
    // Once tooLarge is set, n stops changing, so "18446744073709551616" is refused instead of
    // wrapping to 0 and passing a small range.
    if (tooLarge || n < least || n > most) return Refusal(name, text, allowed);
    *out = n;
    return {};
}

std::string ReadSwitch(const std::string& name, const std::string& text, bool* out)
{
    for (const char* on : {"1", "on", "yes", "true"}) {
        if (text == on) {
            *out = true;
            return {};
        }
    }
    for (const char* off : {"0", "off", "no", "false"}) {
        if (text == off) {
            *out = false;
            return {};
        }
    }
    return Refusal(name, text, "on (1, on, yes, true) or off (0, off, no, false)");
}

std::string ReadHex(const std::string& name, const std::string& text, size_t fewest, size_t most, uint64_t* out)
{
    const std::string digits =
        fewest == most ? std::to_string(most) : std::to_string(fewest) + " to " + std::to_string(most);
    const std::string allowed = digits + " hex digits, with or without 0x";
    // The prefix needs at least one character after it, so "0x" alone stays bare, and its 'x' then
    // fails HexDigit.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string bare = prefixed ? text.substr(2) : text;
    // The cap of 16 digits holds whatever `most` says, so the shift below never pushes digits out
    // of the 64 bits.
    if (bare.size() < fewest || bare.size() > most || bare.size() > 16) return Refusal(name, text, allowed);
    uint64_t n = 0;
    for (char c : bare) {
        const int digit = HexDigit(c);
        if (digit < 0) return Refusal(name, text, allowed);
        n = n << 4 | uint64_t(digit);
    }
    *out = n;
    return {};
}

}  // namespace zemu
