// Translated texts used as printf formats. A translation is used only when its
// conversions are exactly the default's, in the same order (a "%%" may be
// added or dropped); otherwise the default format is used, so a faulty
// language file can never make a format read arguments it was not given.
#pragma once

#include <string>
#include <type_traits>

#include "share/source/multilang/multilang.h"

namespace mgr {

// True when `candidate` has the same conversions as `reference`, in order.
bool SameConversions(const std::string& candidate, const std::string& reference);
// The format to use: the translation when it passes the check, else the default.
std::string SafeFormat(const std::string& translated, const std::string& def);
// printf into a string that grows as needed; the format is one SafeFormat chose.
std::string FormatText(const char* format, ...);

template <typename... Args>
constexpr bool kPrintfArguments = ((std::is_arithmetic_v<Args> || std::is_pointer_v<Args>)&&...);

template <typename... Args>
std::string FormatTranslated(unsigned long id, const char* def, Args... args)
{
    static_assert(kPrintfArguments<Args...>, "numbers and C strings only");
    return FormatText(SafeFormat(arune::Tr(id, def), def).c_str(), args...);
}

template <typename... Args>
std::string FormatTranslated(const char* name, const char* def, Args... args)
{
    static_assert(kPrintfArguments<Args...>, "numbers and C strings only");
    return FormatText(SafeFormat(arune::TrName(name, def), def).c_str(), args...);
}

}  // namespace mgr
