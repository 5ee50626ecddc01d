// String, hexadecimal and attribute-width helpers shared by the whole module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cryptoki.h"

namespace qx {

// The eight CK_ULONG attributes that objects and the token keep in 4 bytes.
bool IsUlong4Attribute(CK_ATTRIBUTE_TYPE type);
// 8 -> 4 for those attributes; anything else unchanged. The caller keeps the
// first 4 bytes of the value (the low 32 bits on this little-endian host).
void ResizeLength(CK_ATTRIBUTE_TYPE type, CK_ULONG* length);
// On the way out to the application: for those attributes with length 4, the
// length becomes 8 and a non-null value is zero-extended to a full CK_ULONG.
// Precondition: their value buffers hold a CK_ULONG (the entry point refuses
// smaller ones with CKR_BUFFER_TOO_SMALL before copying).
void RestoreInitialLength(CK_ATTRIBUTE* attributes, CK_ULONG count);

// Two upper-case hex digits per byte plus a terminating 0; returns 2 * count.
size_t HexToAsc(char* out, const uint8_t* bytes, size_t count);
std::string u1_2_hex_str(const uint8_t* bytes, size_t count);
// Two characters per byte; a non-hex character c counts as c - 0x57 (callers
// validate text first, see IsHexText). Returns count / 2.
size_t AscToHex(uint8_t* out, const char* text, size_t count);
// True when the text is count hexadecimal digits (either case).
bool IsHexText(const char* text, size_t count);
void InvertBuffer(uint8_t* bytes, size_t length);

// Radix 2..36, digits 0-9 then a-z, '-' for negatives in every radix; other
// radixes give "". out must hold 66 bytes. Returns out.
char* itoa(long value, char* out, int radix);

// Text conversions under the process's current LC_CTYPE locale; the library
// never changes the locale. An unconvertible text gives an empty result.
// The two trailing unsigned arguments are accepted and ignored.
std::string ToStringA(const char* text, unsigned = 0, unsigned = 0);
std::string ToStringA(const std::string& text, unsigned = 0, unsigned = 0);
std::string ToStringA(const wchar_t* text, unsigned = 0, unsigned = 0);
std::string ToStringA(const std::wstring& text, unsigned = 0, unsigned = 0);
std::wstring ToStringW(const char* text, unsigned = 0, unsigned = 0);
std::wstring ToStringW(const std::string& text, unsigned = 0, unsigned = 0);
std::wstring ToStringW(const wchar_t* text, unsigned = 0, unsigned = 0);
std::wstring ToStringW(const std::wstring& text, unsigned = 0, unsigned = 0);
std::string ToStdString(const char* text, unsigned = 0, unsigned = 0);
std::string ToStdString(const std::string& text, unsigned = 0, unsigned = 0);

std::string wstr_2_str(const std::wstring& text, bool reset = true);
std::wstring str_2_wstr(const std::string& text, bool reset = true);
std::string make_utf8(const std::string& text);
std::string make_utf8(const std::wstring& text);
std::string make_acp(const std::string& text);
std::string make_acp(const std::wstring& text);
std::wstring make_wstr(const std::string& text);
std::wstring make_wstr(const std::wstring& text);

}  // namespace qx
