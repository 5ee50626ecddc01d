// One-line diagnostics on standard error for failures a user must see.
#include "platform/debug_line.h"

#include <cstdarg>
#include <cstdio>

namespace qx {

void DebugLine(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "quarnix: %s\n", text);
}

}  // namespace qx
