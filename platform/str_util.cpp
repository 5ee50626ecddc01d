// String, hexadecimal and attribute-width helpers.
#include "platform/str_util.h"

#include <cstring>
#include <cwchar>

namespace qx {

bool IsUlong4Attribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_KEY_TYPE:
        case CKA_MODULUS_BITS:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_VENDOR_KEY_FID:
            return true;
        default:
            return false;
    }
}

void ResizeLength(CK_ATTRIBUTE_TYPE type, CK_ULONG* length)
{
    // Only a length of exactly 8 shrinks: CKA_CLASS with length 8 becomes 4, while 4 or any other
    // length stays as it is. A null length pointer is ignored.
    if (length != nullptr && *length == 8 && IsUlong4Attribute(type)) *length = 4;
}

void RestoreInitialLength(CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (attributes == nullptr) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        // Only entries of these types with length 4 are widened. A widened entry then has length
        // 8, so a second pass leaves it alone.
        if (attribute.ulValueLen != 4 || !IsUlong4Attribute(attribute.type)) continue;
        attribute.ulValueLen = sizeof(CK_ULONG);
        // The upper half would otherwise hold whatever the caller left there.
        if (attribute.pValue != nullptr)
            std::memset(static_cast<uint8_t*>(attribute.pValue) + 4, 0, sizeof(CK_ULONG) - 4);
    }
}

size_t HexToAsc(char* out, const uint8_t* bytes, size_t count)
{
    // High nibble first, so the byte 0x3A becomes "3A".
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    // out must therefore hold 2 * count + 1 bytes; count 0 writes only the terminator.
    out[2 * count] = '\0';
    return 2 * count;
}

std::string u1_2_hex_str(const uint8_t* bytes, size_t count)
{
    // The extra byte takes the terminator that HexToAsc writes; resize then drops it.
    std::string text(2 * count + 1, '\0');
    HexToAsc(&text[0], bytes, count);
    text.resize(2 * count);
    return text;
}

namespace {
uint8_t Nibble(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    // Maps lower-case a-f: 'a' (0x61) - 0x57 = 10 and 'f' gives 15.
    return static_cast<uint8_t>(c - 0x57);
}
}  // namespace

size_t AscToHex(uint8_t* out, const char* text, size_t count)
{
    // With an odd count the last character is ignored: count 5 fills 2 bytes and returns 2.
    for (size_t i = 0; i + 1 < count; i += 2) {
        // The cast to uint8_t keeps only the low four bits of the shifted high nibble.
        out[i / 2] = static_cast<uint8_t>(Nibble(text[i]) << 4 | (Nibble(text[i + 1]) & 0x0F));
    }
    return count / 2;
}

bool IsHexText(const char* text, size_t count)
{
    if (text == nullptr) return false;
    // A count of 0 gives true for any non-null text.
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

void InvertBuffer(uint8_t* bytes, size_t length)
{
    // Swaps from both ends toward the middle: length 4 swaps 0 with 3 and 1 with 2. Lengths 0 and
    // 1 change nothing.
    for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[j - 1];
        bytes[j - 1] = t;
    }
}

char* itoa(long value, char* out, int radix)
{
    out[0] = '\0';
    // A radix outside 2..36 leaves out as the empty string.
    if (radix < 2 || radix > 36) return out;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The negation is done in unsigned arithmetic, so LONG_MIN still yields its magnitude.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char reversed[66];
    size_t n = 0;
    // do-while, so the value 0 still produces the digit "0".
    do {
        reversed[n++] = kDigits[magnitude % radix];
        magnitude /= radix;
    } while (magnitude != 0);
    size_t at = 0;
    if (value < 0) out[at++] = '-';
    while (n > 0) out[at++] = reversed[--n];
    out[at] = '\0';
    return out;
}

std::string wstr_2_str(const std::wstring& text, bool)
{
    std::mbstate_t state{};
    const wchar_t* source = text.c_str();
    // A null destination only measures; -1 means some character has no multibyte form, and then
    // the result is empty.
    size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) return std::string();
    // One extra element for the terminator that the second conversion writes.
    std::string out(length + 1, '\0');
    // The second pass restarts from the initial conversion state and from the start of the text.
    state = std::mbstate_t{};
    source = text.c_str();
    std::wcsrtombs(&out[0], &source, out.size(), &state);
    out.resize(length);
    return out;
}

std::wstring str_2_wstr(const std::string& text, bool)
{
    std::mbstate_t state{};
    const char* source = text.c_str();
    // Same two-pass scheme as wstr_2_str, in the other direction.
    size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) return std::wstring();
    std::wstring out(length + 1, L'\0');
    state = std::mbstate_t{};
    source = text.c_str();
    std::mbsrtowcs(&out[0], &source, out.size(), &state);
    out.resize(length);
    return out;
}

std::string ToStringA(const char* text, unsigned, unsigned)
{
    // A null pointer gives an empty string instead of being read.
    return text == nullptr ? std::string() : std::string(text);
}
std::string ToStringA(const std::string& text, unsigned, unsigned) { return text; }
std::string ToStringA(const wchar_t* text, unsigned, unsigned)
{
    return text == nullptr ? std::string() : wstr_2_str(text);
}
std::string ToStringA(const std::wstring& text, unsigned, unsigned) { return wstr_2_str(text); }
std::wstring ToStringW(const char* text, unsigned, unsigned)
{
    return text == nullptr ? std::wstring() : str_2_wstr(text);
}
std::wstring ToStringW(const std::string& text, unsigned, unsigned) { return str_2_wstr(text); }
std::wstring ToStringW(const wchar_t* text, unsigned, unsigned)
{
    return text == nullptr ? std::wstring() : std::wstring(text);
}
std::wstring ToStringW(const std::wstring& text, unsigned, unsigned) { return text; }
std::string ToStdString(const char* text, unsigned, unsigned)
{
    return text == nullptr ? std::string() : std::string(text);
}
std::string ToStdString(const std::string& text, unsigned, unsigned) { return text; }

// Narrow text is returned as it is, without any re-encoding.
std::string make_utf8(const std::string& text) { return text; }
std::string make_utf8(const std::wstring& text) { return wstr_2_str(text); }
std::string make_acp(const std::string& text) { return text; }
std::string make_acp(const std::wstring& text) { return wstr_2_str(text); }
std::wstring make_wstr(const std::string& text) { return str_2_wstr(text); }
std::wstring make_wstr(const std::wstring& text) { return text; }

}  // namespace qx
