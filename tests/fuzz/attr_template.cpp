// The self-contained wrap/unwrap template form kept in attribute values: what
// decodes must encode back to the same bytes.
#include <cstdlib>
#include <vector>

#include "common/algs/pk/attr_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<qx::TemplateEntry> entries;
    if (!qx::DecodeAttributeTemplate(data, size, &entries)) return 0;
    std::vector<CK_ATTRIBUTE> tmpl;
    for (qx::TemplateEntry& e : entries)
        tmpl.push_back({e.type, e.value.empty() ? nullptr : e.value.data(), static_cast<CK_ULONG>(e.value.size())});
    std::vector<uint8_t> again;
    if (!qx::EncodeAttributeTemplate(tmpl.data(), tmpl.size(), &again)) return 0;
    if (again != std::vector<uint8_t>(data, data + size)) std::abort();
    return 0;
}
