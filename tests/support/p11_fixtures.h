// What the tests that load the built module share: loading it, the emulated
// token's PINs, a test RSA key and curve, hex helpers and a template builder.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/token_pins.h"

namespace harness {

using Bytes = std::vector<uint8_t>;

// Bytes from hex digits (pairs; a trailing odd digit is ignored).
Bytes Hex(const std::string& hex);
// Lower-case hex of the bytes.
std::string ToHex(const Bytes& bytes);

// An RSA-1024 key made for these tests with python3-cryptography.
namespace testkey {
extern const Bytes kN, kE, kD, kP, kQ, kDp, kDq, kQi;
}  // namespace testkey

// The DER parameters of P-256.
extern const Bytes kP256;

// A 512-bit Diffie-Hellman prime with generator 2, made for these tests with python3-cryptography.
extern const Bytes kDhPrime;

// The function list of the build's module (QX_BUILD_DIR/quarnix.so), loaded
// once and kept to the end; null with `error` set when it cannot be loaded.
CK_FUNCTION_LIST_PTR LoadModule(std::string* error = nullptr);

// A symbol of that module, or null.
void* ModuleSymbol(const char* name);

// Every object a search with the template finds, in the order the module
// gives them; empty when the search cannot begin.
std::vector<CK_OBJECT_HANDLE> FindAll(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl,
                                      CK_ULONG count);

// The value of one attribute; empty when it cannot be read.
Bytes AttributeValue(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type);

// Every token key of that class the session sees.
std::vector<CK_OBJECT_HANDLE> TokenKeys(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_CLASS keyClass);

// The key file a token key names (CKA_VENDOR_KEY_FID), 0 when it names none.
unsigned KeyFileId(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h);

// A token key pair for signing made on the card: "rsa" (1024 bits), else EC P-256.
CK_RV GenerateTokenKeyPair(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, const std::string& kind);

// A read-write session of the first slot with a token, with the user logged
// in (or already so); 0 when there is none.
CK_SESSION_HANDLE UserSession(CK_FUNCTION_LIST_PTR p11);

// harness::testkey's private key created as a token key for key exchange (it decrypts).
CK_RV ImportTestKeyPrivate(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s);

// A client role's start: the module loaded and initialised, and a
// UserSession of it; 0, with the reason in `error`, when any step fails.
CK_SESSION_HANDLE StartClient(CK_FUNCTION_LIST_PTR* p11, std::string* error);

// A client role's loop: each line of standard input gets the one reply line
// `reply` gives for its first two words (`words` holds the rest); then the
// module is finalised. The role's exit code.
using LineReply = std::function<std::string(const std::string& verb, const std::string& arg, std::istream& words)>;
int ServeLines(CK_FUNCTION_LIST_PTR p11, const LineReply& reply);

// The running test binary, for a test that starts itself in another role.
std::string SelfPath();

// A template under construction; it keeps copies of its values.
class Template {
public:
    Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Template& Flag(CK_ATTRIBUTE_TYPE type, bool value);
    Template& Value(CK_ATTRIBUTE_TYPE type, const Bytes& value);
    // The module never writes through a template it is given to create from.
    CK_ATTRIBUTE* data() const { return attrs_.empty() ? nullptr : const_cast<CK_ATTRIBUTE*>(attrs_.data()); }
    CK_ULONG size() const { return attrs_.size(); }

private:
    std::vector<std::unique_ptr<CK_ULONG>> ulongs_;
    std::vector<std::unique_ptr<Bytes>> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

}  // namespace harness
