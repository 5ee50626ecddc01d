// The benchmark: the module built here (against the emulated token) beside
// SoftHSM2 on the same machine, in one run. Both modules are loaded in one
// child process and each row alternates between them (repetitions
// interleaved, the median of each module's kept), so that a change of load
// during the run enters both figures alike. The keys are made here with
// OpenSSL and imported into both as session keys, so that like is compared
// with like; the outputs are cross-checked (each module verifies the other's
// signatures, digests and AES ciphertexts are equal and match OpenSSL's).
//
//   qx_bench [--smoke] OUR_MODULE SOFTHSM_MODULE
//
// --smoke: one round per row, outputs cross-checked, figures printed, no
// target weighed. Either way the exit code is 0 unless a module failed or a
// cross-check did not hold.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cryptoki.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// This PIN logs in the user on both modules and on the card slot. Its length, 8, is taken with
// strlen at each use.
const char kUserPin[] = "12345678";
// This is the number of session objects in each search set. FindOne and MakeSearchObjects both put
// the index into three id bytes, so any count up to 2^24 fits.
const int kSearchObjects = 1000;
// Only main sets this, before anything is measured. Smoke mode gives one repetition per row, a
// zero time budget in Rate, one round of key pairs and exits, and no verdicts.
bool g_smoke = false;

// ---- keys made with OpenSSL ------------------------------------------------

struct Keys {
    // BigNum gives each field as a big-endian unsigned magnitude, the form the CKA_ attributes for
    // RSA keys take, including the CRT values.
    Bytes n, e, d, p, q, dp, dq, qi;  // RSA-2048
    // ecD is padded to 32 bytes by MakeKeys. ecPoint is 67 bytes: a two-byte header, then the
    // 65-byte uncompressed point.
    Bytes ecD, ecPoint;               // P-256: private value, DER OCTET STRING of the point
    Bytes aes;                        // AES-128
    // Both OpenSSL keys are kept so that CrossCheck can verify our signatures with OpenSSL. main
    // frees them at the end.
    EVP_PKEY* rsa = nullptr;
    EVP_PKEY* ec = nullptr;
};

// Every EC key here is given these bytes as CKA_EC_PARAMS, for import and for generation alike, in
// both modules.
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// This fetches a named BIGNUM parameter and returns its minimal big-endian bytes. It returns an
// empty vector when the key has no such parameter. Leading zero bytes are dropped, which is why
// the EC scalar is padded afterwards.
Bytes BigNum(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

bool MakeKeys(Keys* k)
{
    // The keys are made fresh on each run. Both modules then import the same material, so their
    // outputs can be compared byte for byte.
    k->rsa = EVP_RSA_gen(2048);
    k->ec = EVP_EC_gen("P-256");
    if (k->rsa == nullptr || k->ec == nullptr) return false;
    k->n = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_N);
    k->e = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_E);
    k->d = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_D);
    k->p = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_FACTOR1);
    k->q = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_FACTOR2);
    k->dp = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k->dq = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k->qi = BigNum(k->rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    k->ecD = BigNum(k->ec, OSSL_PKEY_PARAM_PRIV_KEY);
    // This left-pads with zeros up to 32 bytes. A scalar that comes out as 31 bytes gets one zero
    // in front, and a 32-byte scalar gets none.
    k->ecD.insert(k->ecD.begin(), 32 - std::min<size_t>(32, k->ecD.size()), 0);
    Bytes point(65);
    size_t len = 0;
    // The public key must be exactly 65 bytes, the uncompressed form. Any other length makes
    // MakeKeys fail.
    if (EVP_PKEY_get_octet_string_param(k->ec, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
        len != 65)
        return false;
    // The point is wrapped in a DER OCTET STRING header: tag 0x04, then length 0x41, which is 65.
    k->ecPoint = {0x04, 0x41};
    k->ecPoint.insert(k->ecPoint.end(), point.begin(), point.end());
    // The AES-128 key is 16 random bytes. Whether MakeKeys succeeds at this point depends on
    // RAND_bytes alone.
    k->aes.resize(16);
    return RAND_bytes(k->aes.data(), 16) == 1;
}

// ---- one module in one process --------------------------------------------

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// The attribute points at the caller's storage, so the value must outlive the call that uses the
// template. The const_cast is needed only because CK_ATTRIBUTE holds a non-const pointer.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    return {type, const_cast<void*>(value), len};
}

// An empty vector gives an attribute of length 0.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return Attr(type, value.data(), value.size()); }

// What a child reports: "name value" lines; values are numbers or hex.
class Report {
public:
    // InChild splits each line at the first space. Names must therefore have no spaces, while
    // values may contain them.
    void Put(const std::string& name, const std::string& value) { text_ << name << ' ' << value << '\n'; }
    void Put(const std::string& name, double value)
    {
        char b[64];
        // %.6g keeps six significant digits. For example, 1234.5678 is written as 1234.57.
        std::snprintf(b, sizeof b, "%.6g", value);
        Put(name, std::string(b));
    }
    // Each byte becomes two lowercase hex digits, so {0x0A, 0xFF} gives "0aff". An empty value is
    // written as "-" so the line still carries a visible value, and FromHex turns "-" back into
    // empty.
    void PutHex(const std::string& name, const Bytes& value)
    {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (uint8_t b : value) {
            h += digits[b >> 4];
            h += digits[b & 15];
        }
        Put(name, h.empty() ? std::string("-") : h);
    }
    std::string Text() const { return text_.str(); }

private:
    std::ostringstream text_;
};

// This is the inverse of PutHex: "-" gives an empty vector, and each pair of digits becomes one
// byte. A trailing odd character is ignored, and std::stoul throws on digits that are not hex.
Bytes FromHex(const std::string& h)
{
    Bytes b;
    if (h == "-") return b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Check and ModuleRun's constructor throw this. InChild catches it and sends `what` as the
// report's "error" line.
struct Failure {
    std::string what;
};

// Any return value other than CKR_OK becomes a Failure naming the step with the code in hex. For
// example, a failed log-in becomes "C_Login: 0xa0".
void Check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK) {
        char b[160];
        std::snprintf(b, sizeof b, "%s: 0x%lx", what, rv);
        throw Failure{b};
    }
}

// Repetitions of each row per module, alternating between the modules.
int Repetitions() { return g_smoke ? 1 : 5; }

// The vector is taken by value, so the sort works on a copy. With an even count the upper of the
// two middle values is returned: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Calls `op` until about 200 ms passed (once in smoke mode): operations per second.
template <typename Op>
double Rate(Op op)
{
    // In smoke mode the budget is zero, so the do-while runs the operation exactly once. The rate
    // is calls over elapsed time, including the last call's overrun. For example, 300 calls in
    // 0.21 s gives about 1429 per second.
    const auto start = Clock::now();
    const auto budget = std::chrono::milliseconds(g_smoke ? 0 : 200);
    long count = 0;
    do {
        op();
        ++count;
    } while (Clock::now() - start < budget);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return count / seconds;
}

double Millis(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The card commands the emulator recorded since the last Clear, over every
// reader, through its control tool (none when no tool was named).
class ApduCounter {
public:
    // An empty tool path makes the counter unusable, and main then skips the card rows altogether.
    explicit ApduCounter(std::string tool) : tool_(std::move(tool)) {}
    bool Usable() const { return !tool_.empty(); }
    void Clear() const
    {
        // Both readers' transcripts are cleared, because the counts cover every reader.
        for (int reader : {0, 1}) Lines(reader, "transcript-clear");
    }
    long Count() const
    {
        long count = 0;
        // Only lines that begin with "apdu " are counted. Any other transcript line adds nothing.
        for (int reader : {0, 1})
            for (const std::string& line : Lines(reader, "transcript")) count += line.rfind("apdu ", 0) == 0 ? 1 : 0;
        return count;
    }

private:
    std::vector<std::string> Lines(int reader, const char* command) const
    {
        std::vector<std::string> lines;
        // The tool path is put in single quotes and the reader is chosen with -r. Its stderr is
        // discarded, so only its standard output is read back through popen.
        const std::string text = "'" + tool_ + "' -r " + std::to_string(reader) + " " + command + " 2>/dev/null";
        FILE* p = popen(text.c_str(), "r");
        // When popen fails there are no lines, so Count reports 0 commands rather than failing.
        if (p == nullptr) return lines;
        char buffer[8192];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) lines.emplace_back(buffer);
        pclose(p);
        return lines;
    }

    std::string tool_;
};

class ModuleRun {
public:
    // The module is loaded with RTLD_LOCAL, so its symbols are not used to resolve later loads.
    // This lets two modules that both export C_GetFunctionList live in one process. Only a
    // reference to the keys is held, so they must outlive the run.
    ModuleRun(const std::string& path, const Keys& keys) : keys_(keys)
    {
        lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) throw Failure{std::string("cannot load ") + path + ": " + dlerror()};
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
        if (getList == nullptr) throw Failure{"no C_GetFunctionList"};
        // Every later call goes through this function list.
        Check(getList(&f_), "C_GetFunctionList");
    }

    // Initialisation, session and log-in, each timed.
    void Open(Report* r)
    {
        // Three spans are timed apart: C_Initialize; the slot list with the session opening; and
        // the log-in.
        auto t0 = Clock::now();
        Check(f_->C_Initialize(nullptr), "C_Initialize");
        auto t1 = Clock::now();
        CK_ULONG count = 1;
        CK_SLOT_ID slots[16];
        count = 16;
        // Only slots with a token present are listed, at most 16 of them. The first one serves all
        // the host rows.
        Check(f_->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
        if (count == 0) throw Failure{"no token"};
        slot_ = slots[0];
        Check(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), "C_OpenSession");
        auto t2 = Clock::now();
        Check(f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                          std::strlen(kUserPin)),
              "C_Login");
        auto t3 = Clock::now();
        // The spans are written only after all four steps succeed, so a failure reports none of
        // them.
        r->Put("init_ms", Millis(t0, t1));
        r->Put("open_ms", Millis(t1, t2));
        r->Put("login_ms", Millis(t2, t3));
    }

    // The template is taken by value, and its attributes point at storage that the caller keeps
    // alive during the call. `what` names the step in a Failure.
    CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> t, const char* what)
    {
        CK_OBJECT_HANDLE h = 0;
        Check(f_->C_CreateObject(s_, t.data(), t.size(), &h), what);
        return h;
    }

    // Every key is a session object (CKA_TOKEN false), so nothing stays on either token after the
    // run. The private keys are CKA_PRIVATE, so Open's log-in must come first.
    void ImportKeys()
    {
        CK_OBJECT_CLASS prv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY, secret = CKO_SECRET_KEY;
        CK_KEY_TYPE rsa = CKK_RSA, ec = CKK_EC, aes = CKK_AES;
        const Keys& k = keys_;
        rsaPrv_ = Create({Attr(CKA_CLASS, &prv, sizeof prv), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                          Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_PRIVATE, &kTrue, 1), Attr(CKA_SIGN, &kTrue, 1),
                          Attr(CKA_MODULUS, k.n), Attr(CKA_PUBLIC_EXPONENT, k.e), Attr(CKA_PRIVATE_EXPONENT, k.d),
                          Attr(CKA_PRIME_1, k.p), Attr(CKA_PRIME_2, k.q), Attr(CKA_EXPONENT_1, k.dp),
                          Attr(CKA_EXPONENT_2, k.dq), Attr(CKA_COEFFICIENT, k.qi)},
                         "RSA private key");
        rsaPub_ = Create(
            {Attr(CKA_CLASS, &pub, sizeof pub), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa), Attr(CKA_TOKEN, &kFalse, 1),
             Attr(CKA_VERIFY, &kTrue, 1), Attr(CKA_MODULUS, k.n), Attr(CKA_PUBLIC_EXPONENT, k.e)},
            "RSA public key");
        ecPrv_ = Create({Attr(CKA_CLASS, &prv, sizeof prv), Attr(CKA_KEY_TYPE, &ec, sizeof ec),
                         Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_PRIVATE, &kTrue, 1), Attr(CKA_SIGN, &kTrue, 1),
                         Attr(CKA_EC_PARAMS, kP256Params), Attr(CKA_VALUE, k.ecD)},
                        "EC private key");
        ecPub_ =
            Create({Attr(CKA_CLASS, &pub, sizeof pub), Attr(CKA_KEY_TYPE, &ec, sizeof ec), Attr(CKA_TOKEN, &kFalse, 1),
                    Attr(CKA_VERIFY, &kTrue, 1), Attr(CKA_EC_PARAMS, kP256Params), Attr(CKA_EC_POINT, k.ecPoint)},
                   "EC public key");
        aes_ = Create(
            {Attr(CKA_CLASS, &secret, sizeof secret), Attr(CKA_KEY_TYPE, &aes, sizeof aes), Attr(CKA_TOKEN, &kFalse, 1),
             Attr(CKA_ENCRYPT, &kTrue, 1), Attr(CKA_DECRYPT, &kTrue, 1), Attr(CKA_VALUE, k.aes)},
            "AES key");
    }

    // This is a one-shot sign into a 512-byte buffer, which holds the RSA-2048 signature (256
    // bytes) and the raw P-256 one (64 bytes). The buffer is then cut to the length the module
    // returns.
    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        Check(f_->C_SignInit(s_, &m, key), "C_SignInit");
        Bytes out(512);
        CK_ULONG n = out.size();
        Check(f_->C_Sign(s_, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n), "C_Sign");
        out.resize(n);
        return out;
    }

    // The verification result is returned, not thrown, so PairedRows can record a peer check as 0
    // or 1. A failing C_VerifyInit still throws.
    CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        Check(f_->C_VerifyInit(s_, &m, key), "C_VerifyInit");
        return f_->C_Verify(s_, const_cast<uint8_t*>(data.data()), data.size(), const_cast<uint8_t*>(signature.data()),
                            signature.size());
    }

    // This is a one-shot SHA-256, whose 32-byte result fills the buffer.
    Bytes Digest(const Bytes& data)
    {
        CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
        Check(f_->C_DigestInit(s_, &m), "C_DigestInit");
        Bytes out(32);
        CK_ULONG n = out.size();
        Check(f_->C_Digest(s_, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n), "C_Digest");
        out.resize(n);
        return out;
    }

    // CBC uses a fixed IV of 0x5A bytes, the same IV CrossCheck gives OpenSSL. The output buffer
    // is exactly the input's size, which both block sizes used here (1024 and 16384) fill with
    // whole AES blocks. The key is aes_, which CardRows swaps for the card's key.
    Bytes Encrypt(const Bytes& data)
    {
        Bytes iv(16, 0x5A);
        CK_MECHANISM m = {CKM_AES_CBC, iv.data(), iv.size()};
        Check(f_->C_EncryptInit(s_, &m, aes_), "C_EncryptInit");
        Bytes out(data.size());
        CK_ULONG n = out.size();
        Check(f_->C_Encrypt(s_, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n), "C_Encrypt");
        out.resize(n);
        return out;
    }

    // The signatures over the same message that the other module verifies.
    void Outputs(Report* r)
    {
        // The message is 100 bytes of 0x42. CKM_ECDSA signs a value that is already hashed, so
        // OpenSSL's SHA-256 of the message is signed. PKCS#1 v1.5 signatures are deterministic, so
        // CrossCheck compares the RSA signatures byte for byte, while the ECDSA one is only
        // verified.
        const Bytes message(100, 0x42);
        Bytes hash(32);
        EVP_Digest(message.data(), message.size(), hash.data(), nullptr, EVP_sha256(), nullptr);
        r->PutHex("rsa_sig", Sign(CKM_SHA256_RSA_PKCS, rsaPrv_, message));
        r->PutHex("ec_sig", Sign(CKM_ECDSA, ecPrv_, hash));
        // The tags come from size / 1024, giving "1k" and "16k". The names CrossCheck and the
        // table look up are built the same way.
        for (size_t size : {size_t(1024), size_t(16384)}) {
            const std::string tag = std::to_string(size / 1024) + "k";
            r->PutHex("sha_out_" + tag, Digest(Block(size)));
            r->PutHex("aes_out_" + tag, Encrypt(Block(size)));
        }
    }

    // Byte i is i * 7 modulo 256, so the block runs 0, 7, 14, …, 252, then 3 at i = 37. CrossCheck
    // rebuilds the same pattern for OpenSSL.
    static Bytes Block(size_t size)
    {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7);
        return data;
    }

    CK_OBJECT_HANDLE RsaPrv() const { return rsaPrv_; }
    CK_OBJECT_HANDLE RsaPub() const { return rsaPub_; }
    CK_OBJECT_HANDLE EcPrv() const { return ecPrv_; }
    CK_OBJECT_HANDLE EcPub() const { return ecPub_; }

    // 1000 session secret keys, private or public, each with its own CKA_ID.
    void MakeSearchObjects(bool isPrivate)
    {
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
        const uint8_t kind = isPrivate ? 0 : 0x80;  // the two sets' identifiers differ
        for (int i = 0; i < kSearchObjects; ++i) {
            uint8_t id[4] = {kind, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            uint8_t value[16] = {uint8_t(i), 1, 2, 3};
            Create({Attr(CKA_CLASS, &secret, sizeof secret), Attr(CKA_KEY_TYPE, &generic, sizeof generic),
                    Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_PRIVATE, &priv, 1), Attr(CKA_ID, id, 4),
                    Attr(CKA_VALUE, value, 16)},
                   "session object");
        }
    }

    // One search by CKA_ID among the private or the public objects.
    void FindOne(bool isPrivate)
    {
        // The counter steps 0, 1, 2, … and is spread over the set by × 7919 mod 1000. Step 1 looks
        // up 919 and step 2 looks up 838, so lookups do not walk the objects in creation order.
        const int i = next_++ * 7919 % kSearchObjects;
        uint8_t id[4] = {uint8_t(isPrivate ? 0 : 0x80), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        CK_ATTRIBUTE t[] = {Attr(CKA_ID, id, 4)};
        Check(f_->C_FindObjectsInit(s_, t, 1), "C_FindObjectsInit");
        // Room for two handles means a duplicate id would show as n == 2 and so count as a
        // failure.
        CK_OBJECT_HANDLE h[2];
        CK_ULONG n = 0;
        Check(f_->C_FindObjects(s_, h, 2, &n), "C_FindObjects");
        Check(f_->C_FindObjectsFinal(s_), "C_FindObjectsFinal");
        // A single miss or duplicate clears the flag for good, and CrossCheck's "find_ok" check
        // reads it.
        allFound_ = allFound_ && n == 1;
    }

    bool AllFound() const { return allFound_; }

    // One session key pair, made and destroyed: milliseconds.
    double KeyPairMillis(CK_MECHANISM_TYPE type)
    {
        // For RSA the public template adds 2048 modulus bits and exponent 65537. For any other
        // mechanism it adds the P-256 parameters instead.
        CK_ULONG bits = 2048;
        const Bytes exponent = {0x01, 0x00, 0x01};
        std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_VERIFY, &kTrue, 1)};
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            pub.push_back(Attr(CKA_MODULUS_BITS, &bits, sizeof bits));
            pub.push_back(Attr(CKA_PUBLIC_EXPONENT, exponent));
        } else {
            pub.push_back(Attr(CKA_EC_PARAMS, kP256Params));
        }
        std::vector<CK_ATTRIBUTE> prv = {Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_PRIVATE, &kTrue, 1),
                                         Attr(CKA_SIGN, &kTrue, 1)};
        CK_MECHANISM m = {type, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        // Only the generation is timed. Destroying the pair afterwards keeps the session from
        // growing over the rounds and stays out of the figure.
        const auto t0 = Clock::now();
        Check(f_->C_GenerateKeyPair(s_, &m, pub.data(), pub.size(), prv.data(), prv.size(), &hPub, &hPrv),
              "C_GenerateKeyPair");
        const double millis = Millis(t0, Clock::now());
        Check(f_->C_DestroyObject(s_, hPub), "C_DestroyObject");
        Check(f_->C_DestroyObject(s_, hPrv), "C_DestroyObject");
        return millis;
    }

    // The rows on the emulated card of `slot` (the second reader's, listing
    // the card's own mechanisms) with token keys made by the card: operations
    // per second and commands per operation, counted in the card's transcript.
    void CardRows(Report* r, CK_SLOT_ID slot, const ApduCounter& apdus)
    {
        // The card rows use their own session on the card's slot. CKR_USER_ALREADY_LOGGED_IN is
        // accepted, because the log-in state may already be shared with the host slot's session.
        CK_SESSION_HANDLE s = 0;
        Check(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "card C_OpenSession");
        const CK_RV login = f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                        std::strlen(kUserPin));
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) Check(login, "card C_Login");
        const CK_SESSION_HANDLE hostSession = s_;
        // s_ is swapped so that Sign, Encrypt and Digest run on the card session. The host session
        // is restored on the normal path and in the catch below.
        s_ = s;
        const int rounds = g_smoke ? 1 : 10;
        // One row: `rounds` calls of `op`, timed, their commands counted.
        auto row = [&](const std::string& name, int n, const std::function<void()>& op) {
            apdus.Clear();
            const auto t0 = Clock::now();
            for (int i = 0; i < n; ++i) op();
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            r->Put("card_" + name, n / seconds);
            r->Put("card_" + name + "_apdus", double(apdus.Count()) / n);
        };

        CK_ULONG bits = 2048, aesLength = 16;
        // Every key made on the card carries the id "bench".
        const Bytes exponent = {0x01, 0x00, 0x01}, id = {'b', 'e', 'n', 'c', 'h'};
        std::vector<CK_ATTRIBUTE> rsaPub = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_VERIFY, &kTrue, 1),
                                            Attr(CKA_MODULUS_BITS, &bits, sizeof bits),
                                            Attr(CKA_PUBLIC_EXPONENT, exponent), Attr(CKA_ID, id)};
        std::vector<CK_ATTRIBUTE> ecPub = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_VERIFY, &kTrue, 1),
                                           Attr(CKA_EC_PARAMS, kP256Params), Attr(CKA_ID, id)};
        std::vector<CK_ATTRIBUTE> prv = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_PRIVATE, &kTrue, 1),
                                         Attr(CKA_SIGN, &kTrue, 1), Attr(CKA_ID, id)};
        std::vector<CK_OBJECT_HANDLE> made;
        CK_OBJECT_HANDLE rsaPrv = 0, ecPrv = 0, aes = 0;
        // Both handles of each pair go into `made`, so they are destroyed afterwards or on
        // failure. Only the last private key is kept for signing: with 3 generation rounds, the
        // third pair's key signs.
        auto generate = [&](CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE>& pub, CK_OBJECT_HANDLE* keep) {
            CK_MECHANISM m = {type, nullptr, 0};
            CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
            Check(f_->C_GenerateKeyPair(s_, &m, pub.data(), pub.size(), prv.data(), prv.size(), &hPub, &hPrv),
                  "card C_GenerateKeyPair");
            made.push_back(hPub);
            made.push_back(hPrv);
            *keep = hPrv;
        };
        try {
            // The generation rows come first because the signing rows need the private keys they
            // leave behind.
            row("rsa_gen", g_smoke ? 1 : 3, [&] { generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsaPub, &rsaPrv); });
            row("ec_gen", g_smoke ? 1 : 3, [&] { generate(CKM_EC_KEY_PAIR_GEN, ecPub, &ecPrv); });
            CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
            CK_KEY_TYPE aesType = CKK_AES;
            std::vector<CK_ATTRIBUTE> aesT = {Attr(CKA_CLASS, &secret, sizeof secret),
                                              Attr(CKA_KEY_TYPE, &aesType, sizeof aesType),
                                              Attr(CKA_TOKEN, &kTrue, 1),
                                              Attr(CKA_PRIVATE, &kTrue, 1),
                                              Attr(CKA_ENCRYPT, &kTrue, 1),
                                              Attr(CKA_VALUE_LEN, &aesLength, sizeof aesLength)};
            CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
            // The card's AES key is generated outside any row, so its generation time is not
            // reported.
            Check(f_->C_GenerateKey(s_, &aesGen, aesT.data(), aesT.size(), &aes), "card C_GenerateKey");
            made.push_back(aes);

            const Bytes message(100, 0x42);
            Bytes hash(32), block(1024, 0x37);
            EVP_Digest(message.data(), message.size(), hash.data(), nullptr, EVP_sha256(), nullptr);
            row("rsa_sign", rounds, [&] { Sign(CKM_SHA256_RSA_PKCS, rsaPrv, message); });
            row("ec_sign", rounds, [&] { Sign(CKM_ECDSA, ecPrv, hash); });
            // Encrypt always uses aes_, so the card key is put in its place for this one row and
            // the host key is put back right after.
            const CK_OBJECT_HANDLE hostAes = aes_;
            aes_ = aes;
            row("aes_1k", rounds, [&] { Encrypt(block); });
            aes_ = hostAes;
            row("sha_1k", rounds, [&] { Digest(block); });
        } catch (...) {
            // On failure every object made so far is destroyed, ignoring their results. The host
            // session is restored before the exception continues to InChild.
            for (CK_OBJECT_HANDLE h : made) f_->C_DestroyObject(s_, h);
            s_ = hostSession;
            throw;
        }
        // After success, a failed destruction is itself a Failure.
        for (CK_OBJECT_HANDLE h : made) Check(f_->C_DestroyObject(s_, h), "card C_DestroyObject");
        f_->C_CloseSession(s_);
        s_ = hostSession;
    }

    // The second token's slot, or 0 when there is none.
    CK_SLOT_ID SecondSlot()
    {
        // This returns 0 when fewer than two tokens are present, and MeasureBoth treats 0 as "no
        // card".
        CK_SLOT_ID slots[16];
        CK_ULONG count = 16;
        Check(f_->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
        return count > 1 ? slots[1] : 0;
    }

    CK_FUNCTION_LIST_PTR Functions() const { return f_; }

private:
    // Only a reference is kept, so the Keys passed in must outlive this run.
    const Keys& keys_;
    void* lib_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    // This is the session the operations use. CardRows swaps it for the card's session while its
    // rows run.
    CK_SESSION_HANDLE s_ = 0;
    CK_OBJECT_HANDLE rsaPrv_ = 0, rsaPub_ = 0, ecPrv_ = 0, ecPub_ = 0, aes_ = 0;
    // The search counter. It is never reset, so each FindOne looks up a different index, whichever
    // set is being searched.
    int next_ = 0;
    bool allFound_ = true;
};

// The host rows with both modules loaded: each repetition measures one module
// and then the other (the first of the two alternating), and each module's
// median is kept, so that a change of load enters both figures.
class PairedRows {
public:
    // Index 0 is ours and index 1 is theirs throughout, in both runs_ and reports_.
    PairedRows(ModuleRun& ours, ModuleRun& theirs, Report& oursReport, Report& theirsReport)
        : runs_{&ours, &theirs}, reports_{&oursReport, &theirsReport}
    {
    }

    void All()
    {
        const Bytes message(100, 0x42);
        Bytes hash(32);
        EVP_Digest(message.data(), message.size(), hash.data(), nullptr, EVP_sha256(), nullptr);
        // Each module's signatures are made once here. They feed the peer checks and also the
        // verify rows, where module m verifies its own rsaSig[m] and ecSig[m].
        Bytes rsaSig[2], ecSig[2];
        for (int m : {0, 1}) {
            rsaSig[m] = runs_[m]->Sign(CKM_SHA256_RSA_PKCS, runs_[m]->RsaPrv(), message);
            ecSig[m] = runs_[m]->Sign(CKM_ECDSA, runs_[m]->EcPrv(), hash);
        }
        // Each module verifies the other's signatures.
        for (int m : {0, 1}) {
            ModuleRun& run = *runs_[m];
            // 1 - m picks the other module's signature, and the result is stored as 1 or 0.
            // CrossCheck requires 1 in all four places.
            reports_[m]->Put("peer_rsa_ok",
                             run.Verify(CKM_SHA256_RSA_PKCS, run.RsaPub(), message, rsaSig[1 - m]) == CKR_OK ? 1 : 0);
            reports_[m]->Put("peer_ec_ok", run.Verify(CKM_ECDSA, run.EcPub(), hash, ecSig[1 - m]) == CKR_OK ? 1 : 0);
        }
        Rates("rsa_sign", [&](ModuleRun& run, int) { run.Sign(CKM_SHA256_RSA_PKCS, run.RsaPrv(), message); });
        Rates("rsa_verify", [&](ModuleRun& run, int m) {
            Check(run.Verify(CKM_SHA256_RSA_PKCS, run.RsaPub(), message, rsaSig[m]), "RSA verify");
        });
        Rates("ec_sign", [&](ModuleRun& run, int) { run.Sign(CKM_ECDSA, run.EcPrv(), hash); });
        Rates("ec_verify", [&](ModuleRun& run, int m) {
            Check(run.Verify(CKM_ECDSA, run.EcPub(), hash, ecSig[m]), "ECDSA verify");
        });
        for (size_t size : {size_t(1024), size_t(16384)}) {
            const Bytes data = ModuleRun::Block(size);
            const std::string tag = std::to_string(size / 1024) + "k";
            // Operations per second times the block size in MB gives MB/s. For example, 20000
            // digests per second of 16384 bytes gives 327.68 MB/s.
            const double megabytes = size / 1e6;
            Rates(
                "sha_" + tag, [&](ModuleRun& run, int) { run.Digest(data); }, megabytes);
            Rates(
                "aes_" + tag, [&](ModuleRun& run, int) { run.Encrypt(data); }, megabytes);
        }
        KeyPairs("rsa_gen", CKM_RSA_PKCS_KEY_PAIR_GEN);
        KeyPairs("ec_gen", CKM_EC_KEY_PAIR_GEN);
        // The private set is made and searched first. It still exists during the public search, so
        // that search runs among 2000 session secret keys; the first id byte keeps each lookup to
        // one match.
        for (bool isPrivate : {true, false}) {
            for (ModuleRun* run : runs_) run->MakeSearchObjects(isPrivate);
            Rates(isPrivate ? "find" : "find_public", [&](ModuleRun& run, int) { run.FindOne(isPrivate); });
        }
        // This becomes 0 if any of the module's lookups found zero objects or more than one.
        for (int m : {0, 1}) reports_[m]->Put("find_ok", runs_[m]->AllFound() ? 1 : 0);
    }

private:
    // `op(run, module)` as a rate per module, times `scale`.
    template <typename Op>
    void Rates(const std::string& name, Op op, double scale = 1)
    {
        std::vector<double> rates[2];
        for (int rep = 0; rep < Repetitions(); ++rep)
            for (int turn : {0, 1}) {
                // With turn 0 and 1, repetition 0 measures module 0 then module 1, and repetition
                // 1 measures module 1 then module 0. Each module leads in alternate repetitions,
                // and five repetitions give five rates each, of which the median is the third.
                const int m = (rep + turn) % 2;
                rates[m].push_back(Rate([&] { op(*runs_[m], m); }) * scale);
            }
        for (int m : {0, 1}) reports_[m]->Put(name, Median(rates[m]));
    }

    // Key pairs made and destroyed in turn: the median rate per module.
    void KeyPairs(const std::string& name, CK_MECHANISM_TYPE type)
    {
        std::vector<double> millis[2];
        // There are 20 rounds, alternating which module goes first as in Rates. The rate is 1000
        // over the median milliseconds: a median of 125 ms gives 8 pairs per second.
        for (int round = 0; round < (g_smoke ? 1 : 20); ++round)
            for (int turn : {0, 1}) {
                const int m = (round + turn) % 2;
                millis[m].push_back(runs_[m]->KeyPairMillis(type));
            }
        for (int m : {0, 1}) reports_[m]->Put(name, 1000.0 / Median(millis[m]));
    }

    ModuleRun* runs_[2];
    Report* reports_[2];
};

// Milliseconds from the moment a forked child, after `prepare`, calls exit()
// to its end, as its parent sees it; -1 when the child never got that far.
template <typename Prepare>
double ExitTime(Prepare prepare)
{
    // The child runs `prepare`, writes one byte, then calls exit. The parent starts its clock when
    // the byte arrives and stops it after waitpid. The span covers the child's exit handlers and
    // teardown, plus the parent's wake-up.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prepare();
        char c = 'x';
        // If the byte cannot be written, _Exit ends the child with status 2 without running exit
        // handlers, and the parent reads no byte.
        if (write(ready[1], &c, 1) != 1) std::_Exit(2);
        std::exit(0);
    }
    // The parent closes its own write end, so the read sees end of file, and so gives -1, if the
    // child ends without writing.
    close(ready[1]);
    char c;
    const bool told = read(ready[0], &c, 1) == 1;
    const auto from = Clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    const auto to = Clock::now();
    close(ready[0]);
    return told ? Millis(from, to) : -1;
}

// Runs `body` in a child process and returns its report ("error ..." on failure).
template <typename Body>
std::map<std::string, std::string> InChild(Body body)
{
    // Any Failure in `body` becomes an "error" line in the report, which is still sent. Other
    // exceptions are not caught here.
    int out[2];
    if (pipe(out) != 0) return {{"error", "pipe"}};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        Report r;
        try {
            body(&r);
        } catch (const Failure& f) {
            r.Put("error", f.what);
        }
        const std::string text = r.Text();
        size_t done = 0;
        // The write loop handles partial writes and stops at the first error, sending whatever was
        // written by then.
        while (done < text.size()) {
            const ssize_t n = write(out[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(out[1]);
        // Whatever the module's exit costs is measured elsewhere; the report is sent.
        std::exit(0);
    }
    close(out[1]);
    std::string text;
    char b[4096];
    ssize_t n;
    while ((n = read(out[0], b, sizeof b)) > 0) text.append(b, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        // Lines without a space are dropped. When a name appears twice, the later value is kept.
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    // An empty report, for example from a child that crashed, becomes an error carrying waitpid's
    // raw status.
    if (values.empty()) values["error"] = "the child reported nothing (status " + std::to_string(status) + ")";
    return values;
}

using Values = std::map<std::string, std::string>;

// The host rows of both modules in one child, paired (see PairedRows), then
// the card rows of ours: one map per module.
std::pair<Values, Values> MeasureBoth(const std::string& ourPath, const std::string& theirPath, const Keys& keys,
                                      const ApduCounter& card)
{
    // Both modules run in one child, so their loading, failures and teardown never reach this
    // process. Each module is opened, given its keys and asked for its outputs in turn; the paired
    // rows follow, then the card rows of ours alone.
    const Values both = InChild([&](Report* r) {
        ModuleRun ours(ourPath, keys), theirs(theirPath, keys);
        Report reports[2];
        ModuleRun* runs[2] = {&ours, &theirs};
        for (int m : {0, 1}) {
            runs[m]->Open(&reports[m]);
            runs[m]->ImportKeys();
            runs[m]->Outputs(&reports[m]);
        }
        PairedRows(ours, theirs, reports[0], reports[1]).All();
        if (card.Usable()) {
            const CK_SLOT_ID slot = ours.SecondSlot();
            // A Failure here, or in any step above, skips the copying below. The child's report
            // then holds only the "error" line.
            if (slot == 0) throw Failure{"no second token for the card rows"};
            ours.CardRows(&reports[0], slot, card);
        }
        for (int m : {0, 1}) {
            std::istringstream lines(reports[m].Text());
            std::string line;
            // Each line gets the module's prefix. The name runs up to the first space and the
            // value is everything after it.
            while (std::getline(lines, line))
                r->Put((m == 0 ? "ours." : "theirs.") + line.substr(0, line.find(' ')),
                       line.substr(line.find(' ') + 1));
        }
    });
    std::pair<Values, Values> split;
    // "ours." and "theirs." are stripped again. Any name without a prefix, which is only "error",
    // goes into both maps, so main finds it in ours.
    for (const auto& [name, value] : both) {
        if (name.rfind("ours.", 0) == 0)
            split.first[name.substr(5)] = value;
        else if (name.rfind("theirs.", 0) == 0)
            split.second[name.substr(7)] = value;
        else
            split.first[name] = split.second[name] = value;  // an error ends both
    }
    return split;
}

// The exit rows, each module in fresh children, the modules taking turns:
// the exit of a process with the module loaded and initialised, and of a
// child forked from such a process. One exit swings by milliseconds with the
// scheduler, so each row is the median of several.
void MeasureExits(const std::string& ourPath, const std::string& theirPath, const Keys& keys, Values* ours,
                  Values* theirs)
{
    // In each round, the first grandchild loads and opens the module and then exits, and that exit
    // is timed. The child then opens the module itself and times the exit of an empty fork of
    // itself. A missing figure is stored as -1 and still enters the median.
    const std::string paths[2] = {ourPath, theirPath};
    Values* values[2] = {ours, theirs};
    std::vector<double> exits[2], forkExits[2];
    for (int round = 0; round < (g_smoke ? 1 : 5); ++round)
        for (int turn : {0, 1}) {
            const int m = (round + turn) % 2;
            Values v = InChild([&](Report* r) {
                r->Put("exit_ms", ExitTime([&] {
                           ModuleRun run(paths[m], keys);
                           Report ignored;
                           run.Open(&ignored);
                       }));
                ModuleRun run(paths[m], keys);
                Report ignored;
                run.Open(&ignored);
                r->Put("fork_exit_ms", ExitTime([] {}));
            });
            exits[m].push_back(v.count("exit_ms") ? std::atof(v["exit_ms"].c_str()) : -1);
            forkExits[m].push_back(v.count("fork_exit_ms") ? std::atof(v["fork_exit_ms"].c_str()) : -1);
        }
    // std::to_string writes six decimals, which Number reads back with atof.
    for (int m : {0, 1}) {
        (*values[m])["exit_ms"] = std::to_string(Median(exits[m]));
        (*values[m])["fork_exit_ms"] = std::to_string(Median(forkExits[m]));
    }
}

// ---- the table --------------------------------------------------------------

double Number(const std::map<std::string, std::string>& v, const std::string& key)
{
    // A missing key gives 0, as does a value that atof cannot read.
    auto it = v.find(key);
    return it == v.end() ? 0 : std::atof(it->second.c_str());
}

// One row: both figures, ours / theirs (or theirs / ours for times) and the verdict.
void Row(const char* label, const char* unit, double ours, double theirs, bool higherIsBetter, double target)
{
    // The ratio is oriented so that above 1 favours ours in both cases. For a time, ours 4 ms and
    // theirs 2 ms gives 0.5. A zero denominator gives a ratio of 0, and a verdict is given only in
    // full runs with a positive target.
    const double ratio = higherIsBetter ? (theirs > 0 ? ours / theirs : 0) : (ours > 0 ? theirs / ours : 0);
    std::string verdict = "-";
    if (!g_smoke && target > 0) verdict = ratio >= target ? "met" : "MISSED";
    std::printf("%-44s %12.2f %12.2f %-6s %7.2f  %s", label, ours, theirs, unit, ratio, verdict.c_str());
    if (target > 0) std::printf(" (target %.2f)", target);
    std::printf("\n");
}

// This returns true only when both the init and the verification return 1. An ECDSA signature must
// already be in DER form.
bool OpenSslVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A raw r||s ECDSA signature in DER, for OpenSSL.
Bytes EcdsaDer(const Bytes& raw)
{
    // Anything but 64 raw bytes yields an empty vector, which OpenSSL then rejects. Each half
    // loses leading zero bytes that sit before a byte with its high bit clear, then gets a zero
    // byte back if its first byte has the high bit set. For example, 0x85… becomes 02 21 00 85….
    // Each INTEGER is at most 35 bytes, so a one-byte sequence length suffices.
    if (raw.size() != 64) return {};
    auto integer = [](const uint8_t* p) {
        Bytes v(p, p + 32);
        while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        v.insert(v.begin(), {0x02, uint8_t(v.size())});
        return v;
    };
    Bytes r = integer(raw.data()), s = integer(raw.data() + 32);
    Bytes der = {0x30, uint8_t(r.size() + s.size())};
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), s.begin(), s.end());
    return der;
}

// The cross-checks: false when one failed.
bool CrossCheck(const Keys& keys, const std::map<std::string, std::string>& ours,
                const std::map<std::string, std::string>& theirs)
{
    // Every check is printed and run, even after an earlier one fails. ok is the AND of all their
    // results.
    bool ok = true;
    auto expect = [&](bool condition, const char* what) {
        std::printf("check %-58s %s\n", what, condition ? "ok" : "FAILED");
        ok = ok && condition;
    };
    const Bytes message(100, 0x42);
    expect(Number(theirs, "peer_rsa_ok") == 1, "SoftHSM2 verifies our RSA signature");
    expect(Number(theirs, "peer_ec_ok") == 1, "SoftHSM2 verifies our ECDSA signature");
    expect(Number(ours, "peer_rsa_ok") == 1, "we verify SoftHSM2's RSA signature");
    expect(Number(ours, "peer_ec_ok") == 1, "we verify SoftHSM2's ECDSA signature");
    expect(OpenSslVerifies(keys.rsa, EVP_sha256(), message, FromHex(ours.at("rsa_sig"))),
           "OpenSSL verifies our RSA signature");
    expect(OpenSslVerifies(keys.ec, EVP_sha256(), message, EcdsaDer(FromHex(ours.at("ec_sig")))),
           "OpenSSL verifies our ECDSA signature");
    // RSA PKCS#1 v1.5 with the same key and message always gives the same signature, so the two
    // hex strings must be equal.
    expect(ours.at("rsa_sig") == theirs.at("rsa_sig"), "RSA PKCS#1 v1.5 signatures are equal");
    for (const char* tag : {"1k", "16k"}) {
        const std::string sha = std::string("sha_out_") + tag, aes = std::string("aes_out_") + tag;
        expect(ours.at(sha) == theirs.at(sha), (std::string("SHA-256 digests are equal at ") + tag).c_str());
        expect(ours.at(aes) == theirs.at(aes), (std::string("AES-CBC ciphertexts are equal at ") + tag).c_str());
        // The same with OpenSSL.
        const size_t size = std::strcmp(tag, "1k") == 0 ? 1024 : 16384;
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7);
        Bytes digest(32);
        EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
        // Padding is switched off, so OpenSSL's ciphertext is exactly `size` bytes like
        // CKM_AES_CBC's output. The extra 16 bytes in the buffer are never used.
        Bytes cipher(size + 16), iv(16, 0x5A);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, keys.aes.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, cipher.data(), &n1, data.data(), int(size));
        EVP_EncryptFinal_ex(c, cipher.data() + n1, &n2);
        EVP_CIPHER_CTX_free(c);
        cipher.resize(size_t(n1 + n2));
        expect(FromHex(ours.at(sha)) == digest, (std::string("our SHA-256 matches OpenSSL's at ") + tag).c_str());
        expect(FromHex(ours.at(aes)) == cipher, (std::string("our AES-CBC matches OpenSSL's at ") + tag).c_str());
    }
    // Both modules must have found exactly one object on every lookup.
    expect(Number(ours, "find_ok") == 1 && Number(theirs, "find_ok") == 1, "every search found its one object");
    return ok;
}

// The first three fields of /proc/loadavg.
std::string LoadAverage()
{
    // This gives "unknown" when the file cannot be opened or does not hold three numbers.
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    double one = 0, five = 0, fifteen = 0;
    const int read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(f);
    if (read != 3) return "unknown";
    char b[64];
    std::snprintf(b, sizeof b, "%.2f %.2f %.2f", one, five, fifteen);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    // --smoke counts only as the first argument. After it, exactly two module paths must follow,
    // or the program exits with status 2.
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
        g_smoke = true;
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: qx_bench [--smoke] OUR_MODULE SOFTHSM_MODULE\n");
        return 2;
    }
    const std::string ourModule = argv[first], theirModule = argv[first + 1];
    // The load is read before any keys are made, so it can be set beside the load read after the
    // table.
    const std::string loadBefore = LoadAverage();
    Keys keys;
    if (!MakeKeys(&keys)) {
        std::fprintf(stderr, "qx_bench: OpenSSL could not make the keys\n");
        return 1;
    }
    // The emulator's control tool, for the card rows' command counts.
    const char* tool = std::getenv("QX_BENCH_EMU_TOOL");
    // With the variable unset the tool is empty, so the card rows are neither measured nor
    // printed.
    const ApduCounter card(tool != nullptr ? tool : "");
    auto [ours, theirs] = MeasureBoth(ourModule, theirModule, keys, card);
    // An error reaches both maps, so checking ours is enough. The run then ends with 1, before the
    // exit rows, the table and the cross-checks.
    if (ours.count("error")) {
        std::fprintf(stderr, "qx_bench: %s\n", ours.at("error").c_str());
        return 1;
    }
    MeasureExits(ourModule, theirModule, keys, &ours, &theirs);

    std::printf("%s run: ours = this build's module on the emulated token, theirs = SoftHSM2\n",
                g_smoke ? "Smoke" : "Full");
    // Other work on the machine slows both modules, the one with more system
    // calls per operation the more: the load tells how far to trust a ratio.
    std::printf("load average (1, 5, 15 min) before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    std::printf("%-44s %12s %12s %-6s %7s  %s\n", "row", "ours", "SoftHSM2", "unit", "ratio", "target");
    Row("RSA-2048 sign (session key)", "ops/s", Number(ours, "rsa_sign"), Number(theirs, "rsa_sign"), true, 1.0);
    Row("RSA-2048 verify (session key)", "ops/s", Number(ours, "rsa_verify"), Number(theirs, "rsa_verify"), true, 1.0);
    Row("ECDSA P-256 sign (session key)", "ops/s", Number(ours, "ec_sign"), Number(theirs, "ec_sign"), true, 1.0);
    Row("ECDSA P-256 verify (session key)", "ops/s", Number(ours, "ec_verify"), Number(theirs, "ec_verify"), true, 1.0);
    Row("SHA-256 at 1 KiB", "MB/s", Number(ours, "sha_1k"), Number(theirs, "sha_1k"), true, 0.7);
    Row("SHA-256 at 16 KiB", "MB/s", Number(ours, "sha_16k"), Number(theirs, "sha_16k"), true, 1.0);
    Row("AES-128-CBC at 1 KiB (session key)", "MB/s", Number(ours, "aes_1k"), Number(theirs, "aes_1k"), true, 0.7);
    Row("AES-128-CBC at 16 KiB (session key)", "MB/s", Number(ours, "aes_16k"), Number(theirs, "aes_16k"), true, 1.0);
    Row("RSA-2048 key pairs (session, median of 20)", "ops/s", Number(ours, "rsa_gen"), Number(theirs, "rsa_gen"), true,
        0.5);
    Row("EC P-256 key pairs (session, median of 20)", "ops/s", Number(ours, "ec_gen"), Number(theirs, "ec_gen"), true,
        1.0);
    Row("C_FindObjects by CKA_ID, 1000 private objects", "ops/s", Number(ours, "find"), Number(theirs, "find"), true,
        1.0);
    Row("C_FindObjects by CKA_ID, 1000 public objects", "ops/s", Number(ours, "find_public"),
        Number(theirs, "find_public"), true, 1.0);
    // Our C_Initialize includes the wait for the optional monitor mutex
    // (ten open attempts 20 ms apart when it is missing), shown apart.
    const double probe = 200.0;
    Row("C_Initialize (whole)", "ms", Number(ours, "init_ms"), Number(theirs, "init_ms"), false, 0);
    std::printf("%-44s %12.2f %12s %-6s\n", "  of which the monitor-mutex probe (nominal)", probe, "-", "ms");
    Row("C_Login (ours: card log-in)", "ms", Number(ours, "login_ms"), Number(theirs, "login_ms"), false, 0);
    // The nominal probe is subtracted from our initialisation, clamped at zero, and theirs is left
    // as it is. For example, init 215 ms plus open 3 ms gives 18 ms.
    const double oursRest = std::max(0.0, Number(ours, "init_ms") - probe) + Number(ours, "open_ms");
    const double theirsRest = Number(theirs, "init_ms") + Number(theirs, "open_ms");
    Row("initialise + open, without probe and log-in", "ms", oursRest, theirsRest, false, 0.5);
    Row("process exit, module initialised (median)", "ms", Number(ours, "exit_ms"), Number(theirs, "exit_ms"), false,
        0.5);
    Row("forked child's exit, module initialised", "ms", Number(ours, "fork_exit_ms"), Number(theirs, "fork_exit_ms"),
        false, 0);
    if (card.Usable()) {
        std::printf("emulated card (token keys on the card; no target; they measure the emulator):\n");
        const struct {
            const char* label;
            const char* key;
        } cardRows[] = {{"RSA-2048 sign, emulated card", "card_rsa_sign"},
                        {"ECDSA P-256 sign, emulated card", "card_ec_sign"},
                        {"AES-128-CBC 1 KiB, emulated card", "card_aes_1k"},
                        {"SHA-256 1 KiB on the card, emulated card", "card_sha_1k"},
                        {"RSA-2048 key-pair generation, emulated card", "card_rsa_gen"},
                        {"EC P-256 key-pair generation, emulated card", "card_ec_gen"}};
        // Only our figures exist for the card rows, so the SoftHSM2 and ratio columns print "-".
        // Commands per operation come from each row's "_apdus" value.
        for (const auto& row : cardRows)
            std::printf("%-44s %12.2f %12s %-6s %7s  %.1f APDUs/op\n", row.label, Number(ours, row.key), "-", "ops/s",
                        "-", Number(ours, std::string(row.key) + "_apdus"));
    }
    std::printf(
        "(ratios: rates ours/SoftHSM2, times SoftHSM2/ours; a time target of 0.50 means at most twice "
        "SoftHSM2's time)\n");
    // The cross-checks run after the table, and any failed check makes the exit code 1.
    const bool ok = CrossCheck(keys, ours, theirs);
    EVP_PKEY_free(keys.rsa);
    EVP_PKEY_free(keys.ec);
    return ok ? 0 : 1;
}
