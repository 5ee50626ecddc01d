// The file name the certificate export proposes.
#pragma once

#include <string>

namespace mgr {

// The certificate's display label without '/' (a path separator would make
// the save dialog open another directory) plus ".cer"; "certificate.cer"
// when nothing of the label is left.
std::string DefaultExportName(const std::string& label);

}  // namespace mgr
