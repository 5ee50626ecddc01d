// A translated text used as a printf format: byte 0 picks the default format
// (and with it the arguments); the rest is the translation from a language
// file. Only a translation with the default's conversions may be used.
#include <cstdint>
#include <string>

#include "manager/core/translated_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string translated(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            mgr::FormatText(mgr::SafeFormat(translated, "Slot %lu: %s").c_str(), 7ul, "reader");
            break;
        case 1:
            mgr::FormatText(mgr::SafeFormat(translated, "%d of %d objects, 100%%").c_str(), 3, 9);
            break;
        case 2:
            mgr::FormatText(mgr::SafeFormat(translated, "%s (%08X)").c_str(), "label", 0xBEEFu);
            break;
        default:
            mgr::FormatText(mgr::SafeFormat(translated, "no conversion").c_str());
            break;
    }
    return 0;
}
