// The attribute viewer's dump of a value.
#include "manager/core/value_dump.h"

#include <cstddef>

namespace {

const char kHex[] = "0123456789ABCDEF";

// The hexadecimal part of `n` bytes.
void AppendHex(std::string& out, const unsigned char* bytes, size_t n, size_t group)
{
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
        // Only a whole group ends with a blank.
        if ((i + 1) % group == 0) out += ' ';
    }
}

// The width of the hexadecimal part of `n` bytes.
size_t HexWidth(size_t n, size_t group) { return (2 * group + 1) * (n / group) + 2 * (n % group); }

void AppendChars(std::string& out, const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) out += (bytes[i] >= 32 && bytes[i] <= 126) ? static_cast<char>(bytes[i]) : '.';
}

}  // namespace

std::string nByteToStr(unsigned int length, const unsigned char* bytes, unsigned int group, unsigned int perLine)
{
    std::string out;
    if (length == 0 || bytes == nullptr) return out;
    const size_t g = group == 0 ? 1 : group;
    if (perLine == 0) {
        AppendHex(out, bytes, length, g);
        out += "  |  ";
        AppendChars(out, bytes, length);
        return out;
    }
    const size_t fullWidth = HexWidth(perLine, g);
    for (size_t start = 0; start < length; start += perLine) {
        const size_t n = length - start < perLine ? length - start : perLine;
        const size_t lineStart = out.size();
        AppendHex(out, bytes + start, n, g);
        const size_t width = out.size() - lineStart;
        if (width < fullWidth) out.append(fullWidth - width, ' ');
        out += "  |  ";
        AppendChars(out, bytes + start, n);
        out += "\r\n";
    }
    return out;
}
