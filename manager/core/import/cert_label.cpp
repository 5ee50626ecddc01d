// Labels of imported objects.
#include "manager/core/import/cert_label.h"

#include <openssl/objects.h>

#include "manager/core/import/x509_cert.h"

namespace mgr {

namespace {

bool FirstText(const X509_NAME* name, int firstNid, int secondNid, std::string& out)
{
    return NameEntryText(name, firstNid, out) || NameEntryText(name, secondNid, out);
}

}  // namespace

int GetCertLabel(const X509* cert, std::string& label)
{
    label.clear();
    if (cert == nullptr) return 1;
    std::string text;
    // Holder before issuer, each with its own name order: subject CN X and issuer O Y give "X's Y
    // ID"; an issuer lacking both names returns 1 with "X's " left in label.
    if (!FirstText(X509_get_subject_name(cert), NID_commonName, NID_organizationName, text)) return 1;
    label = text + "'s ";
    if (!FirstText(X509_get_issuer_name(cert), NID_organizationName, NID_commonName, text)) return 1;
    label += text + " ID";
    return 0;
}

}  // namespace mgr
