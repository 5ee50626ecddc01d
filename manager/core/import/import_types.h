// What every import road shares: the certificate cache it checks against, the
// result codes the import dialog turns into messages, and the one message the
// roads show themselves.
#pragma once

#include <string>
#include <vector>

namespace mgr {

// The CKA_VALUE of every certificate already on the token.
using CertBytes = std::vector<unsigned char>;
using vvCertValue = std::vector<CertBytes>;

// Result codes of the import roads; the dialog has one message for each.
enum ImportResult : int {
    kImportOk = 0,
    kImportBadPassword = 1,   // content not opened with the password, or the token refused the PIN
    kImportCreateFailed = 2,  // an object could not be created, or the file is larger than the token's memory
    kImportNoFile = 3,        // the file cannot be opened or read
    kImportNotSupported = 4,  // not a file of the expected kind, or a key or content that cannot be used
    kImportNoName = 5,        // a certificate lacks the names of its label (certificate files)
    kImportKeySize = 7,       // the token does not take the key size
    kImportKeyType = 8,       // the token does not take the key type
    kImportNotLoggedIn = 11,  // the user is not logged in
};

// Message text ids.
constexpr unsigned long kMsgCertificateExists = 5033;
constexpr char kMsgCertificateExistsText[] = "The certificate already exists, cannot import!";

// Where the roads send the message they show themselves: a message box with
// the application title in the manager, a record in tests.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void ShowMessage(unsigned long textId, const std::string& text) = 0;
};

}  // namespace mgr
