// Which import a chosen file goes to: its extension from the last dot,
// compared exactly, case included.
#pragma once

#include <string>

namespace mgr {

enum class ImportFileKind { Pkcs7, Certificate, Pkcs12, Unsupported };

// ".p7b"; ".cer" or ".crt"; ".pfx" or ".p12"; anything else (no dot, ".PFX").
ImportFileKind ImportFileKindOf(const std::string& path);
// The extension from the last dot to the end; empty without a dot.
std::string FileExtension(const std::string& path);
// Whether the file needs a password (the password field is shown).
inline bool NeedsPassword(ImportFileKind kind) { return kind == ImportFileKind::Pkcs12; }

}  // namespace mgr
