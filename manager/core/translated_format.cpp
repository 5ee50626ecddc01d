// Translated texts used as printf formats.
#include "manager/core/translated_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mgr {

namespace {

// The conversions of a format, each as written ("%d", "%ld", "%08x"); false
// for a '%' that starts no complete conversion.
bool Conversions(const std::string& format, std::vector<std::string>& out)
{
    static const char kFlags[] = "-+ #0'";
    static const char kLength[] = "hlLqjzt";
    static const char kConversion[] = "diouxXeEfFgGaAcspn";
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        // A "%%" is a literal percent and no conversion, so a translation may add or drop one
        // freely.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        auto skip = [&](const char* set) {
            while (j < format.size() && format[j] != 0 && std::strchr(set, format[j]) != nullptr) ++j;
        };
        // For "%1$-08.3ld" the passes take "1$", then "-0", then "8", then ".3", then "l", and the
        // 'd' ends it, giving "%1$-08.3ld".
        skip("0123456789$");  // a position ("%1$d") or a width
        skip(kFlags);
        skip("0123456789*");
        if (j < format.size() && format[j] == '.') {
            ++j;
            skip("0123456789*");
        }
        skip(kLength);
        // strchr also matches the string's terminating NUL, so a NUL byte is tested for
        // separately.
        if (j >= format.size() || std::strchr(kConversion, format[j]) == nullptr || format[j] == 0) return false;
        // Conversions are compared exactly as written, so "%5d" against "%d" counts as a mismatch.
        out.push_back(format.substr(i, j - i + 1));
        i = j;
    }
    return true;
}

std::string FormatV(const char* format, va_list args)
{
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for the second pass.
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return {};
    }
    // n excludes the terminator: a result of 255 characters fits the 256-byte buffer, while 256
    // characters needs a 257-byte one.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        return std::string(small, static_cast<size_t>(n));
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

bool SameConversions(const std::string& candidate, const std::string& reference)
{
    std::vector<std::string> a, b;
    // Both texts must parse; a default that does not parse fails every candidate, and SafeFormat
    // then returns the default itself.
    return Conversions(candidate, a) && Conversions(reference, b) && a == b;
}

std::string SafeFormat(const std::string& translated, const std::string& def)
{
    return SameConversions(translated, def) ? translated : def;
}

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

}  // namespace mgr
