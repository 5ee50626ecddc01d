// Strict UTF-8 validation of one line of a language file.
#pragma once

#include <string_view>

namespace arune {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace arune
