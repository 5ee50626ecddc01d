// The attribute viewer's formatting of a value read from a token: byte 0 is
// the group size, byte 1 the line length, the rest the value. The value also
// goes through the viewer's own call, its boolean row and its certificate
// key description. Every dump line must put its bar at the same column.
#include <cstdint>
#include <string>
#include <vector>

#include "manager/core/attr_view.h"
#include "manager/core/value_dump.h"

namespace {

void CheckLines(const std::string& dump, unsigned group, unsigned perLine, size_t length)
{
    if (perLine == 0 || length == 0) return;
    const unsigned g = group == 0 ? 1 : group;
    const size_t bar = (2 * g + 1) * (perLine / g) + 2 * (perLine % g);
    size_t lines = 0;
    for (size_t at = 0; at < dump.size(); ++lines) {
        const size_t end = dump.find("\r\n", at);
        if (end == std::string::npos || at + bar + 5 > end || dump.compare(at + bar, 5, "  |  ") != 0) __builtin_trap();
        at = end + 2;
    }
    if (lines != (length + perLine - 1) / perLine) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const unsigned group = data[0] % 17;
    const unsigned perLine = data[1] % 65;
    const std::vector<unsigned char> value(data + 2, data + size);
    const auto n = static_cast<unsigned>(value.size());
    CheckLines(nByteToStr(n, value.data(), group, perLine), group, perLine, n);
    CheckLines(nByteToStr(n, value.data(), 1, 16), 1, 16, n);
    mgr::ListRows(mgr::kViewPrivateKey, {{CKA_SIGN, value}, {CKA_LABEL, value}});
    mgr::CertKeyDescription(value);
    return 0;
}
