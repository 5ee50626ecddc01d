// Fixtures of the public-key mechanism tests.
#include "tests/common/algs/pk/pk_test_util.h"

#include <openssl/bn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/algs/alg_factory.h"
#include "token/random_source.h"

namespace qx {
namespace pktest {

// Whitespace anywhere in the text is dropped first, so values split by spaces decode as one run.
// An odd digit count then gets a leading zero nibble: "a bc" becomes "0abc" and gives {0x0a,
// 0xbc}.
Bytes Hex(const std::string& text)
{
    std::string hex;
    for (char c : text) {
        if (!isspace(static_cast<unsigned char>(c))) hex.push_back(c);
    }
    if (hex.size() % 2) hex.insert(hex.begin(), '0');
    Bytes out(hex.size() / 2);
    // Output byte i comes from hex digits 2i and 2i+1, so the first byte holds the most
    // significant digits.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Each byte becomes two lowercase digits, high nibble first, so {0x0a, 0xbc} gives "0abc". Empty
// input gives an empty string.
std::string ToHex(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

// Zeros go in front, so Pad({1, 2}, 4) gives {0, 0, 1, 2}. Input already len bytes or longer comes
// back unchanged and is never cut.
Bytes Pad(const Bytes& b, size_t len)
{
    Bytes out(len > b.size() ? len - b.size() : 0, 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string TestFile(const std::string& name)
{
    // When QX_SOURCE_DIR is set, it wins over the folder fixed at build time.
    const char* src = std::getenv("QX_SOURCE_DIR");
    std::string dir = src ? std::string(src) + "/tests/common/algs/pk" : std::string(QX_PK_TEST_DIR);
    return dir + "/" + name;
}

// Values are never cleared between records. A key read once, such as a modulus shared by several
// messages, stays in the map until a later line replaces it, so fn sees the merged map.
void ForEachVector(const std::string& file, const std::string& terminal,
                   const std::function<void(const std::map<std::string, std::string>&)>& fn)
{
    std::ifstream in(TestFile("vectors/" + file));
    // A missing file throws, so a wrong path fails loudly instead of calling fn zero times.
    if (!in) throw std::runtime_error("missing vector file " + file);
    std::map<std::string, std::string> current;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Trailing carriage returns and spaces are cut first, so CRLF files give keys and values
        // without a stray '\r'. Blank lines and '#' lines are then skipped.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            current["section"] = line;
            continue;
        }
        const size_t eq = line.find(" = ");
        // Only " = " with a space on each side splits a line; a line without it is ignored.
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        current[key] = line.substr(eq + 3);
        // fn runs after the terminal value is stored, so it sees that value too.
        if (key == terminal) fn(current);
    }
}

namespace {

// The result is big-endian with no leading zeros; a zero value gives an empty vector.
Bytes BnBytes(const BIGNUM* x)
{
    Bytes b(static_cast<size_t>(BN_num_bytes(x)));
    BN_bn2bin(x, b.data());
    return b;
}

}  // namespace

// The CRT parts come from OpenSSL BIGNUM arithmetic: dp = d mod (p-1), dq = d mod (q-1) and qinv =
// q^-1 mod p, each in minimal big-endian form. n, e, d, p and q are copied through unchanged.
RsaComponents CompleteRsa(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* D = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    BIGNUM* P = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* Q = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BIGNUM* t = BN_new();
    BIGNUM* r = BN_new();
    RsaComponents c{n, e, d, p, q, {}, {}, {}};
    // t and r are reused for all three steps, and each BnBytes copies r out before it is
    // overwritten.
    BN_sub(t, P, BN_value_one());
    BN_mod(r, D, t, ctx);
    c.dp = BnBytes(r);
    BN_sub(t, Q, BN_value_one());
    BN_mod(r, D, t, ctx);
    c.dq = BnBytes(r);
    BN_mod_inverse(r, Q, P, ctx);
    c.qinv = BnBytes(r);
    BN_free(D);
    BN_free(P);
    BN_free(Q);
    BN_free(t);
    BN_free(r);
    BN_CTX_free(ctx);
    return c;
}

// Every object starts with CKA_TOKEN set to 0; callers that need a token key override it with
// SetBool.
IObjPtr Object(CK_OBJECT_CLASS cls, CK_KEY_TYPE type)
{
    auto obj = std::make_shared<IObj>();
    obj->SetAttr<CKA_CLASS>(static_cast<unsigned int>(cls));
    obj->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(type));
    obj->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(0));
    return obj;
}

void SetBool(const IObjPtr& obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    const unsigned char v = value ? 1 : 0;
    obj->SetAttr(static_cast<uint32_t>(type), &v, 1);
}

IObjPtr RsaPublicKey(const Bytes& n, const Bytes& e)
{
    IObjPtr key = Object(CKO_PUBLIC_KEY, CKK_RSA);
    key->SetAttr<CKA_MODULUS>(n);
    key->SetAttr<CKA_PUBLIC_EXPONENT>(e);
    return key;
}

// With withE false the public exponent attribute is left out, so the code under test must do
// without it.
IObjPtr RsaPrivateKey(const RsaComponents& c, bool withE, bool onToken)
{
    IObjPtr key = Object(CKO_PRIVATE_KEY, CKK_RSA);
    SetBool(key, CKA_TOKEN, onToken);
    key->SetAttr<CKA_MODULUS>(c.n);
    if (withE) key->SetAttr<CKA_PUBLIC_EXPONENT>(c.e);
    key->SetAttr<CKA_PRIVATE_EXPONENT>(c.d);
    key->SetAttr<CKA_PRIME_1>(c.p);
    key->SetAttr<CKA_PRIME_2>(c.q);
    key->SetAttr<CKA_EXPONENT_1>(c.dp);
    key->SetAttr<CKA_EXPONENT_2>(c.dq);
    key->SetAttr<CKA_COEFFICIENT>(c.qinv);
    return key;
}

IObjPtr EcPublicKey(const Bytes& params, const Bytes& xy)
{
    IObjPtr key = Object(CKO_PUBLIC_KEY, CKK_EC);
    key->SetAttr<CKA_EC_PARAMS>(params);
    key->SetAttr<CKA_EC_POINT>(xy);
    return key;
}

IObjPtr EcPrivateKey(const Bytes& params, const Bytes& d, bool onToken)
{
    IObjPtr key = Object(CKO_PRIVATE_KEY, CKK_EC);
    SetBool(key, CKA_TOKEN, onToken);
    key->SetAttr<CKA_EC_PARAMS>(params);
    key->SetAttr<CKA_VALUE>(d);
    return key;
}

// There are three outcomes: null with the factory's code, null with CKR_GENERAL_ERROR when the
// object is not an AlgMultiPart, or a live object with Init's code in *initRv. A non-null result
// can still carry a failed Init, so callers check *initRv first.
std::unique_ptr<AlgMultiPart> MakeAlg(const CK_MECHANISM& mech, uint32_t kind, const IObjPtr& key, CK_RV* initRv)
{
    std::unique_ptr<Alg> made;
    *initRv = AlgFactory::CreateSoftAlg(&mech, kind, &made);
    if (*initRv != CKR_OK) return nullptr;
    std::unique_ptr<AlgMultiPart> alg(dynamic_cast<AlgMultiPart*>(made.release()));
    if (!alg) {
        *initRv = CKR_GENERAL_ERROR;
        return nullptr;
    }
    *initRv = alg->Init(&mech, key);
    return alg;
}

// The injection lasts as long as this object, so a scope around one operation fixes the random
// bytes that operation draws.
InjectRandom::InjectRandom(const Bytes& bytes)
{
    SetRandomSourceForTest(MakeFixedRandomSource(bytes.data(), bytes.size()));
}
// Handing back an empty source ends the injection for later code.
InjectRandom::~InjectRandom() { SetRandomSourceForTest({}); }

// Only standard output is captured; commands here append 2>&1 where error text should land in
// *out.
int Shell(const std::string& cmd, std::string* out)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    // pclose gives the wait status. A child killed by a signal comes back as -1, the same as a
    // failed popen.
    const int status = pclose(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// One oracle process serves every request of the binary: starting python and loading
// its cryptography package per request made the interop tests crawl on a busy machine.
class OracleServer {
public:
    ~OracleServer() { Stop(); }

    // Each request is one line of tab-separated arguments. The reply is "status length" and a
    // newline, then exactly length bytes. The server starts on first use and again after any
    // failure.
    int Ask(const std::vector<std::string>& args, std::string* out)
    {
        if (pid_ <= 0 && !Start()) return -1;
        std::string line;
        for (size_t i = 0; i < args.size(); ++i) {
            // A tab or newline inside an argument would split the request or end it early, so such
            // an argument throws instead of being sent.
            if (args[i].find_first_of("\t\n") != std::string::npos)
                throw std::runtime_error("oracle argument with tab or newline");
            line += (i ? "\t" : "") + args[i];
        }
        line += "\n";
        int status = -1;
        size_t length = 0;
        // Any write, flush or header-read failure stops the server and returns -1. pid_ is then
        // -1, so the next Ask starts a fresh server.
        if (fputs(line.c_str(), to_) < 0 || fflush(to_) != 0 || fscanf(from_, "%d %zu", &status, &length) != 2 ||
            fgetc(from_) != '\n') {
            Stop();
            return -1;
        }
        std::string text(length, '\0');
        // A short read also stops the server, because the stream would no longer line up with
        // reply boundaries.
        if (length && fread(&text[0], 1, length, from_) != length) {
            Stop();
            return -1;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (out) *out = text;
        return status;
    }

private:
    // The in pipe carries requests to the child's standard input; the back pipe carries replies
    // from its standard output.
    bool Start()
    {
        int in[2], back[2];
        if (pipe(in) != 0) return false;
        if (pipe(back) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        const std::string script = TestFile("pk_oracle.py");
        signal(SIGPIPE, SIG_IGN);  // a dead server then shows as a failed request
        // Buffered stdio output is flushed before fork so the child cannot write out a second copy
        // of it.
        fflush(nullptr);
        pid_ = fork();
        // After dup2 the child closes all four original ends, leaving only descriptors 0 and 1 on
        // the pipes. The server therefore sees end of input once the parent closes to_.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(back[1], 1);
            close(in[0]);
            close(in[1]);
            close(back[0]);
            close(back[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), "--serve", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit skips the parent's exit handlers and static
            // destructors.
            _exit(127);
        }
        // The child's ends are closed before fork's result is checked, so they are closed on both
        // paths.
        close(in[0]);
        close(back[1]);
        if (pid_ < 0) {
            close(in[1]);
            close(back[0]);
            return false;
        }
        to_ = fdopen(in[1], "w");
        from_ = fdopen(back[0], "r");
        return to_ != nullptr && from_ != nullptr;
    }

    void Stop()
    {
        // The server is ended first, then waitpid reaps it.
        if (to_) fclose(to_);  // end of input ends the server
        if (from_) fclose(from_);
        to_ = from_ = nullptr;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace

int Oracle(const std::vector<std::string>& args, std::string* out)
{
    // One server per process, created on first use and stopped by its destructor at exit.
    static OracleServer server;
    return server.Ask(args, out);
}

namespace {

// Removes the temporary folders at exit, also those of tests that failed half-way.
struct TempDirs {
    // Runs when the static in TempDir is destroyed at exit, so folders of tests that stopped early
    // are removed as well.
    ~TempDirs()
    {
        for (const std::string& d : dirs) Shell("rm -rf '" + d + "'");
    }
    std::vector<std::string> dirs;
};

}  // namespace

std::string TempDir()
{
    static TempDirs all;
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array.
    char tmpl[] = "/tmp/qx-pk-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    // The path is recorded before it is returned, so it is removed at exit even if the caller
    // fails.
    all.dirs.push_back(dir);
    return dir;
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace pktest
}  // namespace qx
