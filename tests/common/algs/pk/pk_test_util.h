// Shared fixtures of the public-key mechanism tests: hex, vector-file reading, key
// objects, the injected random source and the independent oracles (python3-cryptography
// and the openssl command line).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/algs/alg.h"
#include "common/objects/iobj.h"

namespace qx {
namespace pktest {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& hex);  // odd lengths get a leading zero nibble
std::string ToHex(const Bytes& b);
Bytes Pad(const Bytes& b, size_t len);  // left-pads with zeros

// Path of a file in this test folder.
std::string TestFile(const std::string& name);

// Reads "key = value" lines; section headers "[...]" are kept under key "section".
// Calls fn with all values seen so far each time the terminal key is read.
void ForEachVector(const std::string& file, const std::string& terminal,
                   const std::function<void(const std::map<std::string, std::string>&)>& fn);

struct RsaComponents {
    Bytes n, e, d, p, q, dp, dq, qinv;
};
// CRT parts computed independently of the code under test (python3-cryptography).
RsaComponents CompleteRsa(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q);

IObjPtr RsaPublicKey(const Bytes& n, const Bytes& e);
IObjPtr RsaPrivateKey(const RsaComponents& c, bool withE = true, bool onToken = false);
IObjPtr EcPublicKey(const Bytes& params, const Bytes& xy);
IObjPtr EcPrivateKey(const Bytes& params, const Bytes& d, bool onToken = false);
IObjPtr Object(CK_OBJECT_CLASS cls, CK_KEY_TYPE type);
void SetBool(const IObjPtr& obj, CK_ATTRIBUTE_TYPE type, bool value);

// Creates the software object for (mechanism, kind) and runs its Init.
std::unique_ptr<AlgMultiPart> MakeAlg(const CK_MECHANISM& mech, uint32_t kind, const IObjPtr& key, CK_RV* initRv);

// While alive, the module random source answers with these bytes, cycling.
class InjectRandom {
public:
    explicit InjectRandom(const Bytes& bytes);
    ~InjectRandom();
};

// Runs the python oracle (pk_oracle.py) with arguments; returns its exit status and
// puts its standard output (trimmed) in *out.
int Oracle(const std::vector<std::string>& args, std::string* out = nullptr);
// Runs a shell command; returns its exit status.
int Shell(const std::string& cmd, std::string* out = nullptr);
// A fresh temporary directory for files handed to the oracles, removed at exit.
std::string TempDir();
void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

}  // namespace pktest
}  // namespace qx
