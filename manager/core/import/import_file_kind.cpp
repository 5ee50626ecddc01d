// The import road of a file by its extension.
#include "manager/core/import/import_file_kind.h"

namespace mgr {

std::string FileExtension(const std::string& path)
{
    // The last dot anywhere in the path counts: "a.d/file" gives ".d/file", "x.tar.p7b" gives
    // ".p7b"; the comparisons are case-sensitive, so ".CER" is Unsupported.
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

ImportFileKind ImportFileKindOf(const std::string& path)
{
    const std::string ext = FileExtension(path);
    if (ext == ".p7b") return ImportFileKind::Pkcs7;
    if (ext == ".cer" || ext == ".crt") return ImportFileKind::Certificate;
    if (ext == ".pfx" || ext == ".p12") return ImportFileKind::Pkcs12;
    return ImportFileKind::Unsupported;
}

}  // namespace mgr
