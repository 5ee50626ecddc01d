// The import's per-certificate parsing, shared by the import targets: every
// decoded certificate goes through all of it.
#pragma once

#include <string>

#include <openssl/x509.h>

#include "manager/core/import/cert_label.h"
#include "manager/core/import/x509_cert.h"

namespace qxfuzz {

inline void ParseCertParts(const X509* cert)
{
    mgr::CX509Cert parsed;
    if (parsed.Parse(cert) == mgr::kX509Ok) parsed.Valid();
    mgr::CertObjectFields fields;
    mgr::ReadCertObjectFields(cert, fields);
    std::string label;
    mgr::GetCertLabel(cert, label);
    std::string text;
    mgr::NameEntryText(X509_get_subject_name(cert), NID_organizationName, text);
}

}  // namespace qxfuzz
