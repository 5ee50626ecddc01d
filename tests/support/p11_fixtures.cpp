/*
 * Loads the built module once with dlopen and gives tests its function list and symbols, with
 * helpers for common PKCS#11 call sequences: two-call attribute reads, batched searches, a
 * logged-in user session, key generation and import. Template keeps each value in its own heap
 * copy, so the CK_ATTRIBUTE array it exposes keeps pointing at live data. StartClient and then
 * ServeLines make up a child role: initialise and log in, answer standard input line by line, and
 * finalise when it ends.
 */
#include "tests/support/p11_fixtures.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tests/support/build_tree.h"

namespace harness {

namespace {

// Not const because CK_ATTRIBUTE holds a non-const pointer; every Flag attribute points at one of
// these two.
CK_BBOOL kTrueValue = CK_TRUE;
CK_BBOOL kFalseValue = CK_FALSE;

void* Module(std::string* error)
{
    // The failure text is cached too, so a failed dlopen is not retried and each later call
    // reports the same error.
    static void* module = nullptr;
    static std::string failure;
    if (module == nullptr && failure.empty()) {
        module = dlopen(BuildPath("quarnix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) failure = dlerror();
    }
    if (error != nullptr) *error = failure;
    return module;
}

}  // namespace

Bytes Hex(const std::string& hex)
{
    Bytes b;
    // Each digit pair becomes one byte, so "0a10" gives {0x0A, 0x10}; a pair that does not start
    // with a hex digit makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : bytes) {
        // High nibble first: 0xA5 gives "a5".
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

namespace testkey {
const Bytes kN = Hex(
    "CE31CDA249E0A28AF8FA1F0DA951D5CB30C800F0E43B4EB097D5AD59AF826B5E76C08F4A559C696370D5F51B31EF276D89AF5744072D6BFA"
    "55F36BE2A9EBB38875F6E93BBB03F869FAD043DF059A692CDCB662BB19068AE361C1675B8A6B07F17C0E98A9A4B39EFD7992C8F8A16A8807"
    "BBDC6456473D282AF9673633B837638F");
const Bytes kE = Hex("010001");
const Bytes kD = Hex(
    "23C028DA419AEC33D25573BAE7A7A3BCF63947487D19F75BD107A065D37376704B80B99776DE86BB521E16C05F590AEA081C59B216D87E47"
    "4A4DC95FE47C54853DCCAD1E9D224FBD82F9B3633095CCA5AE74559F757EEAD3753B4523DE933E349E461EAC60FB19A6E3167F0496F03D67"
    "3ED2B794FA483BF52F43697B9ED58D71");
const Bytes kP = Hex(
    "EE846BED178182645ADBD7C19E5A7623F641380540EA90CFD6AA38A3B5102CCAFB2C39A94906B491CD5359A1CE044C7DE68F56EBCAB22050"
    "9B234300D789FAC7");
const Bytes kQ = Hex(
    "DD4EDF5EDAA3F13D0D9F57F9E5D78B2439D68F20BE2B6CB8240C3F576FE7321DD1A291C5682557C725C3122DC183D40CF2CAEA0D493776D8"
    "61737E118131C8F9");
const Bytes kDp = Hex(
    "3327E39DEE34B0AAA572114C4D9249545D348FB750BCFE6215405CF57F980083686B8BD26AFF2D2B3846702AEBECB01B309FFD9C84D4BF69"
    "8A5C7DBA68800771");
const Bytes kDq = Hex(
    "B1446F399C6A7B5E8B1DDAAB6A06A8068169B2C5E86E022CD17B19F5A0C610E7BFB6B78AE76C1A0E83D9E822CC821B05B029072753416129"
    "DB8D562B11505E89");
const Bytes kQi = Hex(
    "51CD6BA831CF80F254103320695AAD78A490637EC87A4682B7D8A61B0B6657E18EA61AA4712BA90D2492064C6A0BC8067DA3E4600DBE6FE6"
    "87E5BCF483A7C125");
}  // namespace testkey

const Bytes kP256 = Hex("06082A8648CE3D030107");

const Bytes kDhPrime = Hex(
    "948aaa1bf8be885015d776bee0504ca20726b490cb24326859b589280e49859339c1771e8d78f6a4953a4bf520a45dd16f57e9644bf69b636a"
    "b78d5239368ec7");

CK_FUNCTION_LIST_PTR LoadModule(std::string* error)
{
    static CK_FUNCTION_LIST_PTR list = nullptr;
    // Once a list is got, every later call returns it without touching the module again.
    if (list != nullptr) return list;
    void* module = Module(error);
    if (module == nullptr) return nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (getList == nullptr || getList(&list) != CKR_OK) {
        if (error != nullptr) *error = "the module gives no function list";
        list = nullptr;
    }
    return list;
}

void* ModuleSymbol(const char* name)
{
    void* module = Module(nullptr);
    return module != nullptr ? dlsym(module, name) : nullptr;
}

Template& Template::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // Each number gets its own heap cell, so the pointer in attrs_ stays valid when ulongs_
    // reallocates as more are added.
    ulongs_.push_back(std::make_unique<CK_ULONG>(value));
    attrs_.push_back({type, ulongs_.back().get(), sizeof(CK_ULONG)});
    return *this;
}

Template& Template::Flag(CK_ATTRIBUTE_TYPE type, bool value)
{
    attrs_.push_back({type, value ? &kTrueValue : &kFalseValue, 1});
    return *this;
}

Template& Template::Value(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    // The copy lives on the heap behind a unique_ptr, so its data pointer survives growth of
    // values_, and the caller's Bytes may go away.
    values_.push_back(std::make_unique<Bytes>(value));
    attrs_.push_back({type, values_.back()->data(), value.size()});
    return *this;
}

std::vector<CK_OBJECT_HANDLE> FindAll(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    std::vector<CK_OBJECT_HANDLE> found;
    if (p11->C_FindObjectsInit(s, tmpl, count) != CKR_OK) return found;
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) found.insert(found.end(), h, h + n);
    p11->C_FindObjectsFinal(s);
    return found;
}

Bytes AttributeValue(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // The first call, with a null pointer, asks only for the length; CK_UNAVAILABLE_INFORMATION
    // there means the value cannot be read.
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
    value.resize(a.ulValueLen);
    return value;
}

std::vector<CK_OBJECT_HANDLE> TokenKeys(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_CLASS keyClass)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_TOKEN, &yes, 1}};
    return FindAll(p11, s, t, 2);
}

unsigned KeyFileId(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h)
{
    const Bytes v = AttributeValue(p11, s, h, CKA_VENDOR_KEY_FID);
    unsigned fid = 0;
    // Little-endian over at most the first four bytes, then cut to 16 bits: {0x01, 0x2F} gives
    // 0x2F01, and an unreadable attribute gives 0.
    for (size_t i = 0; i < v.size() && i < 4; ++i) fid |= unsigned(v[i]) << (8 * i);
    return fid & 0xFFFF;
}

CK_RV GenerateTokenKeyPair(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, const std::string& kind)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
    if (kind == "rsa") {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
        return p11->C_GenerateKeyPair(s, &m, pubT, 2, prvT, 2, &pub, &prv);
    }
    // Any kind other than "rsa" falls through to EC with the P-256 parameters; the new key handles
    // are discarded.
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256.data()), kP256.size()}};
    return p11->C_GenerateKeyPair(s, &m, pubT, 2, prvT, 2, &pub, &prv);
}

CK_SESSION_HANDLE UserSession(CK_FUNCTION_LIST_PTR p11)
{
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    CK_SESSION_HANDLE s = 0;
    // Room for only four slots with a token; under PKCS#11 a longer list makes C_GetSlotList fail
    // with CKR_BUFFER_TOO_SMALL, and 0 is returned.
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 0;
    const CK_RV rv =
        p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)), std::strlen(kUserPin));
    // CKR_USER_ALREADY_LOGGED_IN counts as success, since in PKCS#11 the login state is shared by
    // all of an application's sessions.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return s;
    // Closed so that a failed login leaves no open session behind.
    p11->C_CloseSession(s);
    return 0;
}

CK_RV ImportTestKeyPrivate(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s)
{
    using namespace testkey;
    Template prv;
    prv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true).Flag(CKA_DECRYPT, true);
    prv.Value(CKA_MODULUS, kN).Value(CKA_PUBLIC_EXPONENT, kE).Value(CKA_PRIVATE_EXPONENT, kD);
    prv.Value(CKA_PRIME_1, kP).Value(CKA_PRIME_2, kQ).Value(CKA_EXPONENT_1, kDp).Value(CKA_EXPONENT_2, kDq);
    prv.Value(CKA_COEFFICIENT, kQi);
    CK_OBJECT_HANDLE h = 0;
    // The full set of CRT components is given; the created handle is not returned.
    return p11->C_CreateObject(s, prv.data(), prv.size(), &h);
}

CK_SESSION_HANDLE StartClient(CK_FUNCTION_LIST_PTR* p11, std::string* error)
{
    *p11 = LoadModule(error);
    if (*p11 == nullptr) return 0;
    if ((*p11)->C_Initialize(nullptr) != CKR_OK) return 0;
    const CK_SESSION_HANDLE s = UserSession(*p11);
    if (s == 0) *error = "no session";
    return s;
}

int ServeLines(CK_FUNCTION_LIST_PTR p11, const LineReply& reply)
{
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb, arg;
        // Missing words leave verb or arg empty; reply is still called and its line still printed.
        words >> verb >> arg;
        std::printf("%s\n", reply(verb, arg, words).c_str());
        // Flushed after each line, so a parent reading replies sees each one before it sends the
        // next command.
        std::fflush(stdout);
    }
    p11->C_Finalize(nullptr);
    return 0;
}

std::string SelfPath()
{
    char path[4096];
    // One byte is held back because readlink does not add a terminator; a longer path comes back
    // cut short.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    return path;
}

}  // namespace harness
